/*
 * Turns errors into one-line messages for people and makes foreign text fit to appear in them. A
 * CoreError holds one of several alternatives, and display() picks the wording by visiting it.
 * Text that was refused as a URL or image name goes through quoted_form, which escapes what would
 * be invisible or misleading; paths only have invalid UTF-8 replaced.
 */
#include "proto/error.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>

#include "proto/utf8.h"

namespace korvane {
namespace {

std::string system_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text it chose, which may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // The conversion to std::string copies the text before `buffer` goes out of scope.
  return text;
}

bool shown_escaped(UChar32 c) {
  // Has to come first: the plain space is itself a U_SPACE_SEPARATOR and would be escaped below,
  // as U+00A0 is.
  if (c == ' ') return false;
  // Every mark (Mn, Mc, Me), spacing ones included: shown raw, a mark would
  // attach to the quote or the character before it and hide what it is.
  if ((U_GET_GC_MASK(c) & U_GC_M_MASK) != 0) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// The visitor for CoreError's alternatives. std::visit needs a call operator for each of them, so
// a new alternative without a wording here does not compile.
struct Display {
  std::string operator()(const CoreError::Io& e) const {
    // A message given with the error wins over the system's text for the code, and the number is
    // then not shown.
    if (!e.message.empty()) return e.message;
    return fmt::format("{} (os error {})", system_message(e.code), e.code);
  }
  std::string operator()(const CoreError::BadFile& e) const {
    return fmt::format("{}: {}", path_text(e.path), e.message);
  }
  std::string operator()(const CoreError::BadUrl& e) const {
    return fmt::format("{} is not an http or https URL", quoted_form(e.text));
  }
  std::string operator()(const CoreError::Offline& e) const {
    return fmt::format("cannot reach the Korvane service: {}", e.text);
  }
  std::string operator()(const CoreError::Service& e) const {
    return fmt::format("{} ({})", e.message, e.error);
  }
  std::string operator()(const CoreError::Cancelled&) const { return "stopped"; }
  std::string operator()(const CoreError::HashMismatch& e) const {
    return fmt::format("the download of {} is damaged", e.id);
  }
  std::string operator()(const CoreError::PathTooLong& e) const {
    return fmt::format("{} is longer than {} characters; choose a library folder with a shorter path",
                       path_text(e.path), e.limit);
  }
  std::string operator()(const CoreError::Unverified& e) const {
    return fmt::format("this update of {} ({}) could not be verified", e.game, e.version);
  }
  std::string operator()(const CoreError::DiskFull& e) const {
    return fmt::format("not enough disk space: {} bytes needed, {} free", e.needed, e.free);
  }
  std::string operator()(const CoreError::BadName& e) const {
    return fmt::format("{} is not an image name", quoted_form(e.name));
  }
  std::string operator()(const CoreError::NotInstalled& e) const {
    return fmt::format("{} is not installed", e.game);
  }
  std::string operator()(const CoreError::Unavailable& e) const {
    return fmt::format("{} is not available for this computer", e.game);
  }
  std::string operator()(const CoreError::Damaged& e) const {
    return fmt::format("{} is damaged; verify its files", e.game);
  }
  std::string operator()(const CoreError::Busy& e) const {
    return fmt::format("{} is busy: its files are being checked or removed", e.game);
  }
  std::string operator()(const CoreError::GameRunning& e) const {
    return fmt::format("{} is running", e.game);
  }
};

}  // namespace

std::string CoreError::display() const { return std::visit(Display{}, value); }

bool CoreError::is_disk_full() const {
  if (is<DiskFull>()) return true;
  // A full disk can also surface as a plain system error from a write; an exhausted quota (EDQUOT)
  // counts the same.
  if (const auto* io = as<Io>()) return io->code == ENOSPC || io->code == EDQUOT;
  return false;
}

// Call it directly after the failing call, as any library call in between may change errno.
std::unexpected<CoreError> fail_errno() { return fail(CoreError::os(errno)); }

std::string quoted_form(std::string_view text) {
  // Ill-formed input is replaced first, so the loop below decodes valid UTF-8 and the spans it
  // copies are whole characters.
  const std::string valid = to_utf8_lossy(text);
  std::string out = "\"";
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
  const auto length = static_cast<int32_t>(valid.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      // `continue` goes on with the outer loop, skipping the escape test below; U8_NEXT has
      // already advanced i, so the character is not seen twice.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (shown_escaped(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  out += '"';
  return out;
}

// For showing, not for opening files: different invalid bytes can turn into the same replacement
// character, so two paths may share one text.
std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace korvane
