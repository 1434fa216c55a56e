#include "core/url.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

using namespace std::string_view_literals;

struct NodeCase {
  std::string_view input;
  std::string_view expected;  // Node's href, "!fail" or "!scheme"
};

// Expected values are Node 20's `new URL(input).href`, produced by
// scripts/url_cases.js (which holds the same inputs in readable form), except
// the row with "a^b|c[d]": the current standard encodes '^' in paths, which
// Node 20 does not yet, so that row was corrected by hand.
constexpr NodeCase kNodeCases[] = {
    {"http://example.com"sv, "http://example.com/"sv},
    {"https://example.com/"sv, "https://example.com/"sv},
    {"HTTP://EXAMPLE.COM/"sv, "http://example.com/"sv},
    {"HtTpS://ExAmPlE.CoM/PaTh"sv, "https://example.com/PaTh"sv},
    {"  http://example.com/  "sv, "http://example.com/"sv},
    {"\000\037http://example.com/\001 "sv, "http://example.com/"sv},
    {"ht\011tp://exa\012mple.com/pa\015th"sv, "http://example.com/path"sv},
    {"http://example.com/a b"sv, "http://example.com/a%20b"sv},
    {"http://example.com/a\011b"sv, "http://example.com/ab"sv},
    {"\011http://example.com/\012"sv, "http://example.com/"sv},
    {"http:example.com"sv, "http://example.com/"sv},
    {"http:/example.com"sv, "http://example.com/"sv},
    {"http:///example.com"sv, "http://example.com/"sv},
    {"http:\\\\example.com\\a\\b"sv, "http://example.com/a/b"sv},
    {"https:example.com:8443"sv, "https://example.com:8443/"sv},
    {"http:\\/example.com"sv, "http://example.com/"sv},
    {"http:////example.com/x"sv, "http://example.com/x"sv},
    {"http://example.com:8080/"sv, "http://example.com:8080/"sv},
    {"http://example.com:80/"sv, "http://example.com/"sv},
    {"https://example.com:443/"sv, "https://example.com/"sv},
    {"https://example.com:80/"sv, "https://example.com:80/"sv},
    {"http://example.com:443/"sv, "http://example.com:443/"sv},
    {"http://example.com:0/"sv, "http://example.com:0/"sv},
    {"http://example.com:65535/"sv, "http://example.com:65535/"sv},
    {"http://example.com:65536/"sv, "!fail"sv},
    {"http://example.com:/"sv, "http://example.com/"sv},
    {"http://example.com:08080/"sv, "http://example.com:8080/"sv},
    {"http://example.com:0080/"sv, "http://example.com/"sv},
    {"http://example.com:8a/"sv, "!fail"sv},
    {"http://example.com:-1/"sv, "!fail"sv},
    {"http://example.com:99999999999999999999/"sv, "!fail"sv},
    {"http://example.com:80:80/"sv, "!fail"sv},
    {"http://127.0.0.1/"sv, "http://127.0.0.1/"sv},
    {"http://127.1/"sv, "http://127.0.0.1/"sv},
    {"http://0x7f.1/"sv, "http://127.0.0.1/"sv},
    {"http://0x7F000001/"sv, "http://127.0.0.1/"sv},
    {"http://2130706433/"sv, "http://127.0.0.1/"sv},
    {"http://017700000001/"sv, "http://127.0.0.1/"sv},
    {"http://0177.0.0.1/"sv, "http://127.0.0.1/"sv},
    {"http://127.0.0.1./"sv, "http://127.0.0.1/"sv},
    {"http://127.0.0.1../"sv, "http://127.0.0.1../"sv},
    {"http://256.0.0.1/"sv, "!fail"sv},
    {"http://1.2.3.4.5/"sv, "!fail"sv},
    {"http://0x100000000/"sv, "!fail"sv},
    {"http://4294967295/"sv, "http://255.255.255.255/"sv},
    {"http://4294967296/"sv, "!fail"sv},
    {"http://1.256/"sv, "http://1.0.1.0/"sv},
    {"http://1.65536.1/"sv, "!fail"sv},
    {"http://09.1/"sv, "!fail"sv},
    {"http://0x/"sv, "http://0.0.0.0/"sv},
    {"http://0x.0x.0/"sv, "http://0.0.0.0/"sv},
    {"http://foo.0x/"sv, "!fail"sv},
    {"http://foo.09/"sv, "!fail"sv},
    {"http://1.2.3.08/"sv, "!fail"sv},
    {"http://08/"sv, "!fail"sv},
    {"http://1.2.3/"sv, "http://1.2.0.3/"sv},
    {"http://192.168.0.257/"sv, "!fail"sv},
    {"http://example.1/"sv, "!fail"sv},
    {"http://1.example/"sv, "http://1.example/"sv},
    {"http://0/"sv, "http://0.0.0.0/"sv},
    {"http://00000000000000000000000000001/"sv, "http://0.0.0.1/"sv},
    {"http://0xffffffff/"sv, "http://255.255.255.255/"sv},
    {"http://1..2/"sv, "!fail"sv},
    {"http://[::1]/"sv, "http://[::1]/"sv},
    {"http://[0:0:0:0:0:0:0:1]/"sv, "http://[::1]/"sv},
    {"http://[2001:DB8::1]/"sv, "http://[2001:db8::1]/"sv},
    {"http://[2001:db8:0:0:1:0:0:1]/"sv, "http://[2001:db8::1:0:0:1]/"sv},
    {"http://[1:0:0:2::3:0]/"sv, "http://[1::2:0:0:3:0]/"sv},
    {"http://[::ffff:192.168.1.1]/"sv, "http://[::ffff:c0a8:101]/"sv},
    {"http://[::127.0.0.1]/"sv, "http://[::7f00:1]/"sv},
    {"http://[1:2:3:4:5:6:7:8]/"sv, "http://[1:2:3:4:5:6:7:8]/"sv},
    {"http://[1:2:3:4:5:6:7:8:9]/"sv, "!fail"sv},
    {"http://[::1::]/"sv, "!fail"sv},
    {"http://[:1]/"sv, "!fail"sv},
    {"http://[1:]/"sv, "!fail"sv},
    {"http://[::]/"sv, "http://[::]/"sv},
    {"http://[0::0]:80/"sv, "http://[::]/"sv},
    {"http://[::1.2.3]/"sv, "!fail"sv},
    {"http://[::1.2.3.4.5]/"sv, "!fail"sv},
    {"http://[::01.2.3.4]/"sv, "!fail"sv},
    {"http://[::1]x/"sv, "!fail"sv},
    {"http://[::1/"sv, "!fail"sv},
    {"http://[g::1]/"sv, "!fail"sv},
    {"http://[12345::1]/"sv, "!fail"sv},
    {"http://[::ffff:1.2.3.256]/"sv, "!fail"sv},
    {"http://[::1]:8080/a"sv, "http://[::1]:8080/a"sv},
    {"http://[1:2:3:4:5:6:1.2.3.4]/"sv, "http://[1:2:3:4:5:6:102:304]/"sv},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/"sv, "!fail"sv},
    {"http://[0:0:1:0:0:0:1:0]/"sv, "http://[0:0:1::1:0]/"sv},
    {"http://user:pass@example.com/"sv, "http://user:pass@example.com/"sv},
    {"http://user@example.com/"sv, "http://user@example.com/"sv},
    {"http://:pass@example.com/"sv, "http://:pass@example.com/"sv},
    {"http://user:@example.com/"sv, "http://user@example.com/"sv},
    {"http://a@b@example.com/"sv, "http://a%40b@example.com/"sv},
    {"http://a:b:c@example.com/"sv, "http://a:b%3Ac@example.com/"sv},
    {"http://@example.com/"sv, "http://example.com/"sv},
    {"http://user@/"sv, "!fail"sv},
    {"http://us er:p%61ss@example.com/"sv, "http://us%20er:p%61ss@example.com/"sv},
    {"http://\303\274:\303\266@example.com/"sv, "http://%C3%BC:%C3%B6@example.com/"sv},
    {"http://a:b@[::1]:81/"sv, "http://a:b@[::1]:81/"sv},
    {"http://a;b=c:d|e@example.com/"sv, "http://a%3Bb%3Dc:d%7Ce@example.com/"sv},
    {"http://a:b@c:d@example.com/"sv, "http://a:b%40c%3Ad@example.com/"sv},
    {"http://EXAMPLE.COM./"sv, "http://example.com./"sv},
    {"http://ex%41mple.com/"sv, "http://example.com/"sv},
    {"http://a..b/"sv, "http://a..b/"sv},
    {"http://ab_c-/"sv, "http://ab_c-/"sv},
    {"http://m\303\274nchen.de/"sv, "http://xn--mnchen-3ya.de/"sv},
    {"http://xn--mnchen-3ya.de/"sv, "http://xn--mnchen-3ya.de/"sv},
    {"http://xn--a.com/"sv, "!fail"sv},
    {"http://\357\274\245\357\274\270\357\274\241\357\274\255\357\274\260\357\274\254\357\274\245.com/"sv, "http://example.com/"sv},
    {"http://example\343\200\202com/"sv, "http://example.com/"sv},
    {"http://a%20b/"sv, "!fail"sv},
    {"http://%zz/"sv, "!fail"sv},
    {"http://a<b/"sv, "!fail"sv},
    {"http://a^b/"sv, "!fail"sv},
    {"http://a|b/"sv, "!fail"sv},
    {"http://a%00b/"sv, "!fail"sv},
    {"http://-a-.com/"sv, "http://-a-.com/"sv},
    {"http://exa*mple.com/"sv, "http://exa*mple.com/"sv},
    {"http://ex!ample.com/"sv, "http://ex!ample.com/"sv},
    {"http:///"sv, "!fail"sv},
    {"http://"sv, "!fail"sv},
    {"https://"sv, "!fail"sv},
    {"http://\?x"sv, "!fail"sv},
    {"http://#x"sv, "!fail"sv},
    {"http://a.com."sv, "http://a.com./"sv},
    {"http://\303\237.de/"sv, "http://xn--zca.de/"sv},
    {"http://a\342\200\215b.com/"sv, "!fail"sv},
    {"http://%e2%82%ac.com/"sv, "http://xn--lzg.com/"sv},
    {"http://a%25b/"sv, "!fail"sv},
    {"http://example.com/a/./b/../c"sv, "http://example.com/a/c"sv},
    {"http://example.com/a/%2e/b/%2E%2e/c"sv, "http://example.com/a/c"sv},
    {"http://example.com/../../a"sv, "http://example.com/a"sv},
    {"http://example.com/a/.."sv, "http://example.com/"sv},
    {"http://example.com/a/."sv, "http://example.com/a/"sv},
    {"http://example.com/a/b/..\?q"sv, "http://example.com/a/\?q"sv},
    {"http://example.com/a/.%2e#f"sv, "http://example.com/#f"sv},
    {"http://example.com/%zz%41"sv, "http://example.com/%zz%41"sv},
    {"http://example.com/\303\244/\303\266"sv, "http://example.com/%C3%A4/%C3%B6"sv},
    {"http://example.com/a\"b<c>d`e{f}g"sv, "http://example.com/a%22b%3Cc%3Ed%60e%7Bf%7Dg"sv},
    {"http://example.com/a^b|c[d]"sv, "http://example.com/a%5Eb|c[d]"sv},
    {"http://example.com/a%2Fb"sv, "http://example.com/a%2Fb"sv},
    {"http://example.com//a//b"sv, "http://example.com//a//b"sv},
    {"http://example.com/a\\b\\..\\c"sv, "http://example.com/a/c"sv},
    {"http://example.com/a/%2e%2e%2f"sv, "http://example.com/a/%2e%2e%2f"sv},
    {"http://example.com/\001\177"sv, "http://example.com/%01%7F"sv},
    {"http://example.com/api/"sv, "http://example.com/api/"sv},
    {"http://example.com/a\?b/../c"sv, "http://example.com/a\?b/../c"sv},
    {"http://example.com/\?"sv, "http://example.com/\?"sv},
    {"http://example.com/\?a=1&b=2"sv, "http://example.com/\?a=1&b=2"sv},
    {"http://example.com/\?a b\"c'd<e>f`g"sv, "http://example.com/\?a%20b%22c%27d%3Ce%3Ef`g"sv},
    {"http://example.com/\?\303\244#\303\266"sv, "http://example.com/\?%C3%A4#%C3%B6"sv},
    {"http://example.com/#"sv, "http://example.com/#"sv},
    {"http://example.com/#a b\"c<d>e`f"sv, "http://example.com/#a%20b%22c%3Cd%3Ee%60f"sv},
    {"http://example.com\?x#y\?z"sv, "http://example.com/\?x#y\?z"sv},
    {"http://example.com/p\?q#f#g"sv, "http://example.com/p\?q#f#g"sv},
    {"http://example.com/\?a#b c"sv, "http://example.com/\?a#b%20c"sv},
    {"http://example.com/\?a\\b"sv, "http://example.com/\?a\\b"sv},
    {"http://example.com/\?%zz"sv, "http://example.com/\?%zz"sv},
    {"http://example.com#frag"sv, "http://example.com/#frag"sv},
    {""sv, "!fail"sv},
    {"   "sv, "!fail"sv},
    {"example.com"sv, "!fail"sv},
    {"//example.com"sv, "!fail"sv},
    {"/path"sv, "!fail"sv},
    {"1http://x"sv, "!fail"sv},
    {"ht tp://x"sv, "!fail"sv},
    {"http"sv, "!fail"sv},
    {"http:"sv, "!fail"sv},
    {"http:/"sv, "!fail"sv},
    {"http://example .com/"sv, "!fail"sv},
    {"http://exa mple.com"sv, "!fail"sv},
    {"mailto:x@y"sv, "!scheme"sv},
    {"ftp://example.com/"sv, "!scheme"sv},
    {"file:///etc/passwd"sv, "!scheme"sv},
    {"javascript:alert(1)"sv, "!scheme"sv},
    {"ws://example.com/"sv, "!scheme"sv},
    {"data:text/plain,x"sv, "!scheme"sv},
    {"httpx://example.com/"sv, "!scheme"sv},
    {"http+s://x/"sv, "!scheme"sv},
};

TEST(UrlParse, AgreesWithNodeOnEveryCase) {
  for (const auto& c : kNodeCases) {
    const std::string input(c.input);
    auto url = Url::parse(input);
    if (c.expected == "!fail") {
      if (url) {
        ADD_FAILURE() << "input: " << input << " gave " << url->href();
      } else {
        EXPECT_EQ(url.error(), UrlError::Invalid) << "input: " << input;
      }
    } else if (c.expected == "!scheme") {
      EXPECT_EQ(url, std::unexpected(UrlError::UnsupportedScheme)) << "input: " << input;
    } else {
      if (!url) {
        ADD_FAILURE() << "input: " << input << " refused";
        continue;
      }
      EXPECT_EQ(url->href(), c.expected) << "input: " << input;
      // The serialised form is a fixed point of the parser.
      auto again = Url::parse(url->href());
      EXPECT_EQ(again ? again->href() : "(refused)", url->href());
    }
  }
}

TEST(UrlParse, RefusesInvalidUtf8) {
  EXPECT_FALSE(Url::parse("http://example.com/\xff").has_value());
  EXPECT_FALSE(Url::parse("http://ex\xc3(.com/").has_value());
}

TEST(UrlParse, SplitsComponents) {
  auto url = Url::parse("HTTPS://u:p@Example.COM:8443/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");
  auto bare = Url::parse("http://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);
  auto empty_query = Url::parse("http://h/?");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query(), "");
}

Url with_segments(std::string_view base, std::initializer_list<std::string_view> segments) {
  auto url = Url::parse(base);
  EXPECT_TRUE(url.has_value()) << base;
  for (auto s : segments) url->push_segment(s);
  return *url;
}

TEST(UrlSegments, AppendUnderTheBasePath) {
  struct Case {
    std::string_view base;
    std::initializer_list<std::string_view> segments;
    std::string_view href;
  };
  const Case cases[] = {
      {"http://h", {"v1", "me"}, "http://h/v1/me"},
      {"http://h/", {"v1", "me"}, "http://h/v1/me"},
      {"http://h/api", {"v1", "me"}, "http://h/api/v1/me"},
      {"http://h/api/", {"v1", "me"}, "http://h/api//v1/me"},
      {"http://h/?a=1#f", {"v1", "me"}, "http://h/v1/me?a=1#f"},
      {"http://h/", {"", "v1"}, "http://h/v1"},
      {"http://h/", {"v1", "", "x"}, "http://h/v1//x"},
      {"http://h/", {"v1", "usernames", ".."}, "http://h/v1/usernames"},
      {"http://h/", {".", "v1", "..", "x"}, "http://h/v1/x"},
      {"http://h/", {"a/b c"}, "http://h/a%2Fb%20c"},
      {"http://h/", {"\t.\n."}, "http://h/"},
      {"http://h/", {"a\tb\r\nc"}, "http://h/abc"},
      {"http://h/", {"?#%\\\"<>`{}"}, "http://h/%3F%23%25%5C%22%3C%3E%60%7B%7D"},
      {"http://h/", {"\x01\x1f\x7f \xc3\xa4"}, "http://h/%01%1F%7F%20%C3%A4"},
      {"http://h/", {"^|[]@:;=&+$,!'()*~"}, "http://h/^|[]@:;=&+$,!'()*~"},
      {"http://h/", {"%2e%2e"}, "http://h/%252e%252e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_segments(c.base, c.segments).href(), c.href) << c.base;
  }
}

TEST(UrlSegments, EncodedSegmentsSurviveReparsing) {
  // What the transport sends is the href; parsing it again must keep every
  // segment whole, so no segment text can add or remove a path level.
  auto url = with_segments("http://h/base", {"..%2f", "a/../..", "x?y#z", "\\..\\"});
  auto again = Url::parse(url.href());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path(), url.path());
  EXPECT_EQ(again->query(), std::nullopt);
  EXPECT_EQ(again->fragment(), std::nullopt);
  EXPECT_TRUE(again->path().starts_with("/base/"));
}

TEST(UrlQuery, FormEncodedPairs) {
  auto url = with_segments("http://h/", {"v1", "usernames", "a b"});
  url.append_query_pair("code", "KRV-ABCD-1234");
  EXPECT_EQ(url.href(), "http://h/v1/usernames/a%20b?code=KRV-ABCD-1234");

  auto empty = with_segments("http://h/", {"x"});
  empty.append_query_pair("code", "");
  EXPECT_EQ(empty.href(), "http://h/x?code=");

  auto after = with_segments("http://h/?a=1", {"x"});
  after.append_query_pair("code", "b c");
  EXPECT_EQ(after.href(), "http://h/x?a=1&code=b+c");

  auto after_empty = with_segments("http://h/?", {"x"});
  after_empty.append_query_pair("code", "z");
  EXPECT_EQ(after_empty.href(), "http://h/x?code=z");
}

TEST(UrlQuery, FormUrlencodeKeepsOnlyItsSafeSet) {
  EXPECT_EQ(form_urlencode("azAZ09*-._"), "azAZ09*-._");
  EXPECT_EQ(form_urlencode("a b"), "a+b");
  EXPECT_EQ(form_urlencode("+&=%/~!'()"), "%2B%26%3D%25%2F%7E%21%27%28%29");
  EXPECT_EQ(form_urlencode("\xc3\xa4\n"), "%C3%A4%0A");
}

}  // namespace
}  // namespace korvane
