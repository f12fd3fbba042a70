/*
 * Checks the pure rules behind DingTalk sign-in: which mode and frontend base are accepted, how
 * the state cookie is found and matched, how the redirect address is corrected, and which pages
 * count as trusted or as the success page. The rules take plain strings plus a DingTalkHosts
 * value, so no server or window is involved. Most tests walk a table of inputs and stream the
 * input into the failure message, which names the broken row. Together the rules follow one
 * sign-in: the arguments first, then the service's answer, then the addresses the login window
 * visits, and last what may be written to the log.
 */
#include "accounts/dingtalk_oauth_rules.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Gives the roles different hosts, so a rule that consults the wrong field fails visibly. The
// account_service_on_loopback_http flag stays at its default here; the loopback test further down
// needs that default to be off.
DingTalkHosts test_hosts() {
  DingTalkHosts hosts;
  hosts.account_base_url = "https://api.prilvo.test";
  hosts.account_host = "api.prilvo.test";
  hosts.auth_host = "auth.maker.test";
  hosts.router_host = "router.maker.test";
  hosts.login_host = "login.dingtalk.com";
  hosts.dingtalk_domain = "dingtalk.com";
  hosts.product_web_host = "orvendale.test";
  hosts.brand_web_host = "prilvo.test";
  return hosts;
}

TEST(DingTalkOAuthRules, ModeIsTrimmedAndLowerCasedWithFullCaseMapping) {
  // The trailing U+3000 is an ideographic space, so trimming has to cover Unicode whitespace and
  // not just ASCII blanks.
  EXPECT_EQ(check_dingtalk_oauth_mode(" Bind\u3000").value(), "bind");
  EXPECT_EQ(check_dingtalk_oauth_mode("LOGIN").value(), "login");
  // U+0130 lower-cases to "i" + U+0307 under full mapping: not "login".
  for (char const* refused : {"logout", "", "log in", "LOG\u0130N", "bind!"}) {
    EXPECT_EQ(check_dingtalk_oauth_mode(refused).error(), "钉钉 OAuth 模式必须为 login 或 bind") << refused;
  }
}

TEST(DingTalkOAuthRules, FrontendBaseMustBeHttpsOnAnAllowedHost) {
  auto const hosts = test_hosts();
  // Success has two layers: the call succeeds, and the value inside may still be nullopt. An
  // absent base and a blank one both mean "none given" and are not errors.
  EXPECT_EQ(check_frontend_base(std::nullopt, hosts).value(), std::nullopt);
  EXPECT_EQ(check_frontend_base(" \t ", hosts).value(), std::nullopt);
  struct {
    char const* input;
    char const* expected;  // the value kept, or the failure
    bool passes;
  } const cases[] = {
      {" https://ORVENDALE.test:8443/app/?x=1 ", "https://ORVENDALE.test:8443/app/?x=1", true},
      {"https://localhost:1420", "https://localhost:1420", true},
      {"https://127.0.0.1/", "https://127.0.0.1/", true},
      {"https://api.prilvo.test", "https://api.prilvo.test", true},
      {"https://auth.maker.test/x", "https://auth.maker.test/x", true},
      {"http://orvendale.test/", "frontendBase 必须是受信任的 HTTPS 地址", false},
      {"https://evil.orvendale.test/", "frontendBase 必须是受信任的 HTTPS 地址", false},
      {"https://dingtalk.com/", "frontendBase 必须是受信任的 HTTPS 地址", false},
      {"not a url", "frontendBase 不是合法 URL", false},
      {"/relative/path", "frontendBase 不是合法 URL", false},
  };
  for (auto const& c : cases) {
    auto result = check_frontend_base(std::string_view(c.input), hosts);
    if (c.passes) {
      // Has to be an ASSERT: the next line dereferences the result, which holds no value after a
      // failure.
      ASSERT_TRUE(result) << c.input << ": " << result.error();
      EXPECT_EQ(*result, c.expected);
    } else {
      EXPECT_EQ(result.error(), c.expected) << c.input;
    }
  }
}

TEST(DingTalkOAuthRules, SetCookieLinesParseLikeRfc6265) {
  // The line is cut at the first semicolon, then at the first equals sign, and both halves are
  // trimmed. "x=a=b; Max-Age=oops" gives x and "a=b", and the malformed attribute does not spoil
  // the cookie. Percent escapes and quotes stay as received. In "novalue; a=b" the equals sign
  // comes after the cut, so there is no pair.
  struct {
    char const* line;
    // nullopt means the line yields no cookie at all, which differs from a cookie whose value is
    // empty, as in "name=".
    std::optional<std::pair<std::string, std::string>> cookie;
  } const cases[] = {
      {"a=b", std::pair{"a", "b"}},
      {" dingtalk_oauth_state = s%20t ; Path=/; HttpOnly", std::pair{"dingtalk_oauth_state", "s%20t"}},
      {"name=", std::pair{"name", ""}},
      {"name=\"quoted\"", std::pair{"name", "\"quoted\""}},
      {"x=a=b; Max-Age=oops", std::pair{"x", "a=b"}},
      {"no-equals-sign", std::nullopt},
      {"=value", std::nullopt},
      {"novalue; a=b", std::nullopt},
  };
  for (auto const& c : cases) {
    auto parsed = parse_set_cookie(c.line);
    // Presence is compared first and stops the test on a difference, so c.cookie is known to hold
    // a pair wherever parsed does.
    ASSERT_EQ(parsed.has_value(), c.cookie.has_value()) << c.line;
    if (parsed) {
      EXPECT_EQ(parsed->name, c.cookie->first) << c.line;
      EXPECT_EQ(parsed->value, c.cookie->second) << c.line;
    }
  }
}

TEST(DingTalkOAuthRules, StateCookieIsTheFirstUsableSetCookieOfThatName) {
  // Header names match in any case. The search passes over the session cookie, the non-ASCII line
  // and the line without an equals sign, then stops at st-1, so st-2 is not reached. The tab after
  // the semicolon does no harm.
  HttpHeaders const headers = {
      {"Content-Type", "application/json"},
      {"Set-Cookie", "session=abc; Path=/"},
      {"set-cookie", "dingtalk_oauth_state=caf\xc3\xa9; Path=/"},  // non-ASCII: skipped whole
      {"Set-Cookie", "dingtalk_oauth_state"},                      // does not parse
      {"SET-COOKIE", "dingtalk_oauth_state=st-1;\tPath=/api/auth/dingtalk; HttpOnly; SameSite=Lax"},
      {"Set-Cookie", "dingtalk_oauth_state=st-2"},
  };
  EXPECT_EQ(find_dingtalk_state_cookie(headers), "st-1");
  // An empty value still counts as found. It is the later comparison with the authorize address
  // that turns it down.
  EXPECT_EQ(find_dingtalk_state_cookie({{"Set-Cookie", "dingtalk_oauth_state=; Path=/"}}), "");
  // Unlike the header name, the cookie name is case-sensitive.
  EXPECT_EQ(find_dingtalk_state_cookie({{"Set-Cookie", "Dingtalk_oauth_state=x"}}), std::nullopt);
  EXPECT_EQ(find_dingtalk_state_cookie({{"Cookie", "dingtalk_oauth_state=x"}}), std::nullopt);
  // The DEL control character disqualifies the line, just as non-ASCII bytes do.
  EXPECT_EQ(find_dingtalk_state_cookie({{"Set-Cookie", "dingtalk_oauth_state=a\x7f"}}), std::nullopt);
}

TEST(DingTalkOAuthRules, OnlyTheFirstStatePairOfTheAuthorizeAddressCounts) {
  constexpr char kMismatch[] = "钉钉 OAuth state 与 Cookie 不一致";
  // The query is form-decoded before comparing, so "s+1%21" equals the cookie's "s 1!". With
  // "state=other&state=s1" the first pair decides and the match in the second is ignored. An empty
  // state fails even when both sides are empty, since two missing values prove nothing. The
  // parameter name is case-sensitive, and an address without a scheme is invalid rather than
  // mismatched.
  struct {
    char const* address;
    char const* state;
    char const* error;  // empty: passes
  } const cases[] = {
      {"https://login.dingtalk.com/oauth2/auth?client_id=c&state=s+1%21", "s 1!", ""},
      {"https://login.dingtalk.com/a?state=other&state=s1", "s1", kMismatch},
      {"https://login.dingtalk.com/a?state=&x=1", "", kMismatch},
      {"https://login.dingtalk.com/a?x=1", "s1", kMismatch},
      {"https://login.dingtalk.com/a?STATE=s1", "s1", kMismatch},
      {"login.dingtalk.com/a?state=s1", "s1", "钉钉授权地址无效"},
  };
  for (auto const& c : cases) {
    auto checked = check_dingtalk_authorize_url(c.address, c.state);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << c.address << ": " << checked.error();
    } else {
      EXPECT_EQ(checked.error(), c.error) << c.address;
    }
  }
}

TEST(DingTalkOAuthRules, RedirectUriOnTheAuthHostMovesToTheAccountService) {
  auto const hosts = test_hosts();
  // A rewrite swaps in the account service's origin and keeps the callback path. It also
  // re-serialises the whole query, which is why "a%20b~" comes back as "a+b%7E", while the
  // fragment stays in place. A redirect_uri that is no URL is left alone and is not an error.
  struct {
    char const* address;
    char const* expected;
    bool rewritten;
  } const cases[] = {
      // Already on the account service, or elsewhere: byte for byte as received.
      {"https://login.dingtalk.com/oauth2/auth?redirect_uri=https%3A%2F%2Fapi.prilvo.test%2Fcb&state=a%20b",
       "https://login.dingtalk.com/oauth2/auth?redirect_uri=https%3A%2F%2Fapi.prilvo.test%2Fcb&state=a%20b", false},
      {"https://login.dingtalk.com/a?x=1", "https://login.dingtalk.com/a?x=1", false},
      {"https://login.dingtalk.com/a?redirect_uri=not%20a%20url", "https://login.dingtalk.com/a?redirect_uri=not%20a%20url",
       false},
      // Only the first redirect_uri decides; then every one is replaced, the rest re-encoded in order.
      {"https://login.dingtalk.com/a?redirect_uri=https%3A%2F%2Fapi.prilvo.test%2Fx&redirect_uri=https://auth.maker.test/y",
       "https://login.dingtalk.com/a?redirect_uri=https%3A%2F%2Fapi.prilvo.test%2Fx&redirect_uri=https://auth.maker.test/y",
       false},
      {"https://login.dingtalk.com/oauth2/auth?client_id=c&redirect_uri=https%3A%2F%2Fauth.maker.test%2Fapi%2Fauth%2F"
       "dingtalk%2Fcallback&state=a%20b~&redirect_uri=x#frag",
       "https://login.dingtalk.com/oauth2/auth?client_id=c&redirect_uri=https%3A%2F%2Fapi.prilvo.test%2Fapi%2Fauth%2F"
       "dingtalk%2Fcallback&state=a+b%7E&redirect_uri=https%3A%2F%2Fapi.prilvo.test%2Fapi%2Fauth%2Fdingtalk%2Fcallback"
       "#frag",
       true},
  };
  for (auto const& c : cases) {
    auto corrected = correct_dingtalk_redirect_uri(c.address, hosts);
    ASSERT_TRUE(corrected) << c.address;
    EXPECT_EQ(corrected->address, c.expected);
    // The flag is checked apart from the address because a moved callback is also logged by the
    // start call.
    EXPECT_EQ(corrected->rewritten, c.rewritten) << c.address;
  }
  // Here the authorize address itself cannot be parsed, which is an error, unlike a bad
  // redirect_uri inside a good address.
  EXPECT_EQ(correct_dingtalk_redirect_uri("::", hosts).error(), "钉钉授权地址无效");
}

TEST(DingTalkOAuthRules, TrustedAddresses) {
  auto const hosts = test_hosts();
  // DingTalk addresses are matched on the suffix with its leading dot: g.alicdn.dingtalk.com
  // passes, while evildingtalk.com and the bare dingtalk.com do not. Case and, over https, the
  // port make no difference. Plain http is refused even for hosts that are otherwise trusted.
  struct {
    char const* address;
    bool trusted;
  } const cases[] = {
      {"about:blank", true},
      {"about:srcdoc", true},
      {"https://api.prilvo.test:8443/api/auth/dingtalk/callback?code=1", true},
      {"https://auth.maker.test/x", true},
      {"https://router.maker.test/", true},
      {"https://login.dingtalk.com/oauth2/auth", true},
      {"https://g.alicdn.dingtalk.com/x", true},
      {"https://oapi.DINGTALK.com/x", true},
      {"https://dingtalk.com/", false},
      {"https://evildingtalk.com/", false},
      {"https://dingtalk.com.evil.test/", false},
      {"http://login.dingtalk.com/", false},
      {"http://api.prilvo.test/", false},
      {"https://example.test/", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"not a url", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(is_trusted_oauth_host(c.address, hosts), c.trusted) << c.address;
  }
}

TEST(DingTalkOAuthRules, TheDevServicesOwnHttpOriginIsTrustedOnlyWhenTheServiceRunsThere) {
  auto hosts = test_hosts();
  hosts.account_base_url = "http://127.0.0.1:17860";
  hosts.account_host = "127.0.0.1";
  // A matching base URL is not enough while the loopback flag is off.
  EXPECT_FALSE(is_trusted_oauth_host("http://127.0.0.1:17860/dev/dingtalk/authorize", hosts));
  hosts.account_service_on_loopback_http = true;
  EXPECT_TRUE(is_trusted_oauth_host("http://127.0.0.1:17860/dev/dingtalk/authorize", hosts));
  EXPECT_FALSE(is_trusted_oauth_host("http://127.0.0.1:9/", hosts));
  // The flag opens plain http for the account service alone; DingTalk hosts still need https.
  EXPECT_FALSE(is_trusted_oauth_host("http://login.dingtalk.com/", hosts));
}

TEST(DingTalkOAuthRules, SuccessPageAndTicket) {
  auto const hosts = test_hosts();
  // Host and exact path decide; scheme, port, query and fragment do not, so http on port 8080
  // counts. The login host is trusted for navigation but is not a success host, which keeps a
  // DingTalk page with the same path from ending the sign-in.
  struct {
    char const* address;
    bool success_page;
  } const pages[] = {
      {"https://auth.maker.test/auth/dingtalk/success?ticket=T", true},
      {"http://router.maker.test:8080/auth/dingtalk/success", true},
      {"https://api.prilvo.test/auth/dingtalk/success#x", true},
      {"https://login.dingtalk.com/auth/dingtalk/success?ticket=T", false},
      {"https://api.prilvo.test/auth/dingtalk/success/", false},
      {"https://api.prilvo.test/auth/dingtalk/Success", false},
      {"https://x.dingtalk.com/auth/dingtalk/success", false},
  };
  for (auto const& c : pages) {
    EXPECT_EQ(is_dingtalk_callback_url(c.address, hosts), c.success_page) << c.address;
  }

  // Reading the ticket does not check the host, so a caller has to test is_dingtalk_callback_url
  // first. The first "ticket" pair is decoded and trimmed: "a+b%2Bc" becomes "a b+c". If that pair
  // is blank, the result is nullopt and a later pair is not tried; %E3%80%80 is an ideographic
  // space and counts as blank.
  struct {
    char const* address;
    std::optional<std::string> ticket;
  } const tickets[] = {
      {"https://a.test/auth/dingtalk/success?ticket=%20T%20", "T"},
      {"https://a.test/auth/dingtalk/success?x=1&ticket=a+b%2Bc&ticket=later", "a b+c"},
      {"https://a.test/auth/dingtalk/success?ticket=&ticket=later", std::nullopt},
      {"https://a.test/auth/dingtalk/success?ticket=%E3%80%80", std::nullopt},
      {"https://a.test/auth/dingtalk/success?Ticket=T", std::nullopt},
      {"https://a.test/auth/dingtalk/success", std::nullopt},
  };
  for (auto const& c : tickets) {
    EXPECT_EQ(read_dingtalk_callback_ticket(c.address), c.ticket) << c.address;
  }
}

TEST(DingTalkOAuthRules, LogLocationsHoldHostAndPathOnly) {
  // The port is dropped too. Leaving out query and fragment keeps the ticket and the state out of
  // the log.
  EXPECT_EQ(dingtalk_log_location("https://evil.test:444/steal?ticket=T&state=S#f"), "evil.test/steal");
  // An about: address has no host, so its path "blank" is all that remains; text that does not
  // parse gives an empty location.
  EXPECT_EQ(dingtalk_log_location("about:blank"), "blank");
  EXPECT_EQ(dingtalk_log_location("nonsense"), "");
}

}  // namespace
}  // namespace orv
