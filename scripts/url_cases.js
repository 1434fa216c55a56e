// Prints the URL parser's test table (core/url_test.cc, kNodeCases) with the
// href that Node's WHATWG URL gives for each input. Run: node scripts/url_cases.js
// "!fail" marks input Node refuses, "!scheme" a URL of another scheme.
//
// Node 20 predates the standard's adding '^' to the path percent-encode set,
// so it prints "http://example.com/a^b|c[d]" for that input; the stored table
// holds "http://example.com/a%5Eb|c[d]", updated by hand. Redo that edit
// whenever the table is regenerated with a Node that still leaves '^' raw.
const inputs = [
  // schemes, letter case, white space
  "http://example.com", "https://example.com/", "HTTP://EXAMPLE.COM/", "HtTpS://ExAmPlE.CoM/PaTh",
  "  http://example.com/  ", "\u0000\u001fhttp://example.com/\u0001 ", "ht\ttp://exa\nmple.com/pa\rth",
  "http://example.com/a b", "http://example.com/a\tb", "\thttp://example.com/\n",
  // slashes after the scheme
  "http:example.com", "http:/example.com", "http:///example.com", "http:\\\\example.com\\a\\b",
  "https:example.com:8443", "http:\\/example.com", "http:////example.com/x",
  // ports
  "http://example.com:8080/", "http://example.com:80/", "https://example.com:443/",
  "https://example.com:80/", "http://example.com:443/", "http://example.com:0/",
  "http://example.com:65535/", "http://example.com:65536/", "http://example.com:/",
  "http://example.com:08080/", "http://example.com:0080/", "http://example.com:8a/",
  "http://example.com:-1/", "http://example.com:99999999999999999999/", "http://example.com:80:80/",
  // IPv4
  "http://127.0.0.1/", "http://127.1/", "http://0x7f.1/", "http://0x7F000001/", "http://2130706433/",
  "http://017700000001/", "http://0177.0.0.1/", "http://127.0.0.1./", "http://127.0.0.1../",
  "http://256.0.0.1/", "http://1.2.3.4.5/", "http://0x100000000/", "http://4294967295/",
  "http://4294967296/", "http://1.256/", "http://1.65536.1/", "http://09.1/", "http://0x/",
  "http://0x.0x.0/", "http://foo.0x/", "http://foo.09/", "http://1.2.3.08/", "http://08/",
  "http://1.2.3/", "http://192.168.0.257/", "http://example.1/", "http://1.example/",
  "http://0/", "http://00000000000000000000000000001/", "http://0xffffffff/", "http://1..2/",
  // IPv6
  "http://[::1]/", "http://[0:0:0:0:0:0:0:1]/", "http://[2001:DB8::1]/", "http://[2001:db8:0:0:1:0:0:1]/",
  "http://[1:0:0:2::3:0]/", "http://[::ffff:192.168.1.1]/", "http://[::127.0.0.1]/",
  "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1::]/", "http://[:1]/",
  "http://[1:]/", "http://[::]/", "http://[0::0]:80/", "http://[::1.2.3]/", "http://[::1.2.3.4.5]/",
  "http://[::01.2.3.4]/", "http://[::1]x/", "http://[::1/", "http://[g::1]/", "http://[12345::1]/",
  "http://[::ffff:1.2.3.256]/", "http://[::1]:8080/a", "http://[1:2:3:4:5:6:1.2.3.4]/",
  "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[0:0:1:0:0:0:1:0]/",
  // userinfo
  "http://user:pass@example.com/", "http://user@example.com/", "http://:pass@example.com/",
  "http://user:@example.com/", "http://a@b@example.com/", "http://a:b:c@example.com/",
  "http://@example.com/", "http://user@/", "http://us er:p%61ss@example.com/", "http://\u00fc:\u00f6@example.com/",
  "http://a:b@[::1]:81/", "http://a;b=c:d|e@example.com/", "http://a:b@c:d@example.com/",
  // hosts
  "http://EXAMPLE.COM./", "http://ex%41mple.com/", "http://a..b/", "http://ab_c-/",
  "http://m\u00fcnchen.de/", "http://xn--mnchen-3ya.de/", "http://xn--a.com/",
  "http://\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25.com/", "http://example\u3002com/",
  "http://a%20b/", "http://%zz/", "http://a<b/", "http://a^b/", "http://a|b/", "http://a%00b/",
  "http://-a-.com/", "http://exa*mple.com/", "http://ex!ample.com/", "http:///", "http://",
  "https://", "http://?x", "http://#x", "http://a.com.", "http://\u00df.de/", "http://a\u200db.com/",
  "http://%e2%82%ac.com/", "http://a%25b/",
  // paths
  "http://example.com/a/./b/../c", "http://example.com/a/%2e/b/%2E%2e/c", "http://example.com/../../a",
  "http://example.com/a/..", "http://example.com/a/.", "http://example.com/a/b/..?q",
  "http://example.com/a/.%2e#f", "http://example.com/%zz%41", "http://example.com/\u00e4/\u00f6",
  "http://example.com/a\"b<c>d`e{f}g", "http://example.com/a^b|c[d]", "http://example.com/a%2Fb",
  "http://example.com//a//b", "http://example.com/a\\b\\..\\c", "http://example.com/a/%2e%2e%2f",
  "http://example.com/\u0001\u007f", "http://example.com/api/", "http://example.com/a?b/../c",
  // query and fragment
  "http://example.com/?", "http://example.com/?a=1&b=2", "http://example.com/?a b\"c'd<e>f`g",
  "http://example.com/?\u00e4#\u00f6", "http://example.com/#", "http://example.com/#a b\"c<d>e`f",
  "http://example.com?x#y?z", "http://example.com/p?q#f#g", "http://example.com/?a#b c",
  "http://example.com/?a\\b", "http://example.com/?%zz", "http://example.com#frag",
  // failures and other schemes
  "", "   ", "example.com", "//example.com", "/path", "1http://x", "ht tp://x", "http", "http:",
  "http:/", "http://example .com/", "http://exa mple.com", "mailto:x@y", "ftp://example.com/",
  "file:///etc/passwd", "javascript:alert(1)", "ws://example.com/", "data:text/plain,x",
  "httpx://example.com/", "http+s://x/",
];

function cxx(s) {
  let out = '"';
  for (const b of Buffer.from(s, "utf8")) {
    if (b === 0x22) out += '\\"';
    else if (b === 0x5c) out += "\\\\";
    else if (b === 0x3f) out += "\\?";
    else if (b >= 0x20 && b < 0x7f) out += String.fromCharCode(b);
    else out += "\\" + b.toString(8).padStart(3, "0");
  }
  return out + '"sv';
}

for (const input of inputs) {
  let expected;
  try {
    const u = new URL(input);
    expected = u.protocol === "http:" || u.protocol === "https:" ? u.href : "!scheme";
  } catch (e) {
    expected = "!fail";
  }
  console.log(`    {${cxx(input)}, ${cxx(expected)}},`);
}
