/*
 * Checks the URL parser on hand-picked inputs: kinds of host, ports and origins, empty against
 * absent components, relative references, refusals and very long inputs. Inputs expected to be
 * good go through parsed(), which records a failure and carries on with a placeholder. Tests of
 * refusal and of resolving against a base call Url::parse directly and look at the result.
 */
#include "support/url.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// On failure the test is marked as failed and about:blank is returned, so callers can use the
// result without checking it.
Url parsed(std::string_view input) {
  auto url = Url::parse(input);
  EXPECT_TRUE(url.has_value()) << input << ": " << url.error();
  return url.value_or(*Url::parse("about:blank"));
}

TEST(Url, ReportsHostKindAndSerialisedHost) {
  struct Case {
    std::string_view input;
    HostKind kind;
    std::string_view host;
  };
  Case const cases[] = {
      {"http://Example.COM/", HostKind::Domain, "example.com"},
      {"https://\xE4\xB8\xAD\xE6\x96\x87.com/", HostKind::Domain, "xn--fiq228c.com"},
      {"http://0x7f.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://[0:0::1]:8080/", HostKind::Ipv6, "[::1]"},
      {"sc://Opaque%41/", HostKind::Opaque, "Opaque%41"},
      {"sc://127.1/", HostKind::Opaque, "127.1"},
      {"file:///etc/hosts", HostKind::Empty, ""},
      {"file://localhost/etc/hosts", HostKind::Empty, ""},
      {"sc:///p", HostKind::Empty, ""},
      {"mailto:a@b.example", HostKind::None, ""},
      {"sc:/p", HostKind::None, ""},
  };
  for (auto const& c : cases) {
    Url const url = parsed(c.input);
    EXPECT_EQ(url.host_kind(), c.kind) << c.input;
    EXPECT_EQ(url.host(), c.host) << c.input;
  }
}

TEST(Url, PortsOriginsAndDefaults) {
  struct Case {
    std::string_view input;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> port_or_default;
    std::optional<std::string> origin;
  };
  // port() is empty when the port is the scheme's own default, even if it was written out: 80
  // vanishes under http but stays under https. Port 0 is a real port and must not be taken for
  // none. A non-special scheme may have a port and still has no origin.
  Case const cases[] = {
      {"http://a.example/", std::nullopt, 80, "http://a.example"},
      {"http://a.example:80/", std::nullopt, 80, "http://a.example"},
      {"https://a.example:80/", 80, 80, "https://a.example:80"},
      {"https://user:pw@a.example/x?y#z", std::nullopt, 443, "https://a.example"},
      {"ws://[::1]:9000/", 9000, 9000, "ws://[::1]:9000"},
      {"wss://a.example/", std::nullopt, 443, "wss://a.example"},
      {"http://127.0.0.1:0/", 0, 0, "http://127.0.0.1:0"},
      {"file:///x", std::nullopt, std::nullopt, std::nullopt},
      {"sc://h:7/", 7, 7, std::nullopt},
      {"data:text/plain,x", std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    Url const url = parsed(c.input);
    EXPECT_EQ(url.port(), c.port) << c.input;
    EXPECT_EQ(url.port_or_default(), c.port_or_default) << c.input;
    EXPECT_EQ(url.origin(), c.origin) << c.input;
  }
  EXPECT_EQ(default_port_for_scheme("ftp"), 21);
  EXPECT_EQ(default_port_for_scheme("HTTP"), std::nullopt);  // schemes are compared as parsed: lower case
}

TEST(Url, AbsentAndEmptyQueryAndFragmentDiffer) {
  Url const none = parsed("http://a/");
  EXPECT_FALSE(none.query().has_value());
  EXPECT_FALSE(none.fragment().has_value());
  // Both delimiters are present with nothing after them, so the components are empty strings and
  // href() has to write the delimiters back.
  Url const empty = parsed("http://a/?#");
  EXPECT_EQ(empty.query(), "");
  EXPECT_EQ(empty.fragment(), "");
  EXPECT_NE(none, empty);
  EXPECT_EQ(empty.href(), "http://a/?#");
  Url const full = parsed("http://a/p?x=1#top");
  EXPECT_EQ(full.query(), "x=1");
  EXPECT_EQ(full.fragment(), "top");
}

TEST(Url, UserinfoAndOpaquePaths) {
  // The password stays percent-encoded, and the colon is kept although the user name is empty.
  Url const url = parsed("https://:p%40ss@h.example/");
  EXPECT_EQ(url.username(), "");
  EXPECT_EQ(url.password(), "p%40ss");
  EXPECT_EQ(url.href(), "https://:p%40ss@h.example/");

  Url const mail = parsed("MAILTO:Someone@Example.com");
  EXPECT_EQ(mail.scheme(), "mailto");
  EXPECT_FALSE(mail.is_special());
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_EQ(mail.path(), "Someone@Example.com");
  EXPECT_FALSE(parsed("http://a/b").has_opaque_path());
}

TEST(Url, ResolvesRedirectTargetsAgainstTheRequest) {
  Url const base = parsed("https://user:pw@api.example:8443/v1/items?page=2#top");
  struct Case {
    std::string_view location;
    std::string_view href;
  };
  // A relative path replaces the last segment, items, and the query. A reference starting with //
  // takes only the scheme from the base, so user, password and port 8443 are dropped. The empty
  // reference keeps path and query but loses the fragment.
  Case const cases[] = {
      {"/login", "https://user:pw@api.example:8443/login"},
      {"next?page=3", "https://user:pw@api.example:8443/v1/next?page=3"},
      {"//cdn.example/a", "https://cdn.example/a"},
      {"http://other.example/", "http://other.example/"},
      {"", "https://user:pw@api.example:8443/v1/items?page=2"},
  };
  for (auto const& c : cases) {
    auto const url = Url::parse(c.location, base);
    ASSERT_TRUE(url.has_value()) << c.location;
    EXPECT_EQ(url->href(), c.href) << c.location;
  }
  // Against an opaque-path base only a fragment resolves (Node 20 also accepts "x#y" here, against the standard).
  EXPECT_FALSE(Url::parse("x", parsed("mailto:a@b")).has_value());
  EXPECT_FALSE(Url::parse("x#y", parsed("mailto:a@b")).has_value());
  EXPECT_EQ(Url::parse("#y", parsed("mailto:a@b?s"))->href(), "mailto:a@b?s#y");
}

TEST(Url, RefusesWhatIsNotAUrl) {
  // Several inputs sit just past a limit: 256 in an address part, 65536 as a port. The last one
  // hides an invalid byte behind a soft hyphen, which host mapping removes.
  for (std::string_view const input :
       {"", "relative/path", "http://", "http://exa mple/", "http://[::1/", "http://1.2.3.256/",
        "http://a:65536/", "http://a:8x/", "http://user@/", "http://\xC3\xA9\xFF.example/",
        "http://%ff.example/", "https://xn--a.com/", "http://a\xC2\xAD\xFF/"}) {
    auto const url = Url::parse(input);
    EXPECT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    if (!url) {
      EXPECT_FALSE(url.error().empty());
    }
  }
}

TEST(Url, SurvivesLongAndDeepInputs) {
  std::string deep = "http://a.example/";
  // Each ".." drops the x before it, so ten thousand rounds still leave a single segment.
  for (int i = 0; i < 10000; ++i) deep += "../x/";
  EXPECT_EQ(parsed(deep).path(), "/x/");
  // Far above the 63 bytes DNS allows for a label; the parser does not enforce that limit.
  std::string long_label(5000, 'a');
  EXPECT_EQ(parsed("http://" + long_label + ".example/").host(), long_label + ".example");
  std::string unicode_host;
  for (int i = 0; i < 500; ++i) unicode_host += "\xE4\xB8\xAD.";
  auto const url = Url::parse("http://" + unicode_host + "com/");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_TRUE(url->host().starts_with("xn--fiq.xn--fiq."));
  // U+3300 maps to four katakana: the ASCII form is longer than the UTF-8 input.
  std::string expanding;
  for (int i = 0; i < 40; ++i) expanding += "\xE3\x8C\x80";
  auto const expanded = Url::parse("http://" + expanding + "/");
  ASSERT_TRUE(expanded.has_value()) << expanded.error();
  EXPECT_GT(expanded->host().size(), expanding.size());
  // A host made of digits is read as an IPv4 number, so a value this large has to be refused and
  // must not wrap round.
  EXPECT_EQ(Url::parse("http://" + std::string(100000, '1') + "/").error(), "invalid IPv4 address");
}

}  // namespace
}  // namespace orv
