/*
 * Drives the models_catalog_fetch command against a scripted HTTP server and checks the reply, the
 * requests sent and the cache file it leaves. Each test scripts catalog and refresh answers, calls
 * fetch, and then compares the answer, the bearer tokens the server saw and the text of
 * models-catalog.json. The AccountServiceCommands object in the fixture holds the server, the app
 * and the temporary folder, so the scripts must be in place before fetch runs. The last test
 * leaves the network out and feeds cache files straight to load_cached_catalog_models.
 */
#include "account_service/models_catalog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "accounts/session_refresh.h"
#include "support/files.h"
#include "tests/unit/account_service/command_fixture.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::AccountServiceCommands;
using testing::login_answer;

Json const kCatalog = Json::parse(R"({"success":true,"data":{"models":[{"modelId":"m-1","isDefault":true}]}})");

struct ModelsCatalogTest : ::testing::Test {
  testing::ScriptedRoute& catalog() { return commands().server().on("GET", "/api/models/catalog"); }
  testing::ScriptedRoute& refresh() { return commands().server().on("POST", "/api/auth/refresh"); }
  std::vector<testing::ReceivedRequest> sent() { return commands().server().requests_to("GET", "/api/models/catalog"); }
  fs::path cache() { return commands().service->temp.path() / "models-catalog.json"; }
  // A failed read becomes nullopt, so a missing file and an unreadable one look the same to a
  // test.
  std::optional<std::string> cached() {
    auto text = read_file_text(cache());
    return text ? std::optional(*text) : std::nullopt;
  }
  Result<Json> fetch(Json args = Json::object()) { return commands().call("models_catalog_fetch", std::move(args)); }

  AccountServiceCommands& commands() { return *holder; }
  // Held in an optional so that a table test can throw the whole service away and build a new one
  // between its cases. References taken through commands() or catalog() dangle after such a
  // rebuild.
  std::optional<AccountServiceCommands> holder{std::in_place};
};

TEST_F(ModelsCatalogTest, A200IsAnsweredAndCachedWithItsTag) {
  // Blanks around a tag are dropped in both directions, while the quotes and the weak mark W/ are
  // part of the tag and stay.
  catalog().reply_json(200, kCatalog).header("ETag", " \"v1\" ");
  auto const answer = fetch({{"ifNoneMatch", "  W/\"v0\"\t"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"status", 200}, {"etag", "\"v1\""}, {"body", kCatalog}}));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].header("If-None-Match"), "W/\"v0\"");
  EXPECT_EQ(sent()[0].header("Authorization"), "Bearer at-alice");
  EXPECT_EQ(cached(), to_compact_json(kCatalog));
  // The default model is read back from the file just written, where modelId "m-1" sits under
  // data.models.
  EXPECT_EQ(load_cached_catalog_models(commands().service->app), "m-1");
}

TEST_F(ModelsCatalogTest, A304KeepsTheCacheAndABlankTagIsNoTag) {
  // The old text differs from anything the server sends, so an overwrite on 304 would show.
  commands().service->temp.write("models-catalog.json", "[\"old\"]");
  catalog().reply(304, "").header("ETag", "\"v1\"");
  EXPECT_EQ(fetch({{"ifNoneMatch", "\"v1\""}}).value(), (Json{{"status", 304}, {"etag", "\"v1\""}, {"body", nullptr}}));
  EXPECT_EQ(cached(), "[\"old\"]");

  // The tag holds bytes outside ASCII and is answered as null instead of failing the fetch. The
  // body is the JSON value null, which is valid and so differs from an empty body, an error in the
  // table below.
  catalog().reply(203, "null").header("ETag", "caf\xC3\xA9");
  EXPECT_EQ(fetch({{"ifNoneMatch", "   "}}).value(), (Json{{"status", 203}, {"etag", nullptr}, {"body", nullptr}}));
  EXPECT_FALSE(sent().back().header("If-None-Match"));
  // A 2xx body is cached whatever JSON value it is.
  EXPECT_EQ(cached(), "null");
}

TEST_F(ModelsCatalogTest, RenewsOnA401Only) {
  // The status is filled in at run time, and fmt checks format strings at compile time, hence the
  // fmt::runtime wrapper at each use.
  std::string const http = "模型目录请求失败（HTTP {}），请稍后重试或重新登录";
  struct Case {
    char const* name;
    // A function taking the test, not a prepared route, because the server it scripts does not
    // exist until the loop has rebuilt the holder.
    std::function<void(ModelsCatalogTest&)> script;
    Result<Json> expected;
    std::vector<std::string> bearers;
  };
  // Scripted answers are used in order: the first case gives 401 to at-alice, renews, and gives
  // 200 to at-alice2. In the second case the 401 repeats, and the bearer list must still end at
  // at-alice2, so a renewed token that is refused is not renewed again.
  Case const cases[] = {
      {"401, renewal, 200",
       [](auto& t) {
         t.catalog().reply(401, "");
         t.refresh().reply_json(200, login_answer("alice2"));
         t.catalog().reply_json(200, kCatalog);
       },
       Json{{"status", 200}, {"etag", nullptr}, {"body", kCatalog}}, {"Bearer at-alice", "Bearer at-alice2"}},
      {"401 twice",
       [](auto& t) {
         t.catalog().reply(401, "").always();
         t.refresh().reply_json(200, login_answer("alice2"));
       },
       fail(fmt::format(fmt::runtime(http), 401)), {"Bearer at-alice", "Bearer at-alice2"}},
      {"401, failed renewal",
       [](auto& t) {
         t.catalog().reply(401, "");
         t.refresh().reply(429, "{}");
       },
       fail(std::string(kRefreshThrottledText)), {"Bearer at-alice"}},
      {"403 is not renewed", [](auto& t) { t.catalog().reply(403, R"({"message":"禁止"})"); },
       fail(fmt::format(fmt::runtime(http), 403)), {"Bearer at-alice"}},
      {"a token code in a 200 body is not a refusal",
       [](auto& t) { t.catalog().reply(200, R"({"code":"invalid_access_token"})"); },
       Json{{"status", 200}, {"etag", nullptr}, {"body", {{"code", "invalid_access_token"}}}}, {"Bearer at-alice"}},
      {"empty 200", [](auto& t) { t.catalog().reply(200, ""); }, fail("模型目录返回了无法识别的数据"), {"Bearer at-alice"}},
      {"unfinished body", [](auto& t) { t.catalog().stream(200, {"{\"models\":["}, {}).drop_after_chunks(); },
       fail("模型目录响应读取失败"), {"Bearer at-alice"}},
      {"no answer", [](auto& t) { t.catalog().drop().always(); }, fail("模型目录网络异常，请稍后重试"), {"Bearer at-alice"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    holder.reset();
    // A new service per case keeps leftover answers, recorded requests, renewed tokens and the
    // cache file of one case out of the next.
    holder.emplace();
    c.script(*this);
    auto const answer = fetch();
    EXPECT_EQ(answer, c.expected) << (answer ? answer->dump() : answer.error());
    std::vector<std::string> bearers;
    for (auto const& request : sent()) bearers.push_back(request.header("Authorization").value_or(""));
    // A dropped connection may be retried by the transport itself: count distinct attempts.
    bearers.erase(std::unique(bearers.begin(), bearers.end()), bearers.end());
    // Equal neighbours were merged, so this compares the order of tokens used, not the number of
    // requests.
    EXPECT_EQ(bearers, c.bearers);
    // A failed fetch must leave no cache file; the folder is new, so none can be there from
    // before.
    if (!c.expected) {
      EXPECT_FALSE(cached());
    }
  }
}

TEST_F(ModelsCatalogTest, WithoutATokenTheRenewalComesFirst) {
  // Removes just the access token; the renewal can still be made from what log-in left behind.
  ASSERT_TRUE(clear_session_access_token(commands().service->app.session()));
  refresh().reply_json(200, login_answer("alice2"));
  catalog().reply_json(200, kCatalog);
  ASSERT_TRUE(fetch());
  EXPECT_EQ(sent().at(0).header("Authorization"), "Bearer at-alice2");
  // With no access token to name, the renewal body leaves the member out altogether.
  EXPECT_FALSE(commands().server().requests_to("POST", "/api/auth/refresh").at(0).json().value().contains("accessToken"));
}

// Every rename fails, so the staged write cannot replace the cache.
struct RefusedRenames : FileOperations {
  // The hook is a plain global pointer to this object, so it has to be reset before the object
  // goes away. As a local of the test body, it is destroyed before the fixture is torn down.
  RefusedRenames() { set_file_operations_for_testing(this); }
  ~RefusedRenames() override { set_file_operations_for_testing(nullptr); }
  Status rename(fs::path const&, fs::path const&) override { return fail("Read-only file system (os error 30)"); }
};

TEST_F(ModelsCatalogTest, ACacheThatCannotBeWrittenChangesNothingInTheReply) {
  commands().service->temp.write("models-catalog.json", "{}");
  catalog().reply_json(200, kCatalog);
  // From here to the end of the test every rename through the hook fails, so the seeded "{}" must
  // survive both writes.
  RefusedRenames refused;
  EXPECT_EQ(fetch().value(), (Json{{"status", 200}, {"etag", nullptr}, {"body", kCatalog}}));
  EXPECT_EQ(cached(), "{}");
  // Called directly, the save does report its failure; the fetch above hid the same failure from
  // its caller.
  EXPECT_FALSE(save_models_catalog(commands().service->app, kCatalog));
}

TEST_F(ModelsCatalogTest, TagsThatCannotBeSentSendNothing) {
  // A number is refused while the arguments are read, with the dispatcher-style message naming
  // argument and command.
  auto const answer = fetch({{"ifNoneMatch", 5}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("invalid args `ifNoneMatch` for command `models_catalog_fetch`")) << answer.error();
  // No valid header value: the request cannot be built.
  EXPECT_EQ(fetch({{"ifNoneMatch", "\"v1\"\r\nX-Injected: 1"}}).error(), "模型目录网络异常，请稍后重试");
  // Covers both calls: neither the wrong type nor the value with a line break reached the server.
  EXPECT_TRUE(sent().empty());
}

TEST_F(ModelsCatalogTest, TheCachedDefaultModel) {
  struct Case {
    char const* cache;  // nullptr: no file
    std::optional<std::string> expected;
  };
  // A models array at the top wins even when empty, so "h" under data is not found; when models is
  // an object, the search moves on and finds "g". In an entry, modelId goes before id: "c" beats
  // "x", and a modelId of 7 discards the entry instead of falling back to "x". The string "true"
  // does not mark a default, so "e" is found after "d" is passed over. The id "auto" counts as no
  // default, and " b " keeps its blanks.
  Case const cases[] = {
      {nullptr, std::nullopt},
      {"{not json", std::nullopt},
      {R"({"models":[{"id":"a","isDefault":false},{"id":"b","isDefault":true}]})", "b"},
      {R"({"data":{"models":[{"id":"a","isDefault":false},{"id":" b ","isDefault":true}]}})", " b "},
      {R"({"data":{"models":[{"id":"auto","isDefault":true}]}})", std::nullopt},
      {R"({"data":[{"modelId":"c","id":"x","isDefault":true}]})", "c"},
      {R"([{"modelId":7,"id":"x","isDefault":true},{"id":"d","isDefault":"true"},{"id":"e","isDefault":true}])", "e"},
      {R"({"models":{"id":"f","isDefault":true},"data":{"models":[{"id":"g","isDefault":true}]}})", "g"},
      {R"({"models":[],"data":[{"id":"h","isDefault":true}]})", std::nullopt},
      {R"({"data":{"id":"i","isDefault":true}})", std::nullopt},
      {R"("text")", std::nullopt},
      {R"([1,null,{"isDefault":true},{"id":"j","isDefault":true}])", "j"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.cache ? c.cache : "no file");
    // Removing a file that is not there is no error, so the first round passes; later it keeps one
    // case's file from serving the next.
    fs::remove(cache());
    if (c.cache) commands().service->temp.write("models-catalog.json", c.cache);
    EXPECT_EQ(load_cached_catalog_models(commands().service->app), c.expected);
  }
}

}  // namespace
}  // namespace orv
