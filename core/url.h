// Url: an http or https URL parsed and serialised by the WHATWG URL rules,
// the form every browser and the service's own tooling agree on. Only the
// two special schemes the launcher talks to are supported; any other scheme
// is refused. Besides parsing and serialising (`href`), a Url takes path
// segments one by one (each percent-encoded so that it stays one segment)
// and form-encoded query pairs.
//
// A plain value: copy it freely; a const Url may be read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

enum class UrlError {
  Invalid,            // not a URL by the parsing rules
  UnsupportedScheme,  // a URL, but neither http nor https
};

class Url {
 public:
  // Parses an absolute URL (there is no base URL to resolve against).
  // Leading and trailing C0 controls and spaces are removed, tabs and line
  // breaks anywhere are dropped, scheme and host are lower-cased, hosts go
  // through IDNA and IPv4/IPv6 normalisation, dot segments are resolved and
  // default ports dropped. Input that is not valid UTF-8 is Invalid.
  static std::expected<Url, UrlError> parse(std::string_view input);

  // The serialised URL, e.g. "http://example.com/a?b#c".
  std::string href() const;

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host: a domain, a dotted IPv4 address or "[v6]".
  const std::string& host() const { return host_; }
  // None when the port is absent or the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  // The serialised path; always starts with '/'.
  const std::string& path() const { return path_; }
  // Without the '?'; none when the URL has no query (an empty query exists).
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Appends one path segment. "." and ".." are left out (also once tabs and
  // line breaks are dropped from them), so a segment can never climb out of
  // the path built so far. A '/' goes before the segment unless the path is
  // exactly "/". The segment is percent-encoded: tab, LF and CR are dropped;
  // C0 controls, space, '"', '#', '%', '/', '<', '>', '?', '\', '`', '{',
  // '}', DEL and every non-ASCII byte become "%XX".
  void push_segment(std::string_view segment);

  // Appends "name=value" to the query in application/x-www-form-urlencoded
  // form, after an '&' when the query already holds something.
  void append_query_pair(std::string_view name, std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<uint16_t> port_;
  std::string path_ = "/";
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The application/x-www-form-urlencoded byte serialiser: ASCII letters,
// digits and "*-._" stay, a space becomes '+', every other byte "%XX".
std::string form_urlencode(std::string_view text);

}  // namespace korvane
