// The one URL parser: what it yields, which addresses count as trusted, how
// redirects resolve, and the encoders.

#include "core/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo::url {
namespace {

using ::testing::HasSubstr;

TEST(UrlParse, Components) {
  auto u = parse("HTTPS://Piston-Meta.Mojang.com:443/v1/packages/a.json?x=1&y=%20#frag");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "piston-meta.mojang.com");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, "/v1/packages/a.json");
  EXPECT_EQ(u->query, "x=1&y=%20");
  EXPECT_FALSE(u->has_userinfo);
  // What is requested: the same address with scheme and host lower case and
  // no fragment.
  EXPECT_EQ(u->text, "https://piston-meta.mojang.com:443/v1/packages/a.json?x=1&y=%20");

  auto v6 = parse("https://[::1]:8443/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8443);

  auto bare = parse("https://example.com");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->port, 0);
  EXPECT_EQ(bare->path, "");
}

TEST(UrlParse, Refusals) {
  const char* bad[] = {
      "",
      "/relative/path",
      "//host/path",
      "https:///nohost",
      "https://exa mple.com/",
      "https://example.com/a b",
      "https://example.com/\n",
      " https://example.com/",
      "https://example.com:99999/",
      "https://ex%61mple.com/",
      "not a url",
  };
  for (const char* b : bad) EXPECT_FALSE(parse(b).has_value()) << '"' << b << '"';
  EXPECT_FALSE(parse(std::string_view("https://a.com/\0x", 16)).has_value());
}

TEST(UrlParse, AsABrowserEncodesWhatABrowserEncodesAndKeepsTheFragment) {
  struct Case {
    std::string text;
    const char* requested;  // null: refused
    std::optional<std::string> fragment;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a b/c", "https://example.com/a%20b/c", std::nullopt},
      {"https://example.com/p?q=1#f", "https://example.com/p?q=1", "f"},
      {"https://example.com/p#a b#c", "https://example.com/p", "a%20b%23c"},
      {"https://example.com/\"x\"<y>`{z}", "https://example.com/%22x%22%3Cy%3E%60%7Bz%7D", std::nullopt},
      {"https://example.com/caf\xc3\xa9?n=\xc3\xa9'", "https://example.com/caf%C3%A9?n=%C3%A9%27", std::nullopt},
      {"https://example.com/100%/ok%20", "https://example.com/100%25/ok%20", std::nullopt},
      {"  https://example.com/x\t\n ", "https://example.com/x", std::nullopt},
      {"https://example.com\\a\\b?c\\d", "https://example.com/a/b?c%5Cd", std::nullopt},
      {"HTTPS://Example.COM/p", "https://example.com/p", std::nullopt},
      // Scheme and host keep the strict rules.
      {"https://exa mple.com/", nullptr, std::nullopt},
      {"https://ex%61mple.com/", nullptr, std::nullopt},
      {"https://ex\xc3\xa4mple.com/", nullptr, std::nullopt},
      {"example.com/a b", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_as_browser(c.text);
    if (c.requested == nullptr) {
      EXPECT_FALSE(u.has_value());
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(u->text, c.requested);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(text_with_fragment(*u), c.fragment ? std::string(c.requested) + "#" + *c.fragment : c.requested);
  }
  // The strict parser itself still refuses what it refused.
  EXPECT_FALSE(parse("https://example.com/a b").has_value());
}

TEST(UrlTrust, TrustedHostTable) {
  const std::vector<std::string> hosts = {"mojang.com", "libraries.minecraft.net"};
  struct Case {
    std::string url;
    bool trusted;
  };
  const Case cases[] = {
      {"https://mojang.com/x", true},
      {"https://MOJANG.COM/x", true},
      {"https://mojang.com:443/x", true},
      {"https://libraries.minecraft.net/a/b.jar", true},
      {"http://mojang.com/x", false},
      {"https://user@mojang.com/x", false},
      {"https://user:pw@mojang.com/x", false},
      {"https://mojang.com:8443/x", false},
      {"https://evilmojang.com/x", false},
      {"https://sub.mojang.com/x", false},
      {"https://mojang.com.evil.net/x", false},
      {"https://mojang.com./x", false},
      {"https://evil.net/?u=https://mojang.com/", false},
      {"https://evil.net#@mojang.com/", false},
      {"ftp://mojang.com/x", false},
  };
  for (const auto& c : cases) {
    auto u = parse(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().message;
    EXPECT_EQ(is_trusted_https(*u, hosts), c.trusted) << c.url;
    EXPECT_EQ(parse_trusted_https(c.url, hosts).has_value(), c.trusted) << c.url;
  }
  // The error never repeats a password from the address.
  auto pw = parse_trusted_https("https://user:hunter2@mojang.com/x", hosts);
  ASSERT_FALSE(pw.has_value());
  EXPECT_THAT(pw.error().message, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_FALSE(is_trusted_https(*parse("https://mojang.com/"), std::vector<std::string>{}));
  // Upper-case entries in the trusted list still match.
  EXPECT_TRUE(is_trusted_https(*parse("https://mojang.com/"), std::vector<std::string>{"Mojang.com"}));
}

TEST(UrlResolve, RedirectLocations) {
  auto base = *parse("https://api.example.com/v1/items/42?x=1");
  struct Case {
    std::string location;
    std::string expect;
  };
  const Case cases[] = {
      {"https://cdn.example.com/file.jar", "https://cdn.example.com/file.jar"},
      {"/other", "https://api.example.com/other"},
      {"43", "https://api.example.com/v1/items/43"},
      {"../list?page=2", "https://api.example.com/v1/list?page=2"},
      {"//CDN.example.com/z", "https://cdn.example.com/z"},
      {"?y=2", "https://api.example.com/v1/items/42?y=2"},
      {"http://plain.example.com/", "http://plain.example.com/"},
  };
  for (const auto& c : cases) {
    auto r = resolve(base, c.location);
    ASSERT_TRUE(r.has_value()) << c.location << ": " << r.error().message;
    EXPECT_EQ(r->text, c.expect) << c.location;
  }
  EXPECT_FALSE(resolve(base, "").has_value());
  EXPECT_FALSE(resolve(base, "https://a b/").has_value());
  EXPECT_FALSE(resolve(base, "//").has_value());
}

TEST(UrlEncode, PercentFormAndQuery) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=e&f+g%é"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25%C3%A9");
  EXPECT_EQ(percent_decode("a%20b%2fc%C3%A9+"), "a b/cé+");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode(percent_encode(std::string("\0\x01\xff", 3))), std::string("\0\x01\xff", 3));

  Params p = {{"grant_type", "authorization_code"}, {"redirect uri", "http://x/?a=b&c"}, {"empty", ""}};
  EXPECT_EQ(form_encode(p), "grant_type=authorization_code&redirect+uri=http%3A%2F%2Fx%2F%3Fa%3Db%26c&empty=");
  EXPECT_EQ(query_encode(p), "grant_type=authorization_code&redirect%20uri=http%3A%2F%2Fx%2F%3Fa%3Db%26c&empty=");
  EXPECT_EQ(query_encode({}), "");
  EXPECT_EQ(form_encode({{"q", "a+b c"}}), "q=a%2Bb+c");
}

}  // namespace
}  // namespace kelvo::url

namespace kelvo::url {
namespace {

TEST(HttpsBelow, TrustsSubdomainsOfAnyDepthOnly) {
  const std::vector<std::string> domains = {"modrinth.com", "forgecdn.net"};
  struct Case {
    const char* address;
    bool trusted;
  };
  for (const auto& c : std::vector<Case>{{"https://cdn.modrinth.com/a", true},
                                         {"HTTPS://CDN.Modrinth.COM/a", true},
                                         {"https://a.b.forgecdn.net/x", true},
                                         {"https://modrinth.com/a", false},
                                         {"https://evilmodrinth.com/a", false},
                                         {"https://cdn.modrinth.com.evil.test/a", false},
                                         {"http://cdn.modrinth.com/a", false},
                                         {"https://u:p@cdn.modrinth.com/a", false}}) {
    auto u = parse(c.address);
    ASSERT_TRUE(u.has_value()) << c.address;
    EXPECT_EQ(is_https_below(*u, domains), c.trusted) << c.address;
  }
}

}  // namespace
}  // namespace kelvo::url
