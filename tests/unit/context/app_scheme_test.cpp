/*
 * Sends addresses through serve_app_request() and checks which file answers, with what headers,
 * and how the page's security policy agrees with the nonces written into its body. Small helpers
 * take the policy header apart and undo the nonce substitution, so a served page can be compared
 * byte for byte with its fixture file. Random sources are passed in: a counting one for repeatable
 * nonces, a failing one for the error path, and the system one to see that two loads differ. The
 * last test leaves requests aside and compares the development policy with the normal one.
 */
#include "context/app_scheme.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "build_settings.h"
#include "tests/unit/context/asset_table_fixture.h"

namespace orv {
namespace {

// Gives repeatable bytes whose count runs on from call to call, so that successive nonces differ:
// a first request for 4 bytes gets 1 to 4, the next one 5 to 8. The counter wraps from 255 to 0.
class CountingRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& byte : out) {
      byte = next_++;
    }
    return ok();
  }

 private:
  std::uint8_t next_ = 1;
};

// Fails whenever it is asked for bytes, so a request that succeeds with it cannot have needed
// randomness.
class BrokenRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t>) override { return fail("no entropy"); }
};

// Returns the first header whose name matches exactly, case included. A missing header and an
// empty one both come back as an empty string, which the content type test uses to tell that no
// policy was sent.
std::string header(AppResponse const& response, std::string_view name) {
  for (auto const& [key, value] : response.headers) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

std::string body_text(AppResponse const& response) { return std::string(response.body.begin(), response.body.end()); }

// directive -> its sources, in order.
std::map<std::string, std::vector<std::string>> parse_csp(std::string const& text) {
  std::map<std::string, std::vector<std::string>> policy;
  std::stringstream directives(text);
  std::string directive;
  // Splits at semicolons first and then at white space, so the blank after a semicolon does not
  // become part of the next name.
  while (std::getline(directives, directive, ';')) {
    std::stringstream words(directive);
    std::string name;
    words >> name;
    // Under the CSP standard a browser ignores a second directive of the same name. Here its
    // sources would be merged into the first list, so the repetition has to be reported at this
    // point.
    EXPECT_FALSE(policy.contains(name)) << name;
    auto& sources = policy[name];
    for (std::string word; words >> word;) {
      sources.push_back(word);
    }
  }
  return policy;
}

// Puts the placeholders back where the response has nonces, so that a page compares with its file.
std::string with_placeholders(std::string page, std::vector<std::string> const& nonces, std::string_view placeholder) {
  for (std::string const& nonce : nonces) {
    // Replaces the first occurrence of each nonce. A nonce that the policy names but the page
    // lacks makes find() return npos, and replace() then throws std::out_of_range, which fails the
    // test.
    page.replace(page.find(nonce), nonce.size(), placeholder);
  }
  return page;
}

std::vector<std::string> nonces_of(std::vector<std::string> const& sources) {
  std::vector<std::string> nonces;
  for (std::string const& source : sources) {
    if (source.starts_with("'nonce-")) {
      // The prefix 'nonce- with its opening quote has 7 characters, and the closing quote is the
      // eighth to go. 'nonce-AQID' has 12 characters, so substr(7, 4) leaves AQID.
      nonces.push_back(source.substr(7, source.size() - 8));
    }
  }
  return nonces;
}

TEST(AppScheme, AddressesResolveThroughTheFallbacks) {
  auto files = test::fixture_files();
  struct Case {
    std::string_view address;
    std::string_view served;
  };
  // Query and fragment are dropped and percent escapes decoded before the look-up. A name without
  // a file of its own is then tried with ".html" (settings) and as a directory with an index page
  // (guide), and the main page answers when nothing fits, as for /assets/x.js or the undecodable
  // %FF.
  Case const cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html?thread=x", "/index.html"},
      {"app://localhost/index.html?thread=1700000000000#top", "/index.html"},
      {"app://localhost/", "/index.html"},
      {"app://localhost", "/index.html"},
      {"/assets/x.js", "/index.html"},
      {"/assets/%FF.js", "/index.html"},
      {"settings", "/settings.html"},
      {"settings/", "/settings.html"},
      {"settings.html", "/settings.html"},
      {"settings/index.html", "/settings/index.html"},
      {"guide", "/guide/index.html"},
      {"/assets/Zeta-Zz9_8Yy7.js", "/assets/Zeta-Zz9_8Yy7.js"},
      {"assets/word%20mark-Wm0rdM4k.svg", "/assets/word mark-Wm0rdM4k.svg"},
      {"app://localhost/assets/logo-Lg0_9zQx.png?v=2", "/assets/logo-Lg0_9zQx.png"},
  };
  CountingRandom random;
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    auto response = serve_app_request(fixture_interface_assets(), c.address, random);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    std::string body = body_text(*response);
    // Only the main page gets its placeholders put back. The other pages are compared as served,
    // so their fixture files must not contain a style placeholder.
    if (c.served == "/index.html") {
      // The list is copied out of the temporary map, which is gone at the end of this statement.
      auto style = parse_csp(header(*response, "Content-Security-Policy"))["style-src"];
      body = with_placeholders(body, nonces_of(style), kStyleNoncePlaceholder);
    }
    EXPECT_EQ(body, files.at(std::string(c.served)));
  }
}

TEST(AppScheme, ContentTypeAndSecurityHeadersOnEveryResponse) {
  struct Case {
    std::string_view address;
    std::string_view content_type;
  };
  Case const cases[] = {
      {"index.html", "text/html"},
      {"assets/index-Ab3_-x9Z.js", "text/javascript"},
      {"assets/index-Kp4Lm0Qa.css", "text/css"},
      {"assets/word%20mark-Wm0rdM4k.svg", "image/svg+xml"},
      {"assets/logo-Lg0_9zQx.png", "image/png"},
  };
  CountingRandom random;
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    auto response = serve_app_request(fixture_interface_assets(), c.address, random);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->content_type, c.content_type);
    ASSERT_FALSE(response->headers.empty());
    // Content-Type has to be the first header; the others are looked up by name and may stand
    // anywhere.
    EXPECT_EQ(response->headers.front(), (std::pair<std::string, std::string>("Content-Type", std::string(c.content_type))));
    EXPECT_EQ(header(*response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(*response, "Permissions-Policy"), "camera=(), microphone=(self), geolocation=(), payment=(), usb=()");
    // Only pages carry a policy.
    EXPECT_EQ(header(*response, "Content-Security-Policy").empty(), c.content_type != "text/html");
  }
}

TEST(AppScheme, PagePolicyIsTheConfiguredOnePlusScriptHashesAndTheStyleNonce) {
  CountingRandom random;
  auto response = serve_app_request(fixture_interface_assets(), "index.html", random);
  ASSERT_TRUE(response.has_value());
  auto policy = parse_csp(header(*response, "Content-Security-Policy"));

  // Sources are compared as ordered lists, so 'self' has to come first and the hashes have to
  // follow in the order of the table.
  std::vector<std::string> script_src = {"'self'"};
  for (CspHashEntry const& hash : fixture_interface_assets().csp_hashes("/index.html")) {
    script_src.emplace_back(hash.source);
  }
  // The nonce is taken from the response and built into the expected policy below, so the test
  // does not depend on how random bytes are encoded.
  auto nonces = nonces_of(policy["style-src"]);
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_FALSE(nonces[0].empty());
  std::map<std::string, std::vector<std::string>> const expected = {
      {"base-uri", {"'none'"}},
      {"connect-src", {"ipc:", "http://ipc.localhost", "orvenvideo:"}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "data:"}},
      {"form-action", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
      {"img-src", {"'self'", "data:", "blob:", "https:"}},
      {"media-src", {"'self'", "blob:", "orvenvideo:", "http://orvenvideo.localhost", "http://127.0.0.1:*", "https:"}},
      {"object-src", {"'none'"}},
      {"script-src", script_src},
      {"style-src", {"'self'", "'unsafe-inline'", "'nonce-" + nonces[0] + "'"}},
  };
  EXPECT_EQ(policy, expected);
  std::string body = body_text(*response);
  EXPECT_NE(body.find("<style nonce=\"" + nonces[0] + "\">"), std::string::npos);
  EXPECT_EQ(body.find(kStyleNoncePlaceholder), std::string::npos);
}

TEST(AppScheme, EveryPlaceholderGetsItsOwnFreshNonce) {
  // Two style placeholders and one script placeholder, to show that a nonce is made per occurrence
  // and not per page or per kind.
  std::string page = std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) + "\"></style><style nonce=\"" +
                     std::string(kStyleNoncePlaceholder) + "\"></style><script nonce=\"" +
                     std::string(kScriptNoncePlaceholder) + "\"></script>";
  testing::OwnedAssetTable table({{"/index.html", testing::brotli_compress(page)}, {"/plain.html", testing::brotli_compress("<p>")}});
  CountingRandom random;
  auto response = serve_app_request(table.assets(), "/", random);
  ASSERT_TRUE(response.has_value());
  auto policy = parse_csp(header(*response, "Content-Security-Policy"));
  auto style = nonces_of(policy["style-src"]);
  auto script = nonces_of(policy["script-src"]);
  ASSERT_EQ(style.size(), 2u);
  ASSERT_EQ(script.size(), 1u);
  // A set drops equal strings, so a size of 3 proves that the three nonces differ.
  EXPECT_EQ((std::set<std::string>{style[0], style[1], script[0]}).size(), 3u);
  std::string body = body_text(*response);
  for (std::string const& nonce : {style[0], style[1], script[0]}) {
    EXPECT_NE(body.find("nonce=\"" + nonce + "\""), std::string::npos);
  }

  // Resolves to /plain.html, which has no placeholder. Its policy therefore gains no nonce, and
  // 'unsafe-inline' stays without one beside it.
  auto plain = serve_app_request(table.assets(), "plain", random);
  ASSERT_TRUE(plain.has_value());
  auto plain_policy = parse_csp(header(*plain, "Content-Security-Policy"));
  EXPECT_EQ(plain_policy["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(plain_policy["script-src"], (std::vector<std::string>{"'self'"}));
}

TEST(AppScheme, TwoLoadsFromTheSystemRandomSourceGetDifferentNonces) {
  auto first = serve_app_request(fixture_interface_assets(), "index.html", system_random());
  auto second = serve_app_request(fixture_interface_assets(), "index.html?thread=x", system_random());
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto first_nonces = nonces_of(parse_csp(header(*first, "Content-Security-Policy"))["style-src"]);
  auto second_nonces = nonces_of(parse_csp(header(*second, "Content-Security-Policy"))["style-src"]);
  ASSERT_EQ(first_nonces.size(), 1u);
  ASSERT_EQ(second_nonces.size(), 1u);
  EXPECT_NE(first_nonces[0], second_nonces[0]);
  // At six bits a character, as in base64, 22 characters carry 132 bits, while 21 would carry only
  // 126.
  EXPECT_GE(first_nonces[0].size(), 22u);  // at least 128 bits
}

TEST(AppScheme, FailuresAreReportedNotServed) {
  BrokenRandom broken;
  auto page = serve_app_request(fixture_interface_assets(), "index.html", broken);
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().find("no entropy"), std::string::npos);
  // Assets without a placeholder need no randomness.
  EXPECT_TRUE(serve_app_request(fixture_interface_assets(), "assets/index-Kp4Lm0Qa.css", broken).has_value());

  // Without /index.html the last fallback is missing too, so the request fails. The error names
  // the path after decoding and without its leading slash: %20 has become a space.
  testing::OwnedAssetTable without_page({{"/other.css", testing::brotli_compress("p{}")}});
  CountingRandom random;
  auto missing = serve_app_request(without_page.assets(), "/assets/a%20b.js", random);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "asset not found: assets/a b.js");
}

TEST(SecurityPolicy, DevelopmentPolicyAddsOnlyTheDevelopmentServerAndTheDevServicesMedia) {
  SecuritySettings const& settings = security_settings();
  ASSERT_EQ(settings.csp.size(), 11u);
  // Fatal, because the loop below uses one index for both tables. They must list the same
  // directives in the same order.
  ASSERT_EQ(settings.dev_csp.size(), settings.csp.size());
  int const port = build_settings::kDevServicesPort;
  // Starts with a space because it is appended directly to an existing source list. With a port of
  // 3000 the two additions would use 3004 for http and 3005 for https.
  std::string const dev_media =
      " http://127.0.0.1:" + std::to_string(port + 4) + " https://127.0.0.1:" + std::to_string(port + 5);
  for (std::size_t i = 0; i < settings.csp.size(); ++i) {
    auto const& [directive, sources] = settings.csp[i];
    EXPECT_EQ(settings.dev_csp[i].first, directive);
    if (directive == "connect-src") {
      EXPECT_EQ(settings.dev_csp[i].second, "ipc: http://ipc.localhost orvenvideo: http://localhost:1420 ws://localhost:1420");
    } else if (directive == "img-src" || directive == "media-src") {
      EXPECT_EQ(settings.dev_csp[i].second, sources + dev_media) << directive;
    } else {
      // The remaining directives must be identical in both policies, so a development source added
      // elsewhere fails here.
      EXPECT_EQ(settings.dev_csp[i].second, sources) << directive;
    }
  }
}

}  // namespace
}  // namespace orv
