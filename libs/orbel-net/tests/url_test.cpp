#include "orbel/net/url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/files.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

using orbel::net::parse_url;
using orbel::net::Url;

struct Case {
  std::string input;
  std::string base;  // "" when parsed alone
};

// Inputs that exercise every state of the parser for the two web schemes. The expected results
// are not written here: Node's URL (a WHATWG implementation) is asked for each at test time.
std::vector<Case> cases() {
  std::vector<Case> out;
  const char* absolute[] = {
      "https://example.com",
      "https://example.com/",
      "HTTPS://EXAMPLE.COM/A/B?Q#F",
      "  https://example.com/  ",
      "\x01https://example.com/\x1f",
      "ht\ttp://exa\nmple.com/p\ra",
      "https://example.com:443/",
      "http://example.com:80/",
      "http://example.com:0080/",
      "https://example.com:80/",
      "http://example.com:/",
      "http://example.com:65535/",
      "http://example.com:65536/",
      "http://example.com:8a/",
      "http://:80/",
      "http:///",
      "http://",
      "https://user:pass@example.com/",
      "https://user@example.com/",
      "https://:pass@example.com/",
      "https://@example.com/",
      "https://a@b@example.com/",
      "https://us er:pa:ss@example.com/",
      "https://user@/",
      "https://example.com\\a\\b",
      "https:\\\\example.com\\x",
      "https:example.com/x",
      "https:/example.com/x",
      "https:////example.com/x",
      "http://127.0.0.1:49152/oauth2/callback",
      "http://127.1/",
      "http://127.0.1/",
      "http://0x7f.1/",
      "http://0x7F000001/",
      "http://2130706433/",
      "http://017700000001/",
      "http://0177.0.0.1/",
      "http://127.0.0.1./",
      "http://127.0.0.1../",
      "http://256.0.0.1/",
      "http://1.2.3.4.5/",
      "http://4294967295/",
      "http://4294967296/",
      "http://0x/",
      "http://09/",
      "http://1.2.3.09/",
      "http://foo.09/",
      "http://foo.0x4/",
      "http://1.2.3.4x/",
      "http://[::1]/",
      "http://[::1]:8080/",
      "http://[0:0:0:0:0:0:0:1]/",
      "http://[::ffff:127.0.0.1]/",
      "http://[::127.0.0.1]/",
      "http://[1:2::3:4]/",
      "http://[1:0:0:2:0:0:0:3]/",
      "http://[1:0:0:0:2:0:0:3]/",
      "http://[FEDC:BA98:7654:3210:FEDC:BA98:7654:3210]/",
      "http://[::1.2.3]/",
      "http://[::1.2.3.4.5]/",
      "http://[::01.2.3.4]/",
      "http://[1::2::3]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[::1/",
      "http://[g::1]/",
      "http://[:1]/",
      "http://[1:2:3:4:5:6:1.2.3.4]/",
      "http://[1:2:3:4:5:6:7:1.2.3.4]/",
      "http://localhost/",
      "http://LocalHost:3000/",
      "https://bücher.example/",
      "https://BÜCHER.example/",
      "https://xn--bcher-kva.example/",
      "https://xn--a.example/",
      "https://例え.テスト/",
      "https://faß.de/",
      "https://ｆｕｌｌｗｉｄｔｈ.com/",
      "https://a\xe3\x80\x82" "b.com/",
      "https://%62%C3%BCcher.example/",
      "https://%zz.example/",
      "https://a%20b.com/",
      "https://a b.com/",
      "https://a<b.com/",
      "https://a^b.com/",
      "https://a|b.com/",
      "https://a%b.com/",
      "https://a_b-c.com/",
      "https://-a.com/",
      "https://a..b.com/",
      "https://.com/",
      "https://xn--/",
      "https://\xe2\x80\x8d.com/",
      "https://example.com/a b/c\"d<e>f`g{h}i^j|k",
      "https://example.com/é/ü",
      "https://example.com/%41%zz%",
      "https://example.com/a/./b/../c",
      "https://example.com/a/%2e/b/%2E%2e/c",
      "https://example.com/a/..",
      "https://example.com/a/.",
      "https://example.com/..",
      "https://example.com/../../x",
      "https://example.com/a/.%2E/b",
      "https://example.com/a//b",
      "https://example.com/?",
      "https://example.com/?a b&c\"d'e<f>g#h i",
      "https://example.com/?é",
      "https://example.com/#",
      "https://example.com/#a b\"c<d>e`f#g",
      "https://example.com/?q#f?g#h",
      "https://example.com/path?code=abc&state=x%20y",
      "ftp://example.com/",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "mailto:a@example.com",
      "not a url",
      "",
      "1http://example.com/",
  };
  for (const char* input : absolute) out.push_back({input, ""});
  const char* base = "https://user:pw@example.com:8443/a/b/c?q=1#frag";
  const char* relative[] = {
      "/api/account/me",
      "api/account/me",
      "../x",
      "../../../../x",
      "./",
      ".",
      "..",
      "?z=2",
      "#other",
      "",
      "//other.example/p",
      "\\\\other.example\\p",
      "/\\other.example/p",
      "https:relative/path",
      "https://other.example",
      "http:rel",
      "https:?q",
      "https:#f",
      "https:",
      "/v1/devices?x=1",
      "%2e%2e/y",
  };
  for (const char* input : relative) out.push_back({input, base});
  out.push_back({"/v1/analytics/client-daily", "https://gateway.example/prefix/"});
  out.push_back({"v1/analytics/client-daily", "https://gateway.example/prefix/"});
  out.push_back({"/x", "http://127.0.0.1:49152/"});
  return out;
}

std::string json_string(const std::string& text) {
  std::string out;
  orbel::core::write_json_string(out, text);
  return out;
}

TEST(UrlParser, AgreesWithNodeOnEveryCaseOfTheTable) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing";
  orbel::testing::TempDir dir("orbel-url");
  const auto table = cases();
  std::string json = "[";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i > 0) json += ",";
    json += "[" + json_string(table[i].input) + "," + json_string(table[i].base) + "]";
  }
  json += "]";
  ASSERT_TRUE(orbel::testing::write_file(dir / "cases.json", json));
  const std::string script = R"JS(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(([input, base]) => {
  try {
    const u = base === '' ? new URL(input) : new URL(input, base);
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
    return u.href;
  } catch (e) { return null; }
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)JS";
  ASSERT_TRUE(orbel::testing::write_file(dir / "run.js", script));
  const std::string command =
      "node " + dir / "run.js" + " " + dir / "cases.json" + " " + dir / "out.json";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto parsed = orbel::core::parse_json(orbel::testing::read_file(dir / "out.json"));
  ASSERT_TRUE(parsed.has_value());
  const auto& expected = parsed->as_array();
  ASSERT_EQ(expected.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::optional<Url> base;
    if (!table[i].base.empty()) base = parse_url(table[i].base);
    const auto ours = parse_url(table[i].input, base ? &*base : nullptr);
    const std::string node = expected[i].is_null() ? "(failure)" : expected[i].as_string();
    EXPECT_EQ(ours ? ours->href() : "(failure)", node)
        << "input " << json_string(table[i].input) << " base " << table[i].base;
  }
}

TEST(UrlParser, ExposesTheComponentsTheAccountRulesLookAt) {
  auto url = parse_url("http://u:p@127.1:49152/oauth2/callback?code=a&state=b#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->host_kind, Url::HostKind::Ipv4);
  EXPECT_EQ(url->port, 49152);
  EXPECT_EQ(url->path, "/oauth2/callback");
  EXPECT_EQ(url->query, "code=a&state=b");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_TRUE(orbel::net::url_host_is_loopback_address(*url));

  auto v6 = parse_url("http://[0::1]/");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(orbel::net::url_host_is_loopback_address(*v6));
  auto name = parse_url("http://localhost/");
  ASSERT_TRUE(name);
  EXPECT_FALSE(orbel::net::url_host_is_loopback_address(*name));
  // "?" alone is an empty query, which is not the same as none.
  EXPECT_EQ(parse_url("https://a.example/?")->query, "");
  EXPECT_EQ(parse_url("https://a.example/")->query, std::nullopt);
}

TEST(FormUrlencoded, ParsesAndSerializesAsTheStandardDoes) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(orbel::net::parse_form_urlencoded("a=1&&b=x+y%20z&c&=d&e=%zz&f=%E4%BD%A0"),
            (Pairs{{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"", "d"}, {"e", "%zz"}, {"f", "你"}}));
  EXPECT_EQ(orbel::net::parse_form_urlencoded("k=%FF"), (Pairs{{"k", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(orbel::net::serialize_form_urlencoded(
                {{"grant_type", "authorization_code"}, {"x y", "a+b=c&d~*-._/你"}}),
            "grant_type=authorization_code&x+y=a%2Bb%3Dc%26d%7E*-._%2F%E4%BD%A0");
}

}  // namespace
