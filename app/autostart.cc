/*
 * Builds, writes, looks up and removes the desktop entry that starts the program at login.
 * autostart_file gives the one path that the other operations share, and without a configuration
 * folder they return an error text. add_autostart takes its content from autostart_entry, which
 * passes the program's path through exec_argument. Nothing is kept between calls: the file itself
 * is the state.
 */
#include "app/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/known_folders.h"
#include "proto/atomic_file.h"

namespace korvane::app {

namespace {

constexpr std::string_view kEntryName = "dev.tavrik.korvane.desktop";

// One of these characters anywhere puts the whole argument in quotes; inside them only four also
// need a backslash.
bool is_reserved(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<':
    case '~': case '|': case '&': case ';': case '$': case '*': case '?': case '#':
    case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

std::string system_text(int code) { return std::generic_category().message(code); }

}  // namespace

std::optional<std::filesystem::path> autostart_file() {
  auto config = roaming_app_data();
  if (!config) return std::nullopt;
  return *config / "autostart" / kEntryName;
}

std::string exec_argument(std::string_view argument) {
  // First the quoting of the Exec key's own rules.
  std::string quoted;
  bool needs_quotes = argument.empty();
  for (char c : argument) needs_quotes = needs_quotes || is_reserved(c);
  if (needs_quotes) {
    quoted += '"';
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted.assign(argument);
  }
  // Then the escapes of a string value, and '%' kept from field codes.
  std::string out;
  // This pass has to come second, because it must also double the backslashes that the quoting
  // added: '$' is "\$" by now and leaves as "\\$".
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Korvane\n"
         "Exec=" + exec_argument(program.string()) + " --minimized\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<bool, std::string> autostart_exists() {
  auto path = autostart_file();
  if (!path) return std::unexpected("this system has no configuration folder");
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this path counts as no entry, just as a
  // folder does.
  if (::lstat(path->c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // ENOTDIR means that a parent in the path is not a folder, so the entry cannot exist.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(system_text(errno));
}

std::expected<void, std::string> add_autostart(const std::filesystem::path& program) {
  auto path = autostart_file();
  if (!path) return std::unexpected("this system has no configuration folder");
  auto written = write_atomically(*path, autostart_entry(program), 0644);
  if (!written) return std::unexpected(written.error().display());
  return {};
}

std::expected<void, std::string> remove_autostart() {
  auto path = autostart_file();
  if (!path) return std::unexpected("this system has no configuration folder");
  if (::unlink(path->c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return std::unexpected(system_text(errno));
}

std::filesystem::path running_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the bare name is left for the session to find through PATH.
  return ec ? std::filesystem::path("korvane") : exe;
}

}  // namespace korvane::app
