// The local dev services, driven over HTTP the way the desktop program talks to the real ones: every route
// family of the account service, the community service and the model gateway.
#include "tools/dev-services/dev_services.h"
#include "tools/dev-services/model_gateway.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/form_urlencoded.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/url.h"

namespace orv::dev_services {
namespace {

using namespace std::chrono_literals;

// Runs real HTTP requests against services started anew for each test. The helpers for the account
// service, the community service and the model gateway differ in base address and headers, and all
// end in one send step that turns the response into a status, a parsed body and the raw text. A
// login comes first in most flows: its access token opens the account and community routes, its
// model API key opens the gateway, and its refresh token renews the login. Where an answer cannot
// show a fact, or waiting would take too long, a test reaches into the running service object, for
// instance to expire tokens or to count uploads.
constexpr char kDevice[] = "device-0001";

// A response reduced to what the tests compare. The body stays null when the text is not JSON, as
// with an SVG picture, an event stream or an empty 304, and raw then holds what there is to check.
// The final address is the one reached after redirects, which is where the DingTalk ticket
// appears. A status of 0 means that no response came at all.
struct Answer {
  int status = 0;
  Json body;
  HttpHeaders headers;
  std::string raw;
  std::string final_url;
};

// GoogleTest builds a new fixture object and runs SetUp for each test, so each has its own
// services. The exact numbers expected below, such as five refresh requests or four uploaded
// records, rely on nothing being carried over from another test.
class DevServicesTest : public ::testing::Test {
 protected:
  // The client is built after the services, and a failure of either is fatal, so GoogleTest skips
  // the test body instead of running it with an empty pointer or optional.
  void SetUp() override {
    DevServicesOptions options;
    options.stream_pause = 5ms;
    auto started = DevServices::start(options);
    ASSERT_TRUE(started) << started.error();
    services = std::move(*started);
    HttpClientOptions client_options;
    client_options.time_limit = 5s;
    // The services listen on this machine, so requests have to reach them directly. The proxy
    // option is set to its empty value rather than left to the client's default.
    client_options.proxy = {};
    auto built = HttpClient::build(client_options);
    ASSERT_TRUE(built) << built.error();
    client.emplace(std::move(*built));
  }

  // A transport failure is recorded here and gives an empty Answer, so the caller's own status
  // check fails too. An HTTP refusal such as 401 is an ordinary answer, since many tests ask for
  // one. The check is an EXPECT because the fatal ASSERT form returns without a value and cannot
  // be used in a function that returns one.
  Answer send(HttpRequest request) {
    auto response = client->send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    if (!response) return {};
    Answer answer{response->status, Json(), response->headers, response->body, response->final_url};
    // Parsing is an attempt and not a check: text that is not JSON leaves the body null without
    // failing the test.
    if (auto parsed = parse_json(response->body)) answer.body = std::move(*parsed);
    return answer;
  }

  // The request starts as a GET and then has its method replaced, so one helper covers all
  // methods. Without a token no Authorization header is sent at all, which is how the 401 cases
  // are made; without a body none is attached, as logout-all needs. The path may carry a query,
  // already encoded.
  Answer account(std::string method, std::string const& path, std::optional<std::string> token = std::nullopt,
                 std::optional<Json> body = std::nullopt) {
    HttpRequest request = HttpRequest::get(services->account_base_url() + path);
    request.method = std::move(method);
    if (token) request.header("Authorization", "Bearer " + *token);
    if (body) request.json(*body);
    return send(std::move(request));
  }

  // With no arguments this is a login that succeeds. The device given here belongs to the session:
  // a later refresh has to name the same one or is answered with device_mismatch.
  Answer login(std::string const& username = kDemoUsername, std::string const& password = kDemoPassword,
               std::string const& device = kDevice) {
    return account("POST", "/api/auth/login", std::nullopt,
                   Json{{"client", kDesktopClientId}, {"deviceUuid", device}, {"password", password}, {"username", username}});
  }

  // The device field is called deviceId here but deviceUuid in the login, and both must hold the
  // same value. The request id marks one attempt: repeating it with the same token replays the
  // first answer, while a new id with a spent token is refused.
  Answer refresh(std::string const& refresh_token, std::string const& request_id, std::string const& device = kDevice) {
    return account("POST", "/api/auth/refresh", std::nullopt,
                   Json{{"client", kDesktopClientId}, {"deviceId", device}, {"refreshToken", refresh_token}, {"requestId", request_id}});
  }

  // Each call performs a new login, so a test that wants to stay in one session keeps the returned
  // string instead of calling again.
  std::string demo_token() {
    Answer answer = login();
    EXPECT_EQ(answer.status, 200) << answer.raw;
    return answer.body["data"]["accessToken"].get<std::string>();
  }

  std::unique_ptr<DevServices> services;
  // Optional because the client exists only once SetUp has built it. Members are destroyed in
  // reverse order, so declaring it after the services means that it goes away before them.
  std::optional<HttpClient> client;
};

// One good login, then three bad ones. The good one must hand over all that the later steps need:
// both tokens, the model key and the address of the gateway that is running now.
TEST_F(DevServicesTest, PasswordLoginAnswersEveryCredentialTheProgramReads) {
  Answer answer = login();
  ASSERT_EQ(answer.status, 200) << answer.raw;
  Json const& data = answer.body["data"];
  EXPECT_EQ(answer.body["success"], true);
  EXPECT_TRUE(data["accessToken"].is_string());
  EXPECT_TRUE(data["refreshToken"].is_string());
  std::string const key = data["apiKey"].get<std::string>();
  EXPECT_FALSE(key.starts_with("eyJ")) << "a model API key never has the site-token shape";
  EXPECT_EQ(data["modelBaseUrl"], services->model_gateway_base_url());
  EXPECT_EQ(data["user"]["displayName"], kDemoDisplayName);
  // Asks the account service object directly, because the login answer shows that a key was given
  // but not that the service will accept it.
  EXPECT_TRUE(services->accounts().accepts_model_api_key(key));

  struct Refusal {
    std::string username, password, client;
    int status;
    std::string code;
  };
  // Each row spoils one field of a good login. A wrong password and an unknown name get the same
  // 401 and code, so the answer does not tell which names exist. The last row has correct
  // credentials, so its 400 comes from the client id alone. The request is built by hand below
  // because the login helper fixes that id.
  for (auto const& refusal : std::vector<Refusal>{{kDemoUsername, "wrong", kDesktopClientId, 401, "invalid_credentials"},
                                                  {"nobody", kDemoPassword, kDesktopClientId, 401, "invalid_credentials"},
                                                  {kDemoUsername, kDemoPassword, "other-client", 400, "invalid_client"}}) {
    Answer refused = account("POST", "/api/auth/login", std::nullopt,
                             Json{{"client", refusal.client}, {"deviceUuid", kDevice}, {"password", refusal.password},
                                  {"username", refusal.username}});
    EXPECT_EQ(refused.status, refusal.status) << refusal.username << "/" << refusal.password;
    EXPECT_EQ(refused.body["success"], false);
    EXPECT_EQ(refused.body["code"], refusal.code);
    EXPECT_TRUE(refused.body["message"].is_string());
  }
}

// Follows one login through a renewal, a replay and three refused refreshes, and checks that the
// renewed session survives all of them.
TEST_F(DevServicesTest, RefreshRotatesTokensAndReplaysARepeatedRequestId) {
  // Copied and not bound to a reference: the Answer is a temporary that is destroyed at the end of
  // this statement, and a reference into its body would dangle.
  Json const first = login().body["data"];
  std::string const old_access = first["accessToken"];
  std::string const old_refresh = first["refreshToken"];

  Answer renewed = refresh(old_refresh, "req-1");
  ASSERT_EQ(renewed.status, 200) << renewed.raw;
  Json const second = renewed.body["data"];
  EXPECT_NE(second["accessToken"], old_access);
  EXPECT_NE(second["refreshToken"], old_refresh);
  // Both tokens change with a refresh but the model API key does not, so gateway requests can go
  // on with the key from the login.
  EXPECT_EQ(second["apiKey"], first["apiKey"]);
  EXPECT_EQ(second["modelBaseUrl"], services->model_gateway_base_url());

  // The answer was lost: the same request id with the old token gets the same answer again.
  Answer replay = refresh(old_refresh, "req-1");
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, renewed.body);
  // Another request id with the spent token: the login is gone.
  Answer spent = refresh(old_refresh, "req-2");
  EXPECT_EQ(spent.status, 401);
  EXPECT_EQ(spent.body["code"], "refresh_token_revoked");

  // The current refresh token is used here from a foreign device. The refusal must not end the
  // session, which the 200 for the second access token shows a few lines further down.
  EXPECT_EQ(refresh(second["refreshToken"], "req-3", "another-device").body["code"], "device_mismatch");
  EXPECT_EQ(refresh("rt-unknown", "req-4").body["code"], "invalid_refresh_token");
  EXPECT_EQ(account("GET", "/api/user/points", old_access).status, 401) << "the rotated session's token ends";
  EXPECT_EQ(account("GET", "/api/user/points", second["accessToken"].get<std::string>()).status, 200);
  // The count takes in every request, whether renewed, replayed or refused: req-1 twice, then
  // req-2, req-3 and req-4 make 5.
  EXPECT_EQ(services->accounts().refresh_request_count(), 5u);
}

// A client can tell by the code whether a refresh is worth trying: an expired token and one that
// was never issued both get 401, but with different codes.
TEST_F(DevServicesTest, ExpiredAccessTokenIsRefusedWithTheCodeThatStartsARefresh) {
  Json const data = login().body["data"];
  // Ends the tokens at once in the service object, so the test need not wait for a lifetime to run
  // out. Tokens issued afterwards are not touched, as the renewed one at the end shows.
  services->accounts().expire_access_tokens();
  Answer refused = account("GET", "/api/user/points", data["accessToken"].get<std::string>());
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body["code"], "access_token_expired");
  EXPECT_EQ(account("GET", "/api/user/points", "at-never-issued").body["code"], "invalid_access_token");
  EXPECT_EQ(account("GET", "/api/user/points").status, 401);

  // The refresh token outlives the expired access token; without that, an expiry would force a new
  // login.
  Answer renewed = refresh(data["refreshToken"], "req-after-expiry");
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(account("GET", "/api/user/points", renewed.body["data"]["accessToken"].get<std::string>()).status, 200);
}

// Three logins on three devices: the first is logged out alone, the second then ends all, and the
// third shows that a session which made no request itself is ended too.
TEST_F(DevServicesTest, LogoutEndsOneSessionAndLogoutAllEndsEvery) {
  Json const here = login().body["data"];
  Json const there = login(kDemoUsername, kDemoPassword, "device-0002").body["data"];
  Json const third = login(kDemoUsername, kDemoPassword, "device-0003").body["data"];

  // The bearer token names the caller, and the body names the device and refresh token to give up.
  // Afterwards both tokens of this session are refused, while the second device still gets 200.
  Answer out = account("POST", "/api/auth/logout", here["accessToken"].get<std::string>(),
                       Json{{"deviceId", kDevice}, {"refreshToken", here["refreshToken"]}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body["success"], true);
  EXPECT_EQ(account("GET", "/api/auth/me", here["accessToken"].get<std::string>()).status, 401);
  EXPECT_EQ(refresh(here["refreshToken"], "r-1").status, 401);
  EXPECT_EQ(account("GET", "/api/auth/me", there["accessToken"].get<std::string>()).status, 200);

  // The all-devices request has no body.
  EXPECT_EQ(account("POST", "/api/auth/logout-all", there["accessToken"].get<std::string>()).status, 200);
  EXPECT_EQ(account("GET", "/api/auth/me", there["accessToken"].get<std::string>()).status, 401);
  EXPECT_EQ(account("GET", "/api/auth/me", third["accessToken"].get<std::string>()).status, 401);
  // Names the device that the third login used. With the default device a refusal could come from
  // the mismatch and would say nothing about the logout.
  EXPECT_EQ(refresh(third["refreshToken"], "r-2", "device-0003").status, 401);
}

TEST_F(DevServicesTest, ProfileListsIdentities) {
  Answer me = account("GET", "/api/auth/me", demo_token());
  ASSERT_EQ(me.status, 200);
  Json const& data = me.body["data"];
  EXPECT_EQ(data["displayName"], kDemoDisplayName);
  EXPECT_TRUE(data["avatarUrl"].is_string());
  ASSERT_TRUE(data["identities"].is_array());
  std::vector<std::string> providers;
  for (auto const& identity : data["identities"]) providers.push_back(identity["provider"]);
  // Vector equality also compares the order, so the password identity has to come before the
  // DingTalk one.
  EXPECT_EQ(providers, (std::vector<std::string>{"password", "dingtalk"}));

  // The avatar address is used as it stands and without a token, so it must be absolute and open
  // to a plain GET. The answer is SVG and not JSON, hence the look into the raw text.
  Answer avatar = send(HttpRequest::get(data["avatarUrl"].get<std::string>()));
  EXPECT_EQ(avatar.status, 200);
  EXPECT_NE(avatar.raw.find("<svg"), std::string::npos);
}

// The steps build on one another: read routes first, then the check-in, then the uploads. Each
// balance is read just before the change it is compared with, so adding a step that moves points
// in between would break the sums.
TEST_F(DevServicesTest, BillingEndpointsAnswerEnvelopesAndKeepState) {
  std::string const token = demo_token();
  struct Case {
    std::string method, path;
    int status;
  };
  // Each row runs with the token and again without it. The 366d row gives 400 with a token and 401
  // without, so the token is checked before the range. The %2B in the other row is an encoded plus
  // sign: a bare one would be read as a space under form rules, and the service would not see
  // "+7d".
  for (auto const& c : std::vector<Case>{{"GET", "/api/user/points", 200},
                                         {"GET", "/api/user/points/ledger?page=1&pageSize=2", 200},
                                         {"GET", "/api/models/pricing", 200},
                                         {"GET", "/api/user/usage/records?page=1&pageSize=20", 200},
                                         {"GET", "/api/user/usage/summary?range=30d", 200},
                                         {"GET", "/api/user/usage/summary?range=%2B7d", 200},
                                         {"GET", "/api/user/usage/summary?range=366d", 400},
                                         {"GET", "/api/user/check-in", 200}}) {
    Answer answer = account(c.method, c.path, token);
    EXPECT_EQ(answer.status, c.status) << c.path << ": " << answer.raw;
    // The success flag of the envelope must agree with the HTTP status, in the refused row as
    // well.
    EXPECT_EQ(answer.body["success"], c.status == 200) << c.path;
    EXPECT_EQ(account(c.method, c.path).status, 401) << c.path << " needs the bearer token";
  }
  Answer ledger = account("GET", "/api/user/points/ledger?page=1&pageSize=2", token);
  // Exactly two items on a page of two means that the demo account has at least two ledger entries
  // before the test adds its own.
  EXPECT_EQ(ledger.body["data"]["items"].size(), 2u);
  EXPECT_EQ(ledger.body["data"]["pageSize"], 2);

  // Check-in: once a day, adding points and a ledger entry.
  double const before = account("GET", "/api/user/points", token).body["data"]["points"].get<double>();
  EXPECT_EQ(account("GET", "/api/user/check-in", token).body["data"]["checkedInToday"], false);
  Answer claim = account("POST", "/api/user/check-in", token);
  ASSERT_EQ(claim.status, 200) << claim.raw;
  EXPECT_EQ(claim.body["data"]["checkedInToday"], true);
  EXPECT_EQ(claim.body["data"]["streakDays"], 1);
  // The second claim on the same day is a conflict. The balance is read after it, so a rise of 20
  // and not 40 shows that the refused claim added nothing.
  Answer again = account("POST", "/api/user/check-in", token);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["success"], false);
  EXPECT_TRUE(again.body["message"].is_string());
  EXPECT_EQ(account("GET", "/api/user/points", token).body["data"]["points"].get<double>(), before + 20);
  // Item 0 is the check-in just made, so the ledger lists the newest entry first.
  EXPECT_EQ(account("GET", "/api/user/points/ledger", token).body["data"]["items"][0]["reason"], "每日签到");

  // Usage upload: records with an id already taken count as duplicates; the batch size is checked.
  Json records = Json::array({Json{{"id", "r-1"}, {"model", "gpt-5.2"}, {"inputTokens", 10}, {"outputTokens", 5}},
                              Json{{"id", "r-2"}, {"model", "gpt-5.2"}, {"inputTokens", 7}, {"outputTokens", 3}}, 42});
  Answer sync = account("POST", "/api/user/usage/sync", token, Json{{"deviceId", kDevice}, {"records", records}});
  ASSERT_EQ(sync.status, 200) << sync.raw;
  EXPECT_EQ(sync.body["data"]["accepted"], 3);
  Answer repeat = account("POST", "/api/user/usage/sync", token, Json{{"deviceId", kDevice}, {"records", records}});
  // On the repeat, r-1 and r-2 are known by their ids and count as duplicates. The 42 has no id to
  // be recognised by and is accepted again, so the service holds 3 + 1 = 4 records.
  EXPECT_EQ(repeat.body["data"]["accepted"], 1);
  EXPECT_EQ(repeat.body["data"]["duplicates"], 2);
  EXPECT_EQ(services->accounts().demo_usage_uploads().size(), 4u);
  EXPECT_EQ(account("POST", "/api/user/usage/sync", token, Json{{"deviceId", kDevice}, {"records", Json::array()}}).status, 400);
  // The newest record comes first and is given back as it was uploaded: the last one accepted was
  // the 42 from the repeated batch.
  EXPECT_EQ(account("GET", "/api/user/usage/records?pageSize=1", token).body["data"]["items"][0], 42);

  // A record that names its points is charged once: the balance and the ledger follow it.
  double const balance = account("GET", "/api/user/points", token).body["data"]["points"].get<double>();
  // The points value 2.25 has an exact binary form, which lets the balance be compared with plain
  // equality. The batch is sent twice, and since r-3 is a duplicate the second time, the balance
  // falls by 2.25 and not by 4.50.
  Json charged = Json::array({Json{{"id", "r-3"}, {"model", "gpt-5.2"}, {"inputTokens", 1000}, {"outputTokens", 100}, {"points", 2.25}}});
  ASSERT_EQ(account("POST", "/api/user/usage/sync", token, Json{{"deviceId", kDevice}, {"records", charged}}).status, 200);
  ASSERT_EQ(account("POST", "/api/user/usage/sync", token, Json{{"deviceId", kDevice}, {"records", charged}}).status, 200);
  EXPECT_EQ(account("GET", "/api/user/points", token).body["data"]["points"].get<double>(), balance - 2.25);
  Json const entry = account("GET", "/api/user/points/ledger?pageSize=1", token).body["data"]["items"][0];
  EXPECT_EQ(entry["reason"], "对话消耗 · gpt-5.2");
  EXPECT_EQ(entry["change"].get<double>(), -2.25);
}

// Fetches the list in full, then asks again with the tag it came with and with a foreign one.
TEST_F(DevServicesTest, CatalogueAnswersNotModifiedForItsOwnTag) {
  std::string const token = demo_token();
  Answer full = account("GET", "/api/models/catalog", token);
  ASSERT_EQ(full.status, 200);
  auto etag = find_http_header(full.headers, "ETag");
  ASSERT_TRUE(etag);
  Json const& models = full.body["data"]["models"];
  ASSERT_TRUE(models.is_array());
  int defaults = 0;
  // The comparison adds 1 for each model marked as default, and the sum must be exactly 1: neither
  // no default nor two.
  for (auto const& model : models) defaults += model["isDefault"] == true;
  EXPECT_EQ(defaults, 1);

  // The account helper cannot add further headers, so the conditional request is put together
  // here, with the same token and address as the full one.
  auto conditional = [&](std::string const& tag) {
    HttpRequest request = HttpRequest::get(services->account_base_url() + "/api/models/catalog");
    request.header("Authorization", "Bearer " + token).header("If-None-Match", tag);
    return send(std::move(request));
  };
  Answer same = conditional(*etag);
  // A matching tag gives 304 with no body but with the tag repeated, so a client keeps both its
  // copy and the tag. A tag that does not match gets the full list, not an error.
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.raw.empty());
  EXPECT_EQ(find_http_header(same.headers, "ETag"), etag);
  EXPECT_EQ(conditional("\"stale\"").status, 200);
}

// The DingTalk flow as the login window walks it: start, the stand-in login page, the callback and the
// success page that carries the ticket, then the exchange.
class DingTalkFlowTest : public DevServicesTest {
 protected:
  // The state comes from the cookie and the address from the JSON body. They are kept apart so
  // that a test can compare the state inside the address with the cookie's.
  struct Started {
    std::string state;
    std::string authorize_url;
  };

  // Expects 200, so a start that should be refused goes through the account helper instead. A
  // token is needed for the mode "bind" and left out for "login".
  Started start(std::string const& mode, std::optional<std::string> token = std::nullopt) {
    Answer answer = account("GET", "/api/auth/dingtalk/start?" + form_urlencoded_serialize({{"mode", mode}, {"deviceUuid", kDevice}}), token);
    EXPECT_EQ(answer.status, 200) << answer.raw;
    Started started;
    // HTTP header names ignore case, so the name is compared that way. The prefix
    // "dingtalk_oauth_state=" has 21 characters, so the value starts at 21 and runs to the first
    // ";". If there is no ";", the length becomes a huge number and substr stops at the end of the
    // text.
    for (auto const& [name, value] : answer.headers)
      if (equals_ignore(name, "Set-Cookie") && value.starts_with("dingtalk_oauth_state="))
        started.state = value.substr(21, value.find(';') - 21);
    started.authorize_url = answer.body["data"]["authorizeUrl"].get<std::string>();
    return started;
  }

  // The sizes are compared first because std::equal is given no end for the second string and
  // would read past it if that one were shorter.
  static bool equals_ignore(std::string const& a, std::string const& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
  }

  // Confirms on the stand-in page and follows the redirects to the success page; the ticket of its address.
  std::string confirm(Started const& started, std::string const& nickname) {
    Answer page = send(HttpRequest::get(started.authorize_url));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.raw.find("确认登录"), std::string::npos);
    // The client follows the redirects by itself, so this one call passes through the callback and
    // ends on the success page. The ticket is then read from the query of the final address; an
    // address without a query gives an empty list and ends in the recorded failure.
    Answer success = send(HttpRequest::get(services->account_base_url() + "/dev/dingtalk/confirm?" +
                                           form_urlencoded_serialize({{"state", started.state}, {"nickname", nickname}})));
    EXPECT_EQ(success.status, 200);
    auto url = Url::parse(success.final_url);
    EXPECT_TRUE(url);
    EXPECT_EQ(url->path(), "/auth/dingtalk/success");
    for (auto const& [name, value] : form_urlencoded_parse(url->query().value_or("")))
      if (name == "ticket") return value;
    ADD_FAILURE() << "no ticket in " << success.final_url;
    return {};
  }

  // No bearer token is sent, not even for a bind: the ticket alone stands for the finished flow,
  // and it works once.
  Answer exchange(std::string const& ticket) {
    return account("POST", "/api/auth/dingtalk/ticket/exchange", std::nullopt, Json{{"ticket", ticket}});
  }
};

TEST_F(DingTalkFlowTest, LoginWithTheDemoNicknameSignsInTheDemoAccount) {
  Started started = start("login");
  ASSERT_FALSE(started.state.empty());
  auto url = Url::parse(started.authorize_url);
  ASSERT_TRUE(url);
  // The first "state" parameter is kept, so a second one could not hide a wrong first. For the
  // redirect address the last one found counts.
  std::optional<std::string> state, redirect;
  for (auto const& [name, value] : form_urlencoded_parse(url->query().value_or(""))) {
    if (name == "state" && !state) state = value;
    if (name == "redirect_uri") redirect = value;
  }
  EXPECT_EQ(state, started.state) << "the address carries the cookie's state";
  EXPECT_EQ(redirect, services->account_base_url() + "/api/auth/dingtalk/callback");

  // The nickname typed on the page decides the account. The demo nickname belongs to an existing
  // user, so the exchange must report that user's display name and isNewUser as false.
  std::string const ticket = confirm(started, kDemoDingTalkNickname);
  Answer answer = exchange(ticket);
  ASSERT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.body["data"]["provider"], "dingtalk");
  EXPECT_EQ(answer.body["data"]["isNewUser"], false);
  EXPECT_EQ(answer.body["data"]["user"]["displayName"], kDemoDisplayName);
  EXPECT_EQ(answer.body["data"]["modelBaseUrl"], services->model_gateway_base_url());
  // The session is bound to the device of the start.
  EXPECT_EQ(refresh(answer.body["data"]["refreshToken"], "dt-1").status, 200);

  // The first exchange used the ticket up, so the same string is now as good as unknown.
  Answer reused = exchange(ticket);
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body["code"], "invalid_ticket");
}

TEST_F(DingTalkFlowTest, UnknownNicknameRegistersAndBindLinksTheCaller) {
  // An unknown nickname creates an account and becomes its display name.
  Answer fresh = exchange(confirm(start("login"), "新同事"));
  ASSERT_EQ(fresh.status, 200) << fresh.raw;
  EXPECT_EQ(fresh.body["data"]["isNewUser"], true);
  EXPECT_EQ(fresh.body["data"]["user"]["displayName"], "新同事");

  // Uses the account helper because start would record a failure for anything but 200. The refusal
  // comes at the start of the flow, before any page is shown.
  EXPECT_EQ(account("GET", "/api/auth/dingtalk/start?mode=bind&deviceUuid=d").status, 401) << "bind needs a login";
  std::string const token = demo_token();
  // This nickname is unknown too, but the flow was started with the demo user's token. The answer
  // therefore names the demo user, and no account is made under the nickname.
  Answer bound = exchange(confirm(start("bind", token), "另一个钉钉号"));
  ASSERT_EQ(bound.status, 200);
  EXPECT_EQ(bound.body["data"]["user"]["displayName"], kDemoDisplayName);
  Json identities = account("GET", "/api/auth/me", token).body["data"]["identities"];
  // A newly bound identity is added at the end of the list.
  EXPECT_EQ(identities.back()["displayName"], "另一个钉钉号");
}

TEST_F(DingTalkFlowTest, CallbackRefusesAStateCookieThatDiffers) {
  Started started = start("login");
  // The plain httplib client does not follow redirects unless told to and keeps no cookies. The
  // test can therefore stop at the 302 and choose the Cookie header of the next request itself,
  // which the shared client would not allow.
  httplib::Client raw("127.0.0.1", Url::parse(services->account_base_url())->port().value());
  auto confirmed = raw.Get(("/dev/dingtalk/confirm?state=" + started.state + "&nickname=x").c_str());
  ASSERT_TRUE(confirmed);
  ASSERT_EQ(confirmed->status, 302);
  std::string const callback = confirmed->get_header_value("Location");
  // The Location is an absolute address that begins with the service's base address. Cutting that
  // off leaves the path and query, which is what this client expects.
  std::string const callback_path = callback.substr(services->account_base_url().size());
  // The address is the genuine one from the redirect, with a state that the service issued. Just
  // the cookie differs, so the 400 has to come from comparing the two.
  auto refused = raw.Get(callback_path.c_str(), {{"Cookie", "dingtalk_oauth_state=someone-else"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(account("GET", "/dev/dingtalk/authorize?state=unknown").status, 400);
}

class CommunityTest : public DevServicesTest {
 protected:
  // Works like the account helper but on the community address. The tokens come from the account
  // service, so these tests also show that both services agree on who is logged in.
  Answer community(std::string method, std::string const& path, std::optional<std::string> token = std::nullopt,
                   std::optional<Json> body = std::nullopt) {
    HttpRequest request = HttpRequest::get(services->community_base_url() + path);
    request.method = std::move(method);
    if (token) request.header("Authorization", "Bearer " + *token);
    if (body) request.json(*body);
    return send(std::move(request));
  }
};

// One post is created, found, answered, liked and removed again. Each step needs the ids from the
// steps before, and the replies and likes have to come before the deletion.
TEST_F(CommunityTest, PostsRepliesAndLikes) {
  EXPECT_EQ(community("GET", "/api/community/overview").status, 200);
  Json post_body{{"kind", "help"}, {"title", "怎么切换模型？"}, {"content", "在哪里选择模型"}};
  EXPECT_EQ(community("POST", "/api/community/posts", std::nullopt, post_body).status, 401);
  std::string const token = demo_token();
  // The token and the fields are fine, so the refusal is about the kind "news".
  EXPECT_EQ(community("POST", "/api/community/posts", token, Json{{"kind", "news"}, {"title", "x"}, {"content", "y"}}).status, 400);
  Answer created = community("POST", "/api/community/posts", token, post_body);
  ASSERT_EQ(created.status, 200) << created.raw;
  std::string const id = created.body["data"]["id"];
  EXPECT_EQ(created.body["data"]["author"]["displayName"], kDemoDisplayName);

  // The search word is not ASCII and must be encoded before it goes into the query. It occurs in
  // the title of the new post, and exactly one hit means that no other help post contains it. The
  // same word with kind=bug finds nothing, so both filters apply together.
  Answer helps = community("GET", "/api/community/posts?kind=help&q=" + form_urlencoded_encode("切换"));
  ASSERT_EQ(helps.status, 200);
  ASSERT_EQ(helps.body["data"]["items"].size(), 1u);
  EXPECT_EQ(helps.body["data"]["items"][0]["id"], id);
  EXPECT_TRUE(community("GET", "/api/community/posts?kind=bug&q=" + form_urlencoded_encode("切换")).body["data"]["items"].empty());

  Answer reply = community("POST", "/api/community/posts/" + id + "/replies", token, Json{{"content", "设置里"}});
  ASSERT_EQ(reply.status, 200) << reply.raw;
  std::string const reply_id = reply.body["data"]["id"];
  // The post is new, so its first like makes the count 1. The DELETE on the same address further
  // down takes it back to 0.
  EXPECT_EQ(community("POST", "/api/community/posts/" + id + "/like", token).body["data"]["likeCount"], 1);
  EXPECT_EQ(community("POST", "/api/community/posts/" + id + "/replies/" + reply_id + "/like", token).body["data"]["liked"], true);
  // A trailing "/" reaches the same post, as the program's path rule allows.
  Answer detail = community("GET", "/api/community/posts/" + id + "/", token);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body["data"]["likedByMe"], true);
  EXPECT_EQ(detail.body["data"]["replies"].size(), 1u);
  EXPECT_EQ(community("DELETE", "/api/community/posts/" + id + "/like", token).body["data"]["likeCount"], 0);
  EXPECT_EQ(community("GET", "/api/community/me", token).body["data"]["posts"].size(), 1u);
  EXPECT_EQ(community("GET", "/api/community/me").status, 401);

  // Post 1 is there from the start and has another author. The answer is 403 and not 404: the post
  // exists, but the caller may not delete it.
  EXPECT_EQ(community("DELETE", "/api/community/posts/1", token).status, 403) << "someone else's post";
  EXPECT_EQ(community("DELETE", "/api/community/posts/" + id + "/replies/" + reply_id, token).status, 200);
  EXPECT_EQ(community("DELETE", "/api/community/posts/" + id, token).status, 200);
  EXPECT_EQ(community("GET", "/api/community/posts/" + id).status, 404);

  // Kept for the end, since it spoils the token for all calls after it. The overview was open
  // without a token at the top of this test, yet an expired one is refused: a token that is sent
  // gets checked even where none is needed.
  services->accounts().expire_access_tokens();
  EXPECT_EQ(community("GET", "/api/community/overview", token).body["code"], "access_token_expired");
}

TEST_F(CommunityTest, ImageUploadKeepsTheBytes) {
  std::string const token = demo_token();
  // The length is given by hand: the PNG signature has 8 bytes and "-dev-image" has 10, which
  // makes 18. It must be changed along with the text. The line breaks and the byte above 127 would
  // show up any change of encoding or line ends on the way.
  std::string const png("\x89PNG\r\n\x1a\n-dev-image", 18);
  auto upload = [&](std::string bytes, std::string type, std::optional<std::string> bearer) {
    HttpRequest request = HttpRequest::post(services->community_base_url() + "/api/community/uploads/images");
    if (bearer) request.header("Authorization", "Bearer " + *bearer);
    request.raw(std::move(bytes), std::move(type));
    return send(std::move(request));
  };
  Answer uploaded = upload(png, "image/png", token);
  ASSERT_EQ(uploaded.status, 200) << uploaded.raw;
  // The picture is fetched without a token, and the type given at the upload must come back as its
  // Content-Type.
  Answer fetched = send(HttpRequest::get(uploaded.body["data"]["url"].get<std::string>()));
  EXPECT_EQ(fetched.raw, png);
  EXPECT_EQ(find_http_header(fetched.headers, "Content-Type"), "image/png");

  EXPECT_EQ(upload(png, "image/png", std::nullopt).status, 401);
  // The registered name of the type is image/jpeg, and the common misspelling is refused with 415
  // and not quietly accepted.
  EXPECT_EQ(upload(png, "image/jpg", token).status, 415);
  // One byte more than 8 MiB, that is 8,388,609 bytes. The content is no real picture; the request
  // is answered for its size.
  EXPECT_EQ(upload(std::string(8 * 1024 * 1024 + 1, 'x'), "image/gif", token).status, 413);
}

// One data line of a stream together with the event name that was in force when it was read.
struct StreamEvent {
  std::string event;
  Json data;
};

// Reads the stream line by line. An "event: " line sets the name, and a "data: " line at once adds
// an event under it, so "event: a", "data: {}" gives one event named a. Blank lines match neither.
// Data spread over several lines would come out as several events, and data that is not JSON
// becomes null, which the checks on its fields then notice.
std::vector<StreamEvent> parse_events(std::string const& body) {
  std::vector<StreamEvent> events;
  std::string event;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    // A last line without a line break runs to the end of the text; the position then moves past
    // the size and the loop ends.
    if (end == std::string::npos) end = body.size();
    std::string const line = body.substr(at, end - at);
    if (line.starts_with("event: ")) event = line.substr(7);
    if (line.starts_with("data: ")) events.push_back({event, parse_json(line.substr(6)).value_or(Json())});
    at = end + 1;
  }
  return events;
}

class ModelGatewayTest : public DevServicesTest {
 protected:
  // The base SetUp has to run first, because the login that supplies the key needs the services
  // and the client.
  void SetUp() override {
    DevServicesTest::SetUp();
    api_key = login().body["data"]["apiKey"];
  }

  // The key goes into the same Authorization header for both styles. The version header belongs to
  // the messages style, so the flag has to fit the path.
  HttpRequest gateway_request(std::string const& path, Json const& body, bool messages_style) {
    HttpRequest request = HttpRequest::post(services->model_gateway_base_url() + path);
    request.header("Authorization", "Bearer " + api_key);
    if (messages_style) request.header("anthropic-version", "2023-06-01");
    request.json(body);
    return request;
  }

  std::string api_key;
};

// Each style is asked once for a whole answer and once for a stream, and the two must agree in
// text and usage. That works because the gateway gives the same answer to the same prompt, which
// is checked before the stream relies on it.
TEST_F(ModelGatewayTest, BothStylesEchoThePromptWholeAndStreamed) {
  std::string const prompt = "请用一句话介绍 Orvendale";
  // The conversation has three turns, and the text looked for is that of the last user turn, not
  // of the earlier one.
  Json const responses_body{{"model", "gpt-5.2"},
                            {"input", Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", "第一句"}}})}},
                                                   Json{{"role", "assistant"}, {"content", Json::array({Json{{"type", "output_text"}, {"text", "好"}}})}},
                                                   Json{{"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", prompt}}})}}})},
                            {"instructions", "你是助手"},
                            {"store", false},
                            {"reasoning", {{"effort", "medium"}}}};
  Json const messages_body{{"model", "claude-sonnet-4-5"},
                           {"messages", Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", prompt}}})}}})},
                           {"system", "你是助手"},
                           {"max_tokens", 128000}};

  // Whole answers.
  Json whole_responses = responses_body;
  whole_responses["stream"] = false;
  Answer responses = send(gateway_request("/responses", whole_responses, false));
  ASSERT_EQ(responses.status, 200) << responses.raw;
  std::string const text = responses.body["output_text"];
  EXPECT_NE(text.find(prompt), std::string::npos) << text;
  EXPECT_EQ(responses.body["output"][0]["content"][0]["text"], text);
  EXPECT_GT(responses.body["usage"]["output_tokens"].get<int>(), 0);
  EXPECT_EQ(send(gateway_request("/responses", whole_responses, false)).body["output_text"], text) << "deterministic";

  Json whole_messages = messages_body;
  whole_messages["stream"] = false;
  Answer messages = send(gateway_request("/messages", whole_messages, true));
  ASSERT_EQ(messages.status, 200) << messages.raw;
  std::string const messages_text = messages.body["content"][0]["text"];
  EXPECT_NE(messages_text.find(prompt), std::string::npos);

  // Streams: the deltas add up to the whole text and arrive in several pieces.
  Json streamed_responses = responses_body;
  streamed_responses["stream"] = true;
  // Opened as a stream because send returns just the finished body and could not show in how many
  // pieces it arrived.
  auto stream = client->open(gateway_request("/responses", streamed_responses, false));
  ASSERT_TRUE(stream);
  EXPECT_NE(find_http_header(stream->head().headers, "Content-Type").value_or("").find("text/event-stream"), std::string::npos);
  std::string body;
  int pieces = 0;
  while (true) {
    auto chunk = stream->next_chunk();
    ASSERT_TRUE(chunk);
    // There are two layers: the outer one says whether reading worked, the inner one is empty at
    // the regular end of the stream. That is why the text is reached with two stars.
    if (!*chunk) break;
    body += **chunk;
    ++pieces;
  }
  // A gateway that held everything back and sent it in one go would still give the right text, but
  // would fail here.
  EXPECT_GE(pieces, 3);
  std::string joined;
  std::set<long> sequence_numbers;
  auto events = parse_events(body);
  for (auto const& event : events) {
    EXPECT_EQ(event.event, event.data["type"]);
    sequence_numbers.insert(event.data["sequence_number"].get<long>());
    if (event.data["type"] == "response.output_text.delta") joined += event.data["delta"].get<std::string>();
  }
  EXPECT_EQ(joined, text);
  // A set drops repeats, so equal sizes mean that no two events share a sequence number.
  EXPECT_EQ(sequence_numbers.size(), events.size());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data["type"], "response.completed");
  EXPECT_EQ(events.back().data["response"]["usage"], responses.body["usage"]);

  Json streamed_messages = messages_body;
  streamed_messages["stream"] = true;
  Answer message_stream = send(gateway_request("/messages", streamed_messages, true));
  ASSERT_EQ(message_stream.status, 200);
  std::string message_joined;
  Json usage = Json::object();
  auto message_events = parse_events(message_stream.raw);
  for (auto const& event : message_events) {
    if (event.data["type"] == "content_block_delta" && event.data["delta"]["type"] == "text_delta")
      message_joined += event.data["delta"]["text"].get<std::string>();
    // This style splits the usage over the opening event and a later message_delta. Merging both,
    // with later values replacing earlier ones, must give the usage of the whole answer.
    if (event.data["type"] == "message_start") usage.update(event.data["message"]["usage"]);
    if (event.data["type"] == "message_delta") usage.update(event.data["usage"]);
  }
  EXPECT_EQ(message_joined, messages_text);
  EXPECT_EQ(usage, messages.body["usage"]);
  ASSERT_FALSE(message_events.empty());
  EXPECT_EQ(message_events.back().data["type"], "message_stop");
}

// Offering the web_search tool is enough for an answer with citations: the prompt is still echoed,
// and two sources are attached to the text.
TEST_F(ModelGatewayTest, WebSearchAnswersCiteSources) {
  Json body{{"model", "gpt-5.2"},
            {"input", Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", "今天的新闻"}}})}}})},
            {"instructions", "检索"},
            {"tools", Json::array({Json{{"type", "web_search"}}})},
            {"tool_choice", "auto"},
            {"stream", false}};
  Answer answer = send(gateway_request("/responses", body, false));
  ASSERT_EQ(answer.status, 200);
  EXPECT_NE(answer.body["output_text"].get<std::string>().find("今天的新闻"), std::string::npos);
  Json const& annotations = answer.body["output"][0]["content"][0]["annotations"];
  ASSERT_EQ(annotations.size(), 2u);
  for (auto const& annotation : annotations) {
    EXPECT_EQ(annotation["type"], "url_citation");
    EXPECT_TRUE(annotation["title"].is_string());
    EXPECT_EQ(send(HttpRequest::get(annotation["url"].get<std::string>())).status, 200) << "sources are local pages";
  }
}

// Calls the rule directly, so it needs no running services.
TEST(ModelGatewayReadRule, FindsTheFileAPromptAsksFor) {
  struct Case {
    std::string prompt;
    std::optional<std::string> file;
  };
  // A name ends at a space, and quotes or a closing full stop around it are dropped, while the dot
  // inside "main.cpp" stays. The Chinese form needs no space before the name. "spread butter" must
  // not match on the "read" inside a longer word, and a request with no name after it gives
  // nothing.
  std::vector<Case> const cases = {
      {"请读取文件 notes.txt 并总结", "notes.txt"},
      {"读取文件：「docs/说明.md」。", "docs/说明.md"},
      {"读取文件README", "README"},
      {"please read src/main.cpp.", "src/main.cpp"},
      {"Read `notes.txt` now", "notes.txt"},
      {"it was already read", std::nullopt},
      {"we spread butter", std::nullopt},
      {"读取文件 ", std::nullopt},
      {"你好", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(requested_file(c.prompt), c.file) << c.prompt;
}

// Plays the client's part in a tool call: the prompt brings a call, the client sends the output
// back, and the next answer quotes it. Both styles are walked through, each first as a stream and
// then whole.
TEST_F(ModelGatewayTest, ReadRuleCallsTheReadToolThenQuotesItsOutput) {
  Json const read_tool{{"type", "function"}, {"name", "read"}, {"parameters", {{"type", "object"}}}};
  Json const user{{"role", "user"}, {"content", Json::array({Json{{"type", "input_text"}, {"text", "请读取文件 notes.txt"}}})}};
  Json responses_body{{"model", "gpt-5.2"}, {"input", Json::array({user})}, {"tools", Json::array({read_tool})}, {"stream", true}};

  // Responses style: the stream holds one function call and no text. It is never compressed, even for a
  // client that accepts it (a compressed stream arrives only at its end).
  HttpRequest accepting = gateway_request("/responses", responses_body, false);
  accepting.header("Accept-Encoding", "gzip, deflate, br");
  Answer called = send(std::move(accepting));
  ASSERT_EQ(called.status, 200) << called.raw;
  EXPECT_EQ(find_http_header(called.headers, "Content-Encoding"), std::nullopt);
  std::vector<std::string> types;
  std::string arguments;
  Json done_item;
  for (auto const& event : parse_events(called.raw)) {
    types.push_back(event.data["type"]);
    // The arguments arrive as pieces of JSON text that mean nothing alone, so they are joined
    // before parsing. The finished item must repeat exactly the joined text.
    if (event.data["type"] == "response.function_call_arguments.delta") arguments += event.data["delta"].get<std::string>();
    if (event.data["type"] == "response.output_item.done") done_item = event.data["item"];
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), "response.output_text.delta"), 0);
  EXPECT_EQ(types.back(), "response.completed");
  EXPECT_EQ(parse_json(arguments).value_or(Json()), (Json{{"path", "notes.txt"}}));
  EXPECT_EQ(done_item["type"], "function_call");
  EXPECT_EQ(done_item["name"], "read");
  EXPECT_EQ(done_item["arguments"], arguments);

  // With the tool's output as the last item, the answer is a text that quotes it.
  responses_body["input"].push_back(done_item);
  responses_body["input"].push_back(Json{{"type", "function_call_output"}, {"call_id", done_item["call_id"]}, {"output", "第一行内容"}});
  responses_body["stream"] = false;
  Answer quoted = send(gateway_request("/responses", responses_body, false));
  EXPECT_NE(quoted.body["output_text"].get<std::string>().find("第一行内容"), std::string::npos) << quoted.raw;

  // Without a read tool on offer the prompt is only echoed.
  Json no_tools = responses_body;
  no_tools.erase("tools");
  // The input is cut back to the user's turn. By now it also holds the tool's output, and an
  // answer to that would not show what the bare prompt does without tools.
  no_tools["input"] = Json::array({user});
  Answer echoed = send(gateway_request("/responses", no_tools, false));
  EXPECT_EQ(echoed.body["output"].size(), 1u);
  EXPECT_EQ(echoed.body["output"][0]["type"], "message");

  // Messages style: a tool_use block, then a text quoting the tool_result.
  Json messages_body{{"model", "claude-sonnet-4-5"},
                     {"messages", Json::array({Json{{"role", "user"}, {"content", "read notes.txt"}}})},
                     {"tools", Json::array({Json{{"name", "read"}, {"input_schema", {{"type", "object"}}}}})},
                     {"max_tokens", 1000},
                     {"stream", true}};
  Answer tool_use = send(gateway_request("/messages", messages_body, true));
  std::string partial_json;
  std::string stop_reason;
  for (auto const& event : parse_events(tool_use.raw)) {
    if (event.data["type"] == "content_block_start") {
      EXPECT_EQ(event.data["content_block"]["type"], "tool_use");
    }
    // Each delta here is expected to carry a piece of the tool's input, since the check above
    // allows no block other than tool_use.
    if (event.data["type"] == "content_block_delta") partial_json += event.data["delta"]["partial_json"].get<std::string>();
    if (event.data["type"] == "message_delta") stop_reason = event.data["delta"]["stop_reason"];
  }
  EXPECT_EQ(parse_json(partial_json).value_or(Json()), (Json{{"path", "notes.txt"}}));
  EXPECT_EQ(stop_reason, "tool_use");
  // The result follows the user's message directly, with an id chosen by the test and without the
  // assistant's tool_use turn. The gateway quotes it all the same, and the stop reason changes
  // from tool_use to end_turn.
  messages_body["messages"].push_back(Json{{"role", "user"}, {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "toolu_1"},
                                                                                          {"content", Json::array({Json{{"type", "text"}, {"text", "第二行"}}})}}})}});
  messages_body["stream"] = false;
  Answer result_text = send(gateway_request("/messages", messages_body, true));
  EXPECT_EQ(result_text.body["stop_reason"], "end_turn");
  EXPECT_NE(result_text.body["content"][0]["text"].get<std::string>().find("第二行"), std::string::npos) << result_text.raw;
}

TEST_F(ModelGatewayTest, RefusesUnknownKeysAndMalformedRequests) {
  Json const body{{"model", "gpt-5.2"}, {"input", Json::array()}, {"stream", false}};
  // Built by hand because gateway_request puts in the valid key. The rest is a well-formed
  // request, so the key is what gets refused.
  HttpRequest stranger = HttpRequest::post(services->model_gateway_base_url() + "/responses");
  stranger.header("Authorization", "Bearer sk-someone-else").json(body);
  Answer refused = send(std::move(stranger));
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(refused.body["error"]["message"].is_string());

  HttpRequest unversioned = HttpRequest::post(services->model_gateway_base_url() + "/messages");
  unversioned.header("Authorization", "Bearer " + api_key).json(Json{{"model", "claude-x"}, {"messages", Json::array()}});
  Answer missing_version = send(std::move(unversioned));
  EXPECT_EQ(missing_version.status, 400);
  // Errors keep to the style of their path: here the body itself has the type "error", while the
  // checks on /responses look for a message under "error".
  EXPECT_EQ(missing_version.body["type"], "error");

  // The key is valid and the model is named, so the 400 is for the absent input.
  Answer no_input = send(gateway_request("/responses", Json{{"model", "gpt-5.2"}}, false));
  EXPECT_EQ(no_input.status, 400);
  EXPECT_TRUE(no_input.body["error"]["message"].is_string());
}

}  // namespace
}  // namespace orv::dev_services
