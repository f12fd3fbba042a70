/*
 * Runs the billing commands through the dispatcher against a scripted loopback server and checks
 * two things: the Result that comes back and the requests the server recorded. A table of
 * endpoints is crossed with a table of answer kinds, so token renewal, envelope handling and error
 * texts are checked for each command. Later tests cover page clamping, refused arguments, the
 * range syntax, a missing login, parallel claims and a job that throws. Replies have to be
 * scripted before the call that consumes them, and recorded requests pile up until cleared, so a
 * test either builds a new fixture per case, clears the record or counts the total.
 */
#include "account_service/billing_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "tests/unit/account_service/command_fixture.h"

namespace orv {
namespace {

using testing::AccountServiceCommands;
using testing::login_answer;

// One row ties a command to the single request it must produce; the args are chosen so that the
// command accepts them.
struct Endpoint {
  char const* command;
  Json args;
  char const* method;
  char const* path;
  // Compared before any decoding, so the order of parameters and their escaping matter too; empty
  // when the command sends no query.
  char const* query;  // as received, raw
  // Opens the error texts the client words itself: a 403 on billing_points must read 积分查询失败（HTTP
  // 403）.
  char const* label;
};

// Rows with empty args pin the defaults: page 1, page size 20, range 30d. The two check-in rows
// share one path and differ in method, so a route is identified by both.
std::vector<Endpoint> const kEndpoints = {
    {"billing_records", Json::object(), "GET", "/api/user/usage/records", "page=1&pageSize=20", "用量流水"},
    {"billing_summary", Json::object(), "GET", "/api/user/usage/summary", "range=30d", "用量汇总"},
    {"billing_sync", {{"deviceId", "device-1"}, {"records", {{{"id", "r1"}}}}}, "POST", "/api/user/usage/sync", "",
     "Token 用量同步"},
    {"billing_pricing", Json::object(), "GET", "/api/models/pricing", "", "模型价格"},
    {"billing_check_in_claim", Json::object(), "POST", "/api/user/check-in", "", "签到领取"},
    {"billing_check_in_status", Json::object(), "GET", "/api/user/check-in", "", "签到状态"},
    {"billing_points_ledger", Json::object(), "GET", "/api/user/points/ledger", "page=1&pageSize=20", "积分流水"},
    {"billing_points", Json::object(), "GET", "/api/user/points", "", "积分查询"},
};

// The member "extra" lies outside "data"; it survives only if a command hands back the whole
// envelope instead of unwrapping or rebuilding it.
Json const kEnvelope = {{"success", true}, {"data", {{"points", 5}, {"items", Json::array()}}}, {"extra", "kept"}};

TEST(BillingCommands, EveryEndpointAgainstEveryKindOfAnswer) {
  struct Answer {
    char const* name;
    // Gets the route of the command under test and the token renewal route; replies queued on a
    // route are used up in the order written.
    std::function<void(testing::ScriptedRoute&, testing::ScriptedRoute& refresh)> script;
    std::function<Result<Json>(std::string const& label)> expected;
    // Authorization values in order of arrival. The length counts too: one entry means the command
    // did not send again.
    std::vector<std::string> bearers;
  };
  std::vector<Answer> const answers = {
      {"200: the whole envelope", [](auto& route, auto&) { route.reply_json(200, kEnvelope); },
       [](auto&) -> Result<Json> { return kEnvelope; }, {"Bearer at-alice"}},
      {"200 without success member", [](auto& route, auto&) { route.reply(200, R"({"points":7})"); },
       [](auto&) -> Result<Json> { return Json{{"points", 7}}; }, {"Bearer at-alice"}},
      {"success false", [](auto& route, auto&) { route.reply(200, R"({"success":false,"error":" 余额不足 "})"); },
       [](auto&) -> Result<Json> { return fail("余额不足"); }, {"Bearer at-alice"}},
      {"401, renewal, 200",
       [](auto& route, auto& refresh) {
         // The first reply refuses at-alice, the renewal yields at-alice2, and the second reply on
         // the same route answers the resend.
         route.reply(401, "{}");
         refresh.reply_json(200, login_answer("alice2"));
         route.reply_json(200, kEnvelope);
       },
       [](auto&) -> Result<Json> { return kEnvelope; }, {"Bearer at-alice", "Bearer at-alice2"}},
      {"403", [](auto& route, auto&) { route.reply(403, "{}"); },
       [](auto& label) -> Result<Json> { return fail(label + "失败（HTTP 403）"); }, {"Bearer at-alice"}},
      {"HTML 502", [](auto& route, auto&) { route.reply(502, "<html>Bad Gateway</html>", "text/html"); },
       [](auto& label) -> Result<Json> { return fail(label + "服务暂时返回了无法识别的数据，请稍后重试"); },
       {"Bearer at-alice"}},
      {"204", [](auto& route, auto&) { route.reply(204, ""); },
       [](auto& label) -> Result<Json> { return fail(label + "服务暂时返回了无法识别的数据，请稍后重试"); },
       {"Bearer at-alice"}},
  };
  for (auto const& endpoint : kEndpoints) {
    for (auto const& answer : answers) {
      SCOPED_TRACE(fmt::format("{} / {}", endpoint.command, answer.name));
      // A new fixture for each pair: a renewal leaves at-alice2 in the session, and the next row
      // expects to start with at-alice.
      AccountServiceCommands commands;
      // Both routes are scripted before the call, since the command may reach them as soon as it
      // is dispatched.
      answer.script(commands.server().on(endpoint.method, endpoint.path), commands.server().on("POST", "/api/auth/refresh"));
      EXPECT_EQ(commands.call(endpoint.command, endpoint.args), answer.expected(endpoint.label));
      auto const sent = commands.server().requests_to(endpoint.method, endpoint.path);
      std::vector<std::string> bearers;
      for (auto const& request : sent) {
        // A missing header becomes an empty string, so it shows up as a mismatch in the list below
        // instead of an exception.
        bearers.push_back(request.header("Authorization").value_or(""));
        // Checked for each request received, so the resend after a renewal must repeat the query
        // unchanged.
        EXPECT_EQ(request.query, endpoint.query);
      }
      EXPECT_EQ(bearers, answer.bearers);
    }
  }
}

// Pins the body of the sync request: nothing is added or dropped, and neither an empty deviceId
// nor records that are bare numbers are refused.
TEST(BillingCommands, SyncSendsTheRecordsAsGiven) {
  AccountServiceCommands commands;
  commands.server().on("POST", "/api/user/usage/sync").reply_json(200, kEnvelope).always();
  Json records = Json::array();
  // 200 records is the largest batch accepted; the refusal test below uses 201.
  for (int i = 0; i < 200; ++i) records.push_back(i);
  ASSERT_TRUE(commands.call("billing_sync", {{"deviceId", ""}, {"records", records}}));
  ASSERT_TRUE(commands.call("billing_sync", {{"records", {{{"model", "m"}, {"inputTokens", 3}}}}, {"deviceId", "d"}}));

  auto const sent = commands.server().requests_to("POST", "/api/user/usage/sync");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].json().value(), (Json{{"deviceId", ""}, {"records", records}}));
  // Compared as text: the arguments came with records first and model before inputTokens, yet the
  // body has its keys in alphabetical order and no spaces.
  EXPECT_EQ(sent[1].body, R"({"deviceId":"d","records":[{"inputTokens":3,"model":"m"}]})");
}

// Out-of-range page values that still fit the argument type are pulled to the nearest limit and
// sent; values that do not fit are refused, as the next test shows.
TEST(BillingCommands, PagesAreClampedNotRefused) {
  struct Case {
    Json args;
    char const* query;
  };
  // Null counts as absent and gives the default, while 0 is a real value and becomes 1. Page size
  // stops at 100, so 150 and 500 both send 100. Page has no such cap: 4294967295, the largest
  // unsigned 32-bit number, goes out as it is.
  Case const cases[] = {
      {Json::object(), "page=1&pageSize=20"},
      {{{"page", nullptr}, {"pageSize", nullptr}}, "page=1&pageSize=20"},
      {{{"page", 0}, {"pageSize", 0}}, "page=1&pageSize=1"},
      {{{"page", 3}, {"pageSize", 99}}, "page=3&pageSize=99"},
      {{{"pageSize", 100}}, "page=1&pageSize=100"},
      {{{"pageSize", 150}}, "page=1&pageSize=100"},
      {{{"page", 4294967295u}, {"pageSize", 500}}, "page=4294967295&pageSize=100"},
  };
  for (char const* command : {"billing_records", "billing_points_ledger"}) {
    AccountServiceCommands commands;
    // Wrapped in std::string because comparing two char pointers would compare addresses, not
    // text.
    auto const path = std::string(command) == "billing_records" ? "/api/user/usage/records" : "/api/user/points/ledger";
    commands.server().on("GET", path).reply_json(200, kEnvelope).always();
    for (auto const& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", command, c.args.dump()));
      // The server is shared by all cases of one command, so without this the count of one below
      // would fail from the second case on.
      commands.server().clear_requests();
      auto const answer = commands.call(command, c.args);
      ASSERT_TRUE(answer) << answer.error();
      auto const sent = commands.server().requests_to("GET", path);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].query, c.query);
    }
  }
}

TEST(BillingCommands, ArgumentsThatAreRefusedSendNothing) {
  AccountServiceCommands commands;
  // Any request would be answered with success, so a command that sent one by mistake would fail
  // the refusal check as well as the final count.
  commands.server().fallback().status(200).json(kEnvelope).always();
  struct Case {
    char const* command;
    Json args;
    std::string error;  // the whole text, or the start of the framework's argument error
  };
  // Two layers refuse. Wrong types, missing members and numbers beyond 32 bits (4294967296 is one
  // too many) fail while arguments are read, deviceId before records. A records value that is
  // present but null, an object, a string or a number gets through to the command's own format
  // check, and an array then to its check for 1 to 200 entries.
  std::vector<Case> const cases = {
      {"billing_records", {{"page", -1}}, "invalid args `page` for command `billing_records`"},
      {"billing_points_ledger", {{"page", 1.5}}, "invalid args `page` for command `billing_points_ledger`"},
      {"billing_records", {{"pageSize", "2"}}, "invalid args `pageSize` for command `billing_records`"},
      {"billing_records", {{"page", 4294967296}}, "invalid args `page` for command `billing_records`"},
      {"billing_summary", {{"range", 7}}, "invalid args `range` for command `billing_summary`"},
      {"billing_sync", {{"records", Json::array({1})}}, "invalid args `deviceId` for command `billing_sync`"},
      {"billing_sync", {{"deviceId", 1}, {"records", nullptr}}, "invalid args `deviceId` for command `billing_sync`"},
      {"billing_sync", {{"deviceId", "d"}}, "invalid args `records` for command `billing_sync`"},
      {"billing_sync", {{"deviceId", "d"}, {"records", nullptr}}, "用量记录格式无效"},
      {"billing_sync", {{"deviceId", "d"}, {"records", Json::object()}}, "用量记录格式无效"},
      {"billing_sync", {{"deviceId", "d"}, {"records", "[1]"}}, "用量记录格式无效"},
      {"billing_sync", {{"deviceId", "d"}, {"records", 3}}, "用量记录格式无效"},
      {"billing_sync", {{"deviceId", "d"}, {"records", Json::array()}}, "单批用量记录必须为 1～200 条"},
      {"billing_sync", {{"deviceId", "d"}, {"records", Json(std::vector<int>(201, 1))}}, "单批用量记录必须为 1～200 条"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.args.dump()));
    auto const answer = commands.call(c.command, c.args);
    ASSERT_FALSE(answer);
    // Only the start is compared, because the argument error may go on after the command name.
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
  }
  // One check covers the whole table, since the record is never cleared in between.
  EXPECT_TRUE(commands.server().requests().empty());
}

// Checks the range parser directly, then through the command to see what reaches the URL.
TEST(BillingCommands, UsageRanges) {
  // The text comes back as given, sign and leading zeros included; 030d is not rewritten to 30d.
  for (auto const* accepted : {"1d", "365d", "+7d", "030d", "007d"}) {
    EXPECT_EQ(check_usage_range(std::string(accepted)), std::string(accepted));
  }
  EXPECT_EQ(check_usage_range(std::nullopt), "30d");
  // The large numbers probe overflow: 65537 cut to 16 bits would be 1 and look valid, and the
  // 20-digit number does not fit in 64 bits either.
  for (auto const* refused : {"0d", "366d", "30", "30D", "d", "+d", "-5d", "30 d", " 30d", "1.5d", "65537d", "70000d",
                              "99999999999999999999d", "", "++7d", "+-7d", "7dd", "0x7d"}) {
    EXPECT_EQ(check_usage_range(std::string(refused)).error(), "统计范围必须为 1d～365d") << refused;
  }

  AccountServiceCommands commands;
  commands.server().on("GET", "/api/user/usage/summary").reply_json(200, kEnvelope).always();
  ASSERT_TRUE(commands.call("billing_summary", {{"range", nullptr}}));
  ASSERT_TRUE(commands.call("billing_summary", {{"range", "+7d"}}));
  // Sits between accepted calls and the count below; exactly two recorded requests prove that this
  // one sent nothing.
  EXPECT_EQ(commands.call("billing_summary", {{"range", "366d"}}).error(), "统计范围必须为 1d～365d");
  auto const sent = commands.server().requests_to("GET", "/api/user/usage/summary");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "range=30d");
  // A bare '+' in a query is commonly read as a space, so it has to travel as %2B.
  EXPECT_EQ(sent[1].query, "range=%2B7d");
}

TEST(BillingCommands, WithoutAnyLoginTheRenewalsTextComesBack) {
  AccountServiceCommands commands;
  // Both tokens must go: without an access token the command has to renew, and without a saved
  // refresh token that renewal fails on the device. Its text is then the command's answer.
  ASSERT_TRUE(clear_session_access_token(commands.service->app.session()));
  ASSERT_TRUE(vault_clear_refresh_token(commands.service->app.vault()));
  EXPECT_EQ(commands.call("billing_points").error(), kVaultNothingSavedText);
  EXPECT_TRUE(commands.server().requests_to("GET", "/api/user/points").empty());
}

// Parallel claims are neither merged nor dropped on the client; each reaches the service.
TEST(BillingCommands, TwoClaimsSendTwoRequests) {
  AccountServiceCommands commands;
  commands.server().on("POST", "/api/user/check-in").reply_json(200, kEnvelope).always();
  // call() blocks until its answer arrives, so each claim needs a thread of its own for the two to
  // overlap.
  auto first = std::async(std::launch::async, [&] { return commands.call("billing_check_in_claim"); });
  auto second = std::async(std::launch::async, [&] { return commands.call("billing_check_in_claim"); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(commands.server().requests_to("POST", "/api/user/check-in").size(), 2u);
}

TEST(BillingCommands, AJobThatEndsAbnormallyHasItsOwnText) {
  AccountServiceCommands commands;
  // Throws instead of returning a failure, so the job ends by exception; the exception's what()
  // text is appended to the fixed opening. A builder that returns a failure is covered in the
  // community tests.
  set_http_client_builder_for_testing([](HttpClientOptions) -> Result<HttpClient> { throw std::runtime_error("worker lost"); });
  EXPECT_EQ(commands.call("billing_pricing").error(), "积分后台任务异常：worker lost");
}

}  // namespace
}  // namespace orv
