/*
 * Replays a JSON corpus of URLs, with the results Node gave for them, against Url::parse. Each
 * entry is parsed alone or against its base, then either has to be refused or has to match in its
 * serialised form and its components. Entries that differ on purpose are listed in kSkipped and
 * left out, and a final count makes sure that nothing else was passed over.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/url.h"
#include "tests/support/test_paths.h"

namespace orv {
namespace {

// Inputs the corpus holds on purpose whose expected result lies outside what this parser implements.
std::map<std::string, std::string> const kSkipped = {
    {"http://\u0661.example/",
     "a label made of one Arabic-Indic digit: ICU's UTS #46 CheckBidi refuses it (RFC 5893 rule 1), Node's "
     "own "
     "IDNA code lets it through"},
};

// If the file cannot be opened the text stays empty and the JSON parser throws, so a missing
// corpus fails the test.
nlohmann::json load_corpus() {
  std::ifstream file(orv::testing::fixtures_dir() / "url_corpus.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

std::string with_prefix(char prefix, std::optional<std::string> const& component) {
  // Node's search and hash are empty for an absent and for an empty component alike.
  if (!component || component->empty()) return {};
  return prefix + *component;
}

TEST(UrlCorpus, MatchesNodeOnEveryEntry) {
  auto const corpus = load_corpus();
  ASSERT_GT(corpus["entries"].size(), 100u);
  int compared = 0;
  for (auto const& entry : corpus["entries"]) {
    std::string const input = entry["input"];
    std::string const label = entry.contains("base")
                                  ? "<" + input + "> against <" + std::string(entry["base"]) + ">"
                                  : "<" + input + ">";
    SCOPED_TRACE(label);
    if (kSkipped.contains(input)) continue;
    // Only a starting value; both branches below replace it.
    Result<Url> url = fail("no base");
    if (entry.contains("base")) {
      auto const base = Url::parse(std::string(entry["base"]));
      ASSERT_TRUE(base.has_value()) << base.error();
      url = Url::parse(input, *base);
    } else {
      url = Url::parse(input);
    }
    ++compared;
    if (entry.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    // Recorded without stopping, so one refused entry does not hide the results of the rest.
    if (!url) {
      ADD_FAILURE() << "refused: " << url.error();
      continue;
    }
    EXPECT_EQ(url->href(), entry["href"]);
    // scheme() has no colon while Node's protocol does: "http" against "http:".
    EXPECT_EQ(url->scheme() + ":", entry["protocol"]);
    EXPECT_EQ(url->username(), entry["username"]);
    EXPECT_EQ(url->password(), entry["password"]);
    EXPECT_EQ(url->host(), entry["hostname"]);
    EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", entry["port"]);
    EXPECT_EQ(url->path(), entry["pathname"]);
    EXPECT_EQ(with_prefix('?', url->query()), entry["search"]);
    EXPECT_EQ(with_prefix('#', url->fragment()), entry["hash"]);
    if (url->scheme() != "blob") {
      EXPECT_EQ(url->origin().value_or("null"), entry["origin"]);
    }
  }
  // The sum also breaks when a skipped input has left the corpus or occurs in it twice, so the
  // skip list cannot go stale unnoticed.
  EXPECT_EQ(compared + static_cast<int>(kSkipped.size()), static_cast<int>(corpus["entries"].size()));
}

}  // namespace
}  // namespace orv
