/*
 * Calls the public skill listing command against a scripted server and checks both sides of the
 * exchange: the query and headers that go out, and the value or message that comes back. Answers
 * are scripted before the command is called; those marked always() serve repeated calls, while the
 * viewer test relies on the order of two answers on one route. One test installs a package first,
 * because the listing adds the state of the installed copy to its entries.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/unit/skills/skill_market_test_support.h"

namespace orv {
namespace {

using testing::login_answer;
using testing::SkillMarketCommands;

constexpr char kPath[] = "/api/public-skills";
Json const kPage = {{"success", true}, {"data", {{"items", Json::array()}, {"total", 0}}}};

// Page 0 and limit 0 become 1, limit 250 becomes 100, and a null or empty search is still sent as
// an empty pair. Search text is not trimmed: its outer spaces arrive as plus signs.
TEST(MarketplaceCatalog, SendsAllThreeQueryPairsNormalisedAndNoCredentialUnlessAsked) {
  struct Case {
    Json args;
    char const* query;  // raw, as received
  };
  std::vector<Case> const cases = {
      {{{"page", 0}, {"limit", 0}}, "page=1&limit=1&search="},
      {{{"page", 7}, {"limit", 100}, {"search", nullptr}}, "page=7&limit=100&search="},
      {{{"page", 1}, {"limit", 250}, {"search", ""}, {"viewer", false}}, "page=1&limit=100&search="},
      {{{"page", 2}, {"limit", 20}, {"search", " 表格 工具 "}, {"viewer", nullptr}},
       "page=2&limit=20&search=+%E8%A1%A8%E6%A0%BC+%E5%B7%A5%E5%85%B7+"},
  };
  SkillMarketCommands commands;
  commands.server().on("GET", kPath).reply_json(200, kPage).always();
  for (auto const& c : cases) {
    // Drops the previous case's request, so that the count of one below covers this call alone.
    commands.server().clear_requests();
    auto answer = commands.call("skill_market_public_list", c.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, kPage);
    auto const requests = commands.server().requests_to("GET", kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, c.query);
    // An absent, false or null viewer all mean that no credential is sent.
    EXPECT_FALSE(requests[0].header("Authorization")) << c.args.dump();
  }
}

// The first request carries the stored token and meets a 401, the refresh answer supplies the next
// token, and the listing is asked again with the same query. The caller sees the page and nothing
// of the 401.
TEST(MarketplaceCatalog, TheViewerAsksWithTheBearerTokenAndRenewsItOnce) {
  SkillMarketCommands commands;
  commands.server().on("GET", kPath).reply(401, "{}");
  commands.server().on("POST", "/api/auth/refresh").reply_json(200, login_answer("alice2"));
  commands.server().on("GET", kPath).reply_json(200, kPage);
  auto answer = commands.call("skill_market_public_list", {{"page", 1}, {"limit", 10}, {"viewer", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kPage);
  auto const requests = commands.server().requests_to("GET", kPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer at-alice");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer at-alice2");
  EXPECT_EQ(requests[1].query, "page=1&limit=10&search=");
}

TEST(MarketplaceCatalog, JudgesTheAnswerOnBothRoads) {
  struct Case {
    char const* name;
    int status;
    std::string body;
    char const* content_type;
    Result<Json> expected;
  };
  std::vector<Case> const cases = {
      {"no success member", 200, R"({"items":[1]})", "application/json", Json{{"items", {1}}}},
      {"nested success false", 200, R"({"data":{"success":false,"message":" 目录维护中 "}})", "application/json",
       fail("目录维护中")},
      // The shared envelope reader lets the first key found decide: a blank message is not passed over.
      {"blank message, numeric error", 200, R"({"success":false,"message":"  ","error":42})", "application/json",
       fail("公开 Skill 目录失败（HTTP 200）")},
      {"numeric error", 200, R"({"success":false,"error":42})", "application/json", fail("42")},
      {"404 page", 404, "<html>not found</html>", "text/html",
       fail("公开 Skill 目录服务暂时返回了无法识别的数据，请稍后重试")},
      {"502 without a message", 502, "{}", "application/json", fail("公开 Skill 目录失败（HTTP 502）")},
  };
  // Runs the table without and with the viewer flag, since both must judge an answer alike. Each
  // road gets a fresh fixture, so neither inherits state from the other.
  for (bool viewer : {false, true}) {
    SkillMarketCommands commands;
    for (auto const& c : cases) {
      commands.server().on("GET", kPath).reply(c.status, c.body, c.content_type);
      auto answer = commands.call("skill_market_public_list", {{"page", 1}, {"limit", 10}, {"viewer", viewer}});
      EXPECT_EQ(answer, c.expected) << c.name << (viewer ? " (viewer)" : "");
    }
  }
}

// Right after an install the entry reads as installed and current, so the card offers no update; a new
// version of the entry (another digest) or a damaged folder is not current.
TEST(MarketplaceCatalog, EntriesSayWhetherTheInstalledCopyIsTheirs) {
  SkillMarketCommands commands;
  auto const v1 = commands.package("demo");
  commands.server().on("GET", "/api/public-skills/m1/download").reply(200, testing::archive_text(v1), "application/gzip");
  auto installed = commands.call("install_marketplace_skill", {{"id", "m1"}, {"name", "demo"}, {"sha256", v1.sha256}});
  ASSERT_TRUE(installed) << installed.error();
  std::filesystem::create_directories(commands.skills() / "orvendale-market-m3");  // a marker-less leftover

  std::string const other(64, 'a');
  // In order: the installed digest, another digest for the same id, an id never installed, a
  // folder without a marker, an id with a path in it, and an id that is not a string. The fifth
  // carries the matching digest and still reads as not installed, so the digest alone decides
  // nothing.
  Json items = Json::array({
      {{"id", "m1"}, {"sha256", v1.sha256}},
      {{"id", "m1"}, {"sha256", other}},
      {{"id", "m2"}, {"sha256", other}},
      {{"id", "m3"}, {"sha256", other}},
      {{"id", "../m1"}, {"sha256", v1.sha256}},
      {{"id", 7}},
  });
  commands.server().on("GET", kPath).reply_json(200, {{"success", true}, {"data", {{"items", items}, {"total", 6}}}}).always();
  auto listed = [&]() -> Json {
    auto answer = commands.call("skill_market_public_list", {{"page", 1}, {"limit", 20}});
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and cannot be used in
    // a lambda that returns Json. A failed call yields null, whose size of 0 then stops the test
    // at the size check.
    EXPECT_TRUE(answer) << answer.error();
    return answer ? (*answer)["data"]["items"] : Json();
  };
  struct Expected {
    Json sha256;
    bool current;
  };
  std::vector<Expected> const expected = {
      {v1.sha256, true}, {v1.sha256, false}, {nullptr, false}, {nullptr, false}, {nullptr, false}, {nullptr, false},
  };
  Json page = listed();
  ASSERT_EQ(page.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(page[i]["installedSha256"], expected[i].sha256) << i;
    EXPECT_EQ(page[i]["installedCurrent"], expected[i].current) << i;
  }

  // The marker over a folder whose manifest is gone: an install would fetch again, so it is not current.
  std::filesystem::remove(commands.skills() / "orvendale-market-m1/SKILL.md");
  EXPECT_EQ(listed()[0]["installedCurrent"], false);
}

// A dropped connection has no status to report, so the message speaks of the network and gives no
// HTTP code.
TEST(MarketplaceCatalog, NoAnswerIsTheNetworkText) {
  SkillMarketCommands commands;
  commands.server().on("GET", kPath).drop();
  auto answer = commands.call("skill_market_public_list", {{"page", 1}, {"limit", 10}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "公开 Skill 目录网络异常，请稍后重试");
}

}  // namespace
}  // namespace orv
