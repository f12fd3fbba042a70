/*
 * Checks the text rules that decide which URL a community request may go to, without any server.
 * The three tests follow the parts of that URL: the configured base, a single id within the path,
 * and the complete path with its query joined to a base. Each is a table of input and expected
 * outcome, and the id rules return in the path table as refusals of whole paths. The base is read
 * from an override that outlives a test and therefore has to be reset.
 */
#include "account_service/community_address.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Builds inputs that sit exactly on a length limit or one past it; zero times gives an empty
// string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Surrounding whitespace and trailing slashes are removed, then the address is judged each time it
// is asked for.
TEST(CommunityBaseUrl, CheckedOnEveryUse) {
  std::string const invalid(kCommunityBaseUrlInvalidText);
  // Text that does not parse as a URL gets the invalid text; a URL that parses but is not allowed,
  // also because of a query or fragment, gets this one.
  std::string const insecure(kCommunityBaseUrlInsecureText);
  struct Case {
    std::string configured;
    Result<std::string> expected;
  };
  Case const cases[] = {
      {" https://community.example/// \n", "https://community.example"},
      // The text itself, not a re-serialisation of the parsed URL.
      {"HTTPS://Community.Example:443/", "HTTPS://Community.Example:443"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://community.example", fail(insecure)},
      {"http://127.0.0.2", fail(insecure)},
      {"ftp://127.0.0.1", fail(insecure)},
      {"https://community.example/?", fail(insecure)},
      {"https://community.example/?a=1", fail(insecure)},
      {"https://community.example#top", fail(insecure)},
      {"", fail(invalid)},
      {"community.example", fail(invalid)},
      {"https://exa mple.com", fail(invalid)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.configured);
    set_community_base_url_for_testing(c.configured);
    EXPECT_EQ(community_base_url(), c.expected);
  }
  // Drops the override so that later tests in the same process do not inherit the last row.
  set_community_base_url_for_testing(std::nullopt);
}

// The id is percent-decoded first and judged afterwards, so an escape cannot hide a forbidden
// character.
TEST(CommunityId, DecodedStrictlyAndLimited) {
  struct Case {
    std::string piece;
    bool valid;
  };
  // The limit of 128 counts decoded characters: %E4%BD%A0 is nine characters of text and three
  // bytes but one character. %2E decodes to a dot and is refused like one, %2e%2e like two, while
  // three dots are an ordinary id. Slash, backslash and NUL are refused after decoding, and a
  // broken escape is refused instead of being kept as text.
  Case const cases[] = {
      {"42", true},
      {"a+b", true},  // '+' stays '+'
      {"%E4%BD%A0", true},
      {"%2e%2e%2e", true},
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {repeat("%E4%BD%A0", 128), true},  // 128 characters, 384 bytes
      {repeat("%E4%BD%A0", 129), false},
      {"", false},
      {".", false},
      {"..", false},
      {"%2E", false},
      {"%2e%2E", false},
      {"a%2Fb", false},
      {"a%2fb", false},
      {"a%5Cb", false},
      {"a%00", false},
      {"%zz", false},
      {"%4", false},
      {"50%", false},
      {"%FF", false},  // not UTF-8
      {"%C3", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(is_valid_community_id(c.piece), c.valid);
  }
}

TEST(CommunityRequestUrl, AllowedShapesAndQueries) {
  std::string const base = "https://c.example";
  std::string const unsupported(kCommunityPathUnsupportedText);
  std::string const invalid(kCommunityPathInvalidText);
  struct Case {
    std::string path;
    Result<std::string> expected;  // the URL's path and query, or the refusal
  };
  // Only posts takes a query, made of kind with a known value and q with 1 to 40 decoded
  // characters. Names are decoded for matching but sent as written, so k%69nd counts as kind and
  // stays k%69nd. Raw 啊 is escaped on the way out, while escapes already present are not escaped
  // again. A trailing slash is kept after an id and refused after posts. A path without its
  // leading slash is invalid, because gluing it to the base would lengthen the host name.
  Case const cases[] = {
      {"/api/community/overview", "/api/community/overview"},
      {"/api/community/me", "/api/community/me"},
      {"/api/community/posts", "/api/community/posts"},
      {"/api/community/posts?", "/api/community/posts?"},
      {"/api/community/posts?kind=help&q=abc", "/api/community/posts?kind=help&q=abc"},
      {"/api/community/posts?kind=bug&kind=discussion", "/api/community/posts?kind=bug&kind=discussion"},
      {"/api/community/posts?q=a+b", "/api/community/posts?q=a+b"},
      {"/api/community/posts?k%69nd=help", "/api/community/posts?k%69nd=help"},
      {"/api/community/posts?q=" + repeat("啊", 40), "/api/community/posts?q=" + repeat("%E5%95%8A", 40)},
      {"/api/community/posts?q=" + repeat("%E5%95%8A", 40), "/api/community/posts?q=" + repeat("%E5%95%8A", 40)},
      {"/api/community/posts?q=" + repeat("啊", 41), fail(unsupported)},
      {"/api/community/posts?q=" + repeat("a", 41), fail(unsupported)},
      {"/api/community/posts?q=", fail(unsupported)},
      {"/api/community/posts?q", fail(unsupported)},
      {"/api/community/posts?kind=news", fail(unsupported)},
      {"/api/community/posts?kind=Help", fail(unsupported)},
      {"/api/community/posts?page=1", fail(unsupported)},
      {"/api/community/posts?kind=help&", "/api/community/posts?kind=help&"},
      {"/api/community/me?x=1", fail(unsupported)},
      {"/api/community/me?", fail(unsupported)},
      {"/api/community/overview/", fail(unsupported)},
      {"/api//community/overview", fail(unsupported)},
      {"/api/community/posts/", fail(unsupported)},
      {"/api/community/posts/42/", "/api/community/posts/42/"},
      {"/api/community/posts/42?kind=help", fail(unsupported)},
      {"/api/community/posts/42/replies", "/api/community/posts/42/replies"},
      {"/api/community/posts/42/like", "/api/community/posts/42/like"},
      {"/api/community/posts/42/replies/7", "/api/community/posts/42/replies/7"},
      {"/api/community/posts/42/replies/7/like", "/api/community/posts/42/replies/7/like"},
      {"/api/community/posts/42/replies/7/like/x", fail(unsupported)},
      {"/api/community/posts/42/comments", fail(unsupported)},
      {"/api/community/posts/你好", "/api/community/posts/%E4%BD%A0%E5%A5%BD"},
      {"/api/community/posts/a%2Fb", fail(unsupported)},
      {"/api/community/posts/a%5Cb/like", fail(unsupported)},
      {"/api/community/posts/a%00", fail(unsupported)},
      {"/api/community/posts/%zz", fail(unsupported)},
      {"/api/community/posts/" + repeat("x", 128), "/api/community/posts/" + repeat("x", 128)},
      {"/api/community/posts/" + repeat("x", 129), fail(unsupported)},
      // Dot segments are resolved before matching, escaped ones too.
      {"/api/community/posts/42/%2e%2E/../overview", "/api/community/overview"},
      {"/api/community/posts/%2E%2E/42", fail(unsupported)},
      {"/api/community/users", fail(unsupported)},
      {"/api/auth/me", fail(unsupported)},
      {"//evil.example/api/community/overview", fail(unsupported)},
      {"api/community/overview", fail(invalid)},
      {"evil.example/api/community/overview", fail(invalid)},
      {"", fail(invalid)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path);
    auto const url = community_request_url(base, c.path);
    // Accepted rows hold just path and query, so the base is put in front; refused rows are
    // compared as they are.
    if (c.expected) {
      EXPECT_EQ(url, base + *c.expected);
    } else {
      EXPECT_EQ(url, c.expected);
    }
  }
  // Base and path that do not parse together.
  EXPECT_EQ(community_request_url("https://c.example:99999", "/api/community/me").error(), invalid);
}

}  // namespace
}  // namespace orv
