// Written by hand: Debian 12 packages no WHATWG URL parser for C++, and the
// base URL must normalise exactly as the service's other clients see it.
// The code follows the standard's state machine for special schemes; the
// non-special branches (opaque paths and hosts, file URLs, base URLs) are
// left out because nothing but http and https is accepted.
#include "core/url.h"

#include <unicode/uidna.h>

#include <array>
#include <vector>

#include "proto/utf8.h"

namespace korvane {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// These tests compare plain ranges and ignore the locale, so bytes of a multi-byte UTF-8 sequence
// never count as letters or digits.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_ascii_hex first; any other character gives a meaningless number.
// 'F' is lower-cased and becomes 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

void append_percent(std::string& out, uint8_t byte) {
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// The percent-encode sets of the standard, as byte predicates. Every set
// holds the C0 controls and everything above '~' (so each byte of a
// multi-byte UTF-8 sequence is encoded).
bool in_c0_control_set(uint8_t b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(uint8_t b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
// The '%' is absent from this set and from those built on it for paths and userinfo, so escapes
// already in a URL pass through unchanged: "a%20b" stays "a%20b" and does not become "a%2520b".
bool in_query_set(uint8_t b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(uint8_t b) { return in_query_set(b) || b == '\''; }
bool in_path_set(uint8_t b) {
  return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}
// What `push_segment` encodes: the path set as it stood before the standard
// took in '^', plus '/', '%' and '\' so that a segment stays one segment and
// reads back as written. Segments reach the service in the bytes they always
// had; only paths the parser reads follow the newer set.
bool in_segment_set(uint8_t b) {
  return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}' || b == '/' || b == '%' ||
         b == '\\';
}
// The range from '[' to '^' covers the two brackets, the backslash and '^', which are neighbours
// in ASCII.
bool in_userinfo_set(uint8_t b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
         (b >= '[' && b <= '^') || b == '|';
}

// Works byte by byte, so "é" comes out as "%C3%A9". It appends and never clears, which lets the
// path loop feed it single characters.
template <typename Set>
void append_encoded(std::string& out, std::string_view text, Set in_set) {
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (in_set(b)) {
      append_percent(out, b);
    } else {
      out += c;
    }
  }
}

// Applied after decoding and conversion. Since '%' is in the list, a host with a broken or doubly
// encoded escape is refused: "%2541" decodes once to "%41" and fails here.
bool is_forbidden_domain_code_point(uint8_t b) {
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^':
    case '|': case '%': case 0x7F:
      return true;
    default:
      return b < 0x20;
  }
}

// Makes one pass and does not decode its own output. A '%' without two hex digits behind it is
// kept as it stands, also at the end of the text. The result may hold any byte, so the caller has
// to check the UTF-8 again.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The prefix must be given in lower case, because only the text is folded.
bool iequals_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (to_lower(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// UTS #46 ToASCII with the standard's flags: CheckHyphens off, CheckBidi
// and CheckJoiners on, STD3 rules off, non-transitional, no DNS length
// check. ICU has no switch for CheckHyphens or the length check, so their
// error bits are ignored.
std::optional<std::string> idna_to_ascii(const std::string& domain) {
  // Opened on first use and kept for the life of the process; C++ guarantees that concurrent first
  // calls initialise it once. If opening fails, the null pointer stays and every later conversion
  // fails too.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // The first buffer size is a guess. On overflow ICU returns the length it needs, and the second
  // call uses exactly that. The status must be reset before it, since ICU functions do nothing
  // when handed a status that already reports a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Faults of the domain name are reported in the info bits while the status still says success,
  // so both have to be looked at.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  bool punycode = false;
  // Visits the start of every label. Using <= allows the empty label after a trailing dot, and
  // stepping past the last dot or the end stops the loop. In "a.xn--b" the starts are 0 and 2, and
  // the second one finds the prefix.
  for (size_t start = 0; start <= domain.size();) {
    size_t dot = domain.find('.', start);
    if (dot == std::string::npos) dot = domain.size();
    punycode = punycode || iequals_prefix(std::string_view(domain).substr(start), "xn--");
    start = dot + 1;
  }
  std::string result;
  // A Punycode label is plain ASCII too, but it has to be decoded and validated, so it takes the
  // ICU route.
  if (ascii && !punycode) {
    // For ASCII without Punycode labels, UTS #46 (STD3 rules off) only
    // lower-cases.
    result = domain;
    for (char& c : result) c = to_lower(c);
  } else {
    auto converted = idna_to_ascii(domain);
    if (!converted) return std::nullopt;
    result = std::move(*converted);
  }
  // Checked after conversion on both routes, because mapping can remove characters or produce ones
  // that the input did not contain.
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<uint8_t>(c))) return std::nullopt;
  }
  return result;
}

// The IPv4 number parser. Values that cannot fit any address are clamped to
// something larger than every limit, which fails the same way.
std::optional<uint64_t> parse_ipv4_number(std::string_view text) {
  // An empty part is an error, but a bare "0x" counts as 0, because the digits after the prefix
  // may be missing. A lone "0" is decimal; "010" is octal and gives 8, and "08" fails on its
  // second digit.
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    // Clamping at every digit also prevents overflow: from 2^40, one more hex digit gives less
    // than 2^45. The largest limit a caller compares with is 2^32.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() at once. "1.2." gives
// "1", "2" and an empty part. The views point into the text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address, looking at the last label and ignoring one
// trailing dot. A label of digits counts even if it is no valid number: "example.09" answers true
// here and is then refused by parse_ipv4.
bool ends_in_a_number(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the others leave over. In "127.1" there are two
  // numbers, so the last may go up to 2^24 - 1, and the result is 127.0.0.1. With four numbers the
  // limit is 256.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Fills the pieces from the left and remembers where "::" stood; the pieces behind it move to the
// right end at the finish. The input comes without its brackets.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Gives -1 beyond the end, so the code can look ahead without checking the length each time.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<uint8_t>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    // Holds the index just after one zero piece, which "::" always stands for. The pieces read
    // from here on are the ones to be moved.
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // The separator after a piece was already consumed below, so a colon at this point is the
    // second one of "::". Another "::" would make the length of the gaps ambiguous and is refused.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits before the dot were read as hex and have to be read again as decimal. An
      // embedded IPv4 address takes two pieces, hence the limit of 6 on the current index.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal bytes share a piece: "192.168" becomes 192 * 256 + 168, or 0xC0A8. The index
        // therefore moves on after the second and the fourth number.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error. With "1::" the second colon is still ahead, so that
      // form passes.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Swaps the pieces behind the gap to the end, last one first, which leaves the zeros in the
  // middle. For "::1" the 1 sits at index 1, one swap is due, and it lands at index 7. Without a
  // gap all eight pieces must have been given.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::optional<size_t> compress;
  // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison below
  // keeps the first of two equally long runs.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece one colon is already written, so one more completes the "::"; at
      // the very start both are needed. The address 1:0:0:0:0:0:0:2 becomes "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    constexpr char lower_hex[] = "0123456789abcdef";
    std::string piece;
    uint16_t v = address[i];
    // Runs at least once, so a zero piece that is not shortened is still written as "0".
    do {
      piece.insert(piece.begin(), lower_hex[v & 0xF]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Tested on the converted text, so digits hidden behind escapes are recognised: "%31%32%37.1"
  // ends as 127.0.0.1. A host that ends in a number and is no valid address is an error, with no
  // fallback to a domain name.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// The length is compared first, so each prefix test below amounts to a comparison of the whole
// text. The escaped forms arrive here unchanged because the path set leaves '%' alone.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) return iequals_prefix(s, ".%2e") || iequals_prefix(s, "%2e.");
  if (s.size() == 6) return iequals_prefix(s, "%2e%2e");
  return false;
}

// Without the cast, bytes above 0x7F would be negative where char is signed, and non-ASCII text at
// either end would be trimmed away.
bool is_c0_or_space(char c) { return static_cast<uint8_t>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Reads from left to right with one position into a cleaned copy, and each stage starts where the
// one before it stopped. Any failure returns at once, so no half-filled Url gets out. Tabs and
// newlines are dropped everywhere, even inside the scheme or host, before anything is interpreted.
std::expected<Url, UrlError> Url::parse(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::unexpected(UrlError::Invalid);
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  for (char c : raw) {
    if (!is_tab_or_newline(c)) in += c;
  }

  Url url;
  size_t p = 0;
  const size_t n = in.size();

  // Scheme: an ASCII letter, then letters, digits, '+', '-' and '.' up to ':'.
  if (n == 0 || !is_ascii_alpha(in[0])) return std::unexpected(UrlError::Invalid);
  while (p < n && (is_ascii_alpha(in[p]) || is_ascii_digit(in[p]) || in[p] == '+' ||
                   in[p] == '-' || in[p] == '.')) {
    url.scheme_ += to_lower(in[p]);
    ++p;
  }
  if (p == n || in[p] != ':') return std::unexpected(UrlError::Invalid);
  ++p;
  if (url.scheme_ != "http" && url.scheme_ != "https") {
    return std::unexpected(UrlError::UnsupportedScheme);
  }

  // Special schemes skip any run of slashes and backslashes before the
  // authority ("http:example.com" and "http:\\\\example.com" both work).
  while (p < n && (in[p] == '/' || in[p] == '\\')) ++p;

  auto ends_authority = [&](size_t i) {
    return i == n || in[i] == '/' || in[i] == '\\' || in[i] == '?' || in[i] == '#';
  };
  size_t authority_end = p;
  while (!ends_authority(authority_end)) ++authority_end;
  std::string_view authority = std::string_view(in).substr(p, authority_end - p);

  // Userinfo: everything before the last '@'; the first ':' in it splits
  // user from password, other '@' and ':' characters are encoded.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    append_encoded(url.username_, userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      append_encoded(url.password_, userinfo.substr(colon + 1), in_userinfo_set);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(UrlError::Invalid);
  }

  // Host and port: the port starts at the first ':' outside brackets.
  size_t host_end = 0;
  // Colons between brackets belong to an IPv6 address and must not start the port.
  bool in_brackets = false;
  while (host_end < authority.size()) {
    const char c = authority[host_end];
    if (c == ':' && !in_brackets) break;
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    ++host_end;
  }
  const std::string_view host_text = authority.substr(0, host_end);
  if (host_text.empty()) return std::unexpected(UrlError::Invalid);
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(UrlError::Invalid);
  url.host_ = std::move(*host);
  if (host_end < authority.size()) {
    const std::string_view digits = authority.substr(host_end + 1);
    uint32_t port = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return std::unexpected(UrlError::Invalid);
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Checked at every digit, so the value never exceeds 655359 and a long row of digits cannot
      // overflow. Leading zeros do no harm.
      if (port > 65535) return std::unexpected(UrlError::Invalid);
    }
    const uint32_t default_port = url.scheme_ == "http" ? 80 : 443;
    if (!digits.empty() && port != default_port) url.port_ = static_cast<uint16_t>(port);
  }
  p = authority_end;

  // Path: segments split at '/' and '\'; dot segments (also percent-encoded
  // ones) are resolved as they are met.
  std::vector<std::string> segments;
  std::string buffer;
  char terminator = '\0';  // '?', '#' or none: what ended the path
  // The first slash is skipped because every segment gets one when the path is joined. A URL
  // without a path still yields one empty segment, and so the path "/".
  if (p < n && (in[p] == '/' || in[p] == '\\')) ++p;
  while (true) {
    const bool end = p == n;
    const char c = end ? '\0' : in[p];
    if (end || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = c == '/' || c == '\\';
      // Takes back the previous segment; at the root there is nothing to take back. A dot segment
      // that ends the path leaves an empty one, which keeps the closing slash: "/a/b/.." becomes
      // "/a/", and "/a/b/../c" becomes "/a/c".
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      ++p;
      if (!slash) {
        terminator = c;
        break;
      }
      continue;
    }
    append_encoded(buffer, std::string_view(&in[p], 1), in_path_set);
    ++p;
  }
  url.path_.clear();
  for (const auto& segment : segments) {
    url.path_ += '/';
    url.path_ += segment;
  }

  const std::string_view rest = std::string_view(in).substr(p);
  if (terminator == '?') {
    const size_t hash = rest.find('#');
    // Set even when nothing follows the '?', because an empty query differs from no query: href
    // writes the '?' back for the first.
    url.query_.emplace();
    append_encoded(*url.query_, rest.substr(0, hash), in_special_query_set);
    if (hash == std::string_view::npos) return url;
    url.fragment_.emplace();
    append_encoded(*url.fragment_, rest.substr(hash + 1), in_fragment_set);
  } else if (terminator == '#') {
    url.fragment_.emplace();
    append_encoded(*url.fragment_, rest, in_fragment_set);
  }
  return url;
}

// Joins parts that were encoded when they were stored, so nothing is encoded again here. A
// password without a user name still needs its colon, as in ":secret@host".
std::string Url::href() const {
  std::string out = scheme_;
  out += "://";
  if (!username_.empty() || !password_.empty()) {
    out += username_;
    if (!password_.empty()) {
      out += ':';
      out += password_;
    }
    out += '@';
  }
  out += host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

void Url::push_segment(std::string_view segment) {
  std::string kept;
  kept.reserve(segment.size());
  for (char c : segment) {
    if (!is_tab_or_newline(c)) kept += c;
  }
  // Compared after tabs and newlines are gone, since these could hide a dot segment. An escaped
  // one needs no test: the '%' is encoded, so "%2e%2e" is stored as "%252e%252e" and stays an
  // ordinary name.
  if (kept == "." || kept == "..") return;
  // The bare root already supplies the slash: "a b" gives "/a%20b" there and "/v1/a%20b" after
  // "/v1".
  if (path_ != "/") path_ += '/';
  for (char c : kept) {
    const auto b = static_cast<uint8_t>(c);
    if (in_segment_set(b)) {
      append_percent(path_, b);
    } else {
      path_ += c;
    }
  }
}

// Keeps the query that is already there and adds '&' only if it has content. Adding "b c" and
// "d&e" to "a=1" gives "a=1&b+c=d%26e".
void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!query_) query_.emplace();
  if (!query_->empty()) *query_ += '&';
  *query_ += form_urlencode(name);
  *query_ += '=';
  *query_ += form_urlencode(value);
}

// Follows the form rules and not those for paths: a space becomes '+', so a real '+' must be
// written as "%2B" to stay distinct. Even '~' is encoded here.
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent(out, b);
    }
  }
  return out;
}

}  // namespace korvane
