/*
 * Keeps the accounts of a local development server in memory and serves login, token refresh, a
 * simulated DingTalk sign-in, points, usage and check-in over HTTP. One mutex-guarded state object
 * holds the users, sessions and tokens, and both the route handlers and the public methods work on
 * it. A password login, a refresh or a DingTalk ticket exchange opens a session and hands out an
 * access token and a refresh token; routes that need an account turn the bearer token back into a
 * user first. Changes to a balance go with a ledger entry. Register the routes on a server that
 * stops serving before this object is destroyed.
 */
#include "tools/dev-services/account_service.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <httplib.h>

#include "support/crypto.h"
#include "support/form_urlencoded.h"
#include "support/hex.h"
#include "support/text.h"
#include "tools/dev-services/dev_time.h"
#include "tools/dev-services/http_helpers.h"

namespace orv::dev_services {

namespace {

// The rejection message of the sync route spells out this limit as text, so change both together.
constexpr std::size_t kMaxUsageRecordsPerSync = 200;
constexpr double kCheckInRewardPoints = 20;
// The state cookie carries the same lifetime as a literal Max-Age of 600 seconds; keep the two
// equal.
constexpr auto kDingTalkStateLifetime = std::chrono::minutes(10);
constexpr char kStateCookie[] = "dingtalk_oauth_state";

// One way of signing in to an account. The code here uses the providers "password" and "dingtalk";
// for DingTalk the display name is the nickname by which a later login finds the account. Both
// times are China time text, not time points.
struct Identity {
  std::string provider;
  std::string display_name;
  std::string verified_at;
  std::string last_login_at;
};

// The balance is the one after the change was applied. Usage gives a negative change, rewards a
// positive one.
struct LedgerEntry {
  std::string id;
  double change = 0;
  double balance = 0;
  std::string reason;
  std::string created_at;
};

// The set of record ids exists to spot repeated uploads without scanning the records, so an id
// must enter it together with its record. A record without a string id is stored but has no entry
// there.
struct User {
  std::string id;
  std::string username;
  std::string password;  // empty: no password login (a DingTalk-only account)
  std::string display_name;
  std::optional<std::string> avatar_url;
  double points = 0;
  std::string points_expires_at;
  std::vector<Identity> identities;
  std::vector<LedgerEntry> ledger;  // newest last
  std::vector<Json> usage_records;  // newest last
  std::set<std::string> usage_record_ids;
  std::set<std::string> check_in_days;  // "YYYY-MM-DD", China time
  std::string model_api_key;
  bool api_key_enabled = true;
};

// A session stays in the map after it is revoked. That lets the refresh route tell a token that
// was used up from one it has never seen.
struct Session {
  std::string user_id;
  std::string device_id;
  std::string refresh_token;
  bool revoked = false;
};

// What an access token stands for. The session id lets a revocation find the tokens of that
// session and drop them.
struct AccessGrant {
  std::string user_id;
  std::string session_id;
  std::chrono::system_clock::time_point expires_at;
};

// A DingTalk sign-in that was started but not finished, kept under its state value. A set
// bind_user_id makes the callback attach the identity to that account; without it the callback
// logs in or registers.
struct PendingDingTalk {
  std::string mode;
  std::string device_id;
  std::optional<std::string> bind_user_id;
  std::chrono::system_clock::time_point expires_at;
};

// The code remembers the state it was issued for, so the callback can refuse a code that is paired
// with another state.
struct DingTalkCode {
  std::string state;
  std::string nickname;
};

// The result of a finished sign-in, waiting for the desktop program to collect it. It carries the
// device given at the start, so the exchange request needs nothing but the ticket.
struct DingTalkTicket {
  std::string user_id;
  std::string device_id;
  bool is_new_user = false;
};

// Points are whole numbers most of the time; send them as integers then ("1200", not "1200.0").
Json points_json(double points) {
  // The cast drops the fraction: 1200.0 becomes 1200, compares equal and is sent as an integer,
  // while 5.3 becomes 5, differs and stays a floating-point number.
  if (points == static_cast<double>(static_cast<long long>(points))) return static_cast<long long>(points);
  return points;
}

// The parts of an error answer. authorize returns it instead of writing a response, so the caller
// decides when to reply.
struct Failure {
  int status;
  std::string code;
  std::string message;
};

// Fixed model list. The model ids appear again in the price list and in the seeded usage records,
// so a renamed model has to be changed in all three places.
Json catalog_document() {
  auto model = [](char const* id, char const* name, char const* provider, char const* style, bool is_default,
                  bool web_search, int context) {
    return Json{{"modelId", id},       {"displayName", name},      {"provider", provider},
                {"apiStyle", style},   {"isDefault", is_default},  {"supportsWebSearch", web_search},
                {"supportsImages", true}, {"contextWindow", context}, {"enabled", true}};
  };
  return Json{{"success", true},
              {"data",
               {{"version", "dev-1"},
                {"models",
                 Json::array({model("gpt-5.2", "GPT-5.2", "openai", "responses", true, true, 400000),
                              model("gpt-5-mini", "GPT-5 mini", "openai", "responses", false, true, 400000),
                              model("claude-sonnet-4-5", "Claude Sonnet 4.5", "anthropic", "messages", false,
                                    false, 200000)})}}}};
}

// Prices are points per 1000 tokens. They are published for the client to read; the sync route
// charges the points named in each record and does not compute them from this table.
Json pricing_document() {
  auto price = [](char const* id, char const* name, double input, double output) {
    return Json{{"modelId", id}, {"displayName", name}, {"inputPointsPer1kTokens", input},
                {"outputPointsPer1kTokens", output}};
  };
  return Json{{"currency", "points"},
              {"models", Json::array({price("gpt-5.2", "GPT-5.2", 1.25, 10.0),
                                      price("gpt-5-mini", "GPT-5 mini", 0.25, 2.0),
                                      price("claude-sonnet-4-5", "Claude Sonnet 4.5", 3.0, 15.0)})}};
}

// "page" and "pageSize" of a paged list, as the desktop program normalises them; garbage counts as absent.
std::pair<std::size_t, std::size_t> page_query(httplib::Request const& request) {
  // The whole value has to be a number that fits. "abc", "12x", "-1" and an overflowing value all
  // give the fallback, since from_chars takes no minus sign for an unsigned type and the end
  // pointer must reach the end of the text.
  auto number = [&](char const* name, std::size_t fallback) {
    if (!request.has_param(name)) return fallback;
    std::string const text = request.get_param_value(name);
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return fallback;
    return value;
  };
  // Pages count from 1, so page=0 becomes 1. A pageSize of 0 becomes 1 and 500 becomes 100.
  std::size_t page = std::max<std::size_t>(1, number("page", 1));
  std::size_t page_size = std::clamp<std::size_t>(number("pageSize", 20), 1, 100);
  return {page, page_size};
}

// Newest first, one page of it.
template <typename T, typename ToJson>
Json paged(std::vector<T> const& newest_last, std::size_t page, std::size_t page_size, ToJson to_json) {
  Json items = Json::array();
  std::size_t const total = newest_last.size();
  // With 45 entries, page 3 and 20 per page, skip is 40 and the loop runs i from 40 to 44. These
  // map to indexes 4 down to 0, the five oldest entries. Page 4 gives an empty list with the same
  // total.
  std::size_t const skip = (page - 1) * page_size;
  for (std::size_t i = skip; i < total && i < skip + page_size; ++i) items.push_back(to_json(newest_last[total - 1 - i]));
  return Json{{"items", std::move(items)}, {"page", page}, {"pageSize", page_size}, {"total", total}};
}

// "30d" -> 30, for 1 to 365 days.
std::optional<int> range_days(std::string_view range) {
  // The size test guarantees at least one character before the "d", which the front() call below
  // relies on.
  if (range.size() < 2 || range.back() != 'd') return std::nullopt;
  std::string_view digits = range.substr(0, range.size() - 1);
  // from_chars does not accept a leading plus, so one is removed by hand and "+30d" reads as 30. A
  // lone "+d" leaves no digits and is refused below, as is "++3d".
  if (digits.front() == '+') digits.remove_prefix(1);
  int days = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (days < 1 || days > 365) return std::nullopt;
  return days;
}

// Working byte by byte is fine for UTF-8, because the five replaced characters are ASCII and never
// occur inside a multi-byte sequence. Both kinds of quote are replaced, so the result also fits
// inside a quoted attribute value.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The title is escaped here, but body_html goes in as it is. Callers must pass any text that comes
// from a request or a user through html_escape first.
void reply_page(httplib::Response& response, int status, std::string_view title, std::string_view body_html) {
  response.status = status;
  std::string page = "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>";
  page += html_escape(title);
  page += "</title><style>body{font-family:'Noto Sans CJK SC',sans-serif;max-width:380px;margin:48px auto;"
          "color:#1f2329}h1{font-size:20px}input{width:100%;padding:8px;margin:8px 0 16px;box-sizing:border-box}"
          "button{width:100%;padding:10px;background:#3370ff;color:#fff;border:0;border-radius:6px;font-size:15px}"
          "p{color:#646a73;font-size:13px}</style></head><body>";
  page += body_html;
  page += "</body></html>";
  response.set_content(page, "text/html; charset=utf-8");
}

}  // namespace

// None of these methods takes the mutex; the caller must already hold it. The one exception is the
// seeding in the constructor, which runs before another thread can reach the object. The mutex is
// not recursive, so locking it again inside would be an error.
struct AccountService::State {
  AccountServiceOptions options;
  mutable std::mutex mutex;
  std::map<std::string, User> users;                // by id
  std::map<std::string, Session> sessions;          // by id
  std::map<std::string, std::string> refresh_index; // refresh token -> session id
  std::map<std::string, AccessGrant> access_tokens;
  std::map<std::string, Json> refresh_replies;      // request id -> the answer already given
  std::map<std::string, PendingDingTalk> dingtalk_states;
  std::map<std::string, DingTalkCode> dingtalk_codes;
  std::map<std::string, DingTalkTicket> dingtalk_tickets;
  // Counts calls of the refresh route that had a readable JSON object as body, including those
  // that were then refused.
  std::size_t refresh_requests = 0;
  std::size_t next_id = 1;

  // Expiry tests and time stamps take the time from here, so a clock given in the options moves
  // token lifetimes, ledger times and check-in days together.
  std::chrono::system_clock::time_point now() const {
    return options.now ? options.now() : std::chrono::system_clock::now();
  }

  // One counter serves users, ledger entries and sessions, so numbers are not consecutive within a
  // kind. Seeding yields user u1 with ledger entries l2 and l3, and the first login then opens
  // session s4.
  std::string new_id(char const* prefix) { return prefix + std::to_string(next_id++); }

  // Returns a reference into the map. It stays valid while other users are added, because std::map
  // does not move its elements. The opening points get a ledger entry, so the ledger explains the
  // balance from the start.
  User& add_user(std::string username, std::string password, std::string display_name, double points) {
    User user;
    user.id = new_id("u");
    user.username = std::move(username);
    user.password = std::move(password);
    user.display_name = std::move(display_name);
    user.points = points;
    user.points_expires_at = china_time_text(now() + std::chrono::days(365));
    user.model_api_key = "sk-dev-" + random_hex(20);
    user.avatar_url = options.base_url + "/dev/avatar/" + user.id + ".svg";
    add_ledger(user, points, "新用户注册赠送");
    std::string id = user.id;
    return users[id] = std::move(user);
  }

  // Stores user.points as the balance and does not apply the change itself. Update the points
  // first, then call this; in the other order the entry would show the old balance.
  void add_ledger(User& user, double change, std::string reason) {
    user.ledger.push_back({new_id("l"), change, user.points, std::move(reason), china_time_text(now())});
  }

  // Builds the demo account. It opens with 1000 points and gets 200 more, so its ledger reads 1000
  // with balance 1000, then 200 with balance 1200.
  void seed() {
    User& demo = add_user(kDemoUsername, kDemoPassword, kDemoDisplayName, 1000);
    std::string const joined = china_time_text(now() - std::chrono::days(30));
    demo.identities.push_back({"password", kDemoUsername, joined, joined});
    demo.identities.push_back({"dingtalk", kDemoDingTalkNickname, joined, joined});
    demo.points += 200;
    add_ledger(demo, 200, "活动奖励");
    std::string const yesterday = china_time_text(now() - std::chrono::days(1));
    // The points agree with the price list: for seed-1, 1.2 x 1.25 + 0.38 x 10 = 5.3. These
    // records are history for display only; they are not charged to the balance and have no ledger
    // entries.
    for (auto const& [id, model, input, output, points] :
         {std::tuple{"seed-1", "gpt-5.2", 1200, 380, 5.3}, std::tuple{"seed-2", "gpt-5-mini", 800, 150, 0.5},
          std::tuple{"seed-3", "claude-sonnet-4-5", 2100, 640, 15.9}}) {
      demo.usage_records.push_back(Json{{"id", id}, {"model", model}, {"mode", "chat"}, {"inputTokens", input},
                                        {"outputTokens", output}, {"points", points}, {"createdAt", yesterday}});
      // Registering the id makes an uploaded record with the same id count as a duplicate.
      demo.usage_record_ids.insert(id);
    }
  }

  User* user_by_username(std::string_view username) {
    for (auto& [id, user] : users)
      if (user.username == username) return &user;
    return nullptr;
  }

  // The nickname alone identifies a DingTalk account in this simulation, so entering the demo
  // nickname leads to the demo user.
  User* user_by_dingtalk_nickname(std::string_view nickname) {
    for (auto& [id, user] : users)
      for (auto const& identity : user.identities)
        if (identity.provider == "dingtalk" && identity.display_name == nickname) return &user;
    return nullptr;
  }

  Json user_json(User const& user) const {
    Json identities = Json::array();
    for (auto const& identity : user.identities)
      identities.push_back(Json{{"provider", identity.provider}, {"displayName", identity.display_name},
                                {"verifiedAt", identity.verified_at}, {"lastLoginAt", identity.last_login_at}});
    // The password and the model API key are left out of this document; the key is sent separately
    // in the login answer. A missing avatar becomes an explicit null instead of an absent member.
    return Json{{"id", user.id},
                {"username", user.username},
                {"displayName", user.display_name},
                {"avatarUrl", user.avatar_url ? Json(*user.avatar_url) : Json(nullptr)},
                {"points", points_json(user.points)},
                {"pointsExpiresAt", user.points_expires_at},
                {"identities", std::move(identities)}};
  }

  // A new login session of `user` on `device`: the answer of a login, an exchange or a refresh.
  Json open_session(User& user, std::string const& device_id, std::string const& provider) {
    // The refresh token is copied out before the session is moved into the map, since the answer
    // still needs it. The login time is stamped before the answer is built, so the user document
    // in it already shows the new time. An empty provider matches none of the identities used here
    // and leaves the times alone.
    std::string const session_id = new_id("s");
    Session session{user.id, device_id, "rt-" + random_hex(24), false};
    refresh_index[session.refresh_token] = session_id;
    std::string refresh_token = session.refresh_token;
    sessions[session_id] = std::move(session);
    for (auto& identity : user.identities)
      if (identity.provider == provider) identity.last_login_at = china_time_text(now());
    return session_answer(user, session_id, refresh_token);
  }

  // Issues a fresh access token for a session that exists already. The token maps to user and
  // session, so the session has to be in the map for authorize to accept it.
  Json session_answer(User const& user, std::string const& session_id, std::string const& refresh_token) {
    std::string access_token = "at-" + random_hex(24);
    access_tokens[access_token] = {user.id, session_id, now() + options.access_token_lifetime};
    return Json{{"success", true},
                {"data",
                 {{"accessToken", access_token},
                  {"refreshToken", refresh_token},
                  {"tokenType", "Bearer"},
                  {"expiresIn", options.access_token_lifetime.count()},
                  {"apiKey", user.model_api_key},
                  {"apiKeyEnabled", user.api_key_enabled},
                  {"modelBaseUrl", options.model_gateway_base_url},
                  {"user", user_json(user)}}}};
  }

  // The user of a valid bearer token, or the failure to answer.
  std::expected<User*, Failure> authorize(httplib::Request const& request) {
    // Checks run from token to session: a missing or unknown token, then its expiry, then the
    // session. Expiry has its own error code, which tells the client that a refresh can help,
    // while the other failures ask for a new login. A token expires at the exact moment of
    // expires_at, not after it.
    auto token = bearer_token(request);
    if (!token) return std::unexpected(Failure{401, "invalid_access_token", "请先登录"});
    auto found = access_tokens.find(*token);
    if (found == access_tokens.end()) return std::unexpected(Failure{401, "invalid_access_token", "登录状态无效，请重新登录"});
    if (found->second.expires_at <= now())
      return std::unexpected(Failure{401, "access_token_expired", "登录已过期，请刷新登录状态"});
    auto session = sessions.find(found->second.session_id);
    if (session == sessions.end() || session->second.revoked)
      return std::unexpected(Failure{401, "invalid_access_token", "登录状态已失效，请重新登录"});
    // Users are not removed from the map, so the lookup finds the user, and the pointer stays
    // valid while the caller holds the lock.
    return &users.at(found->second.user_id);
  }

  // Marks the session instead of erasing it and leaves its refresh token indexed, so a later use
  // is answered as revoked and not as unknown. An unknown id is ignored, and calling it twice does
  // no harm.
  void revoke_session(std::string const& session_id) {
    auto session = sessions.find(session_id);
    if (session == sessions.end()) return;
    session->second.revoked = true;
    // Dropping the tokens matters because profile_for_access_token looks only at this map and does
    // not check the session.
    std::erase_if(access_tokens, [&](auto const& entry) { return entry.second.session_id == session_id; });
  }
};

// The options must be in place before seeding, which already reads the base URL and the clock.
AccountService::AccountService(AccountServiceOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->seed();
}

// Defined here because the unique_ptr needs the complete State type to delete it, and that type is
// known only in this source file.
AccountService::~AccountService() = default;

// The state pointer is optional and may be null. A token of a revoked session was erased with the
// session and therefore reports Unknown, not Expired.
std::optional<AccountProfile> AccountService::profile_for_access_token(std::string_view token, TokenState* state) const {
  std::lock_guard lock(state_->mutex);
  auto set_state = [&](TokenState value) {
    if (state != nullptr) *state = value;
  };
  auto found = state_->access_tokens.find(std::string(token));
  if (found == state_->access_tokens.end()) {
    set_state(TokenState::Unknown);
    return std::nullopt;
  }
  if (found->second.expires_at <= state_->now()) {
    set_state(TokenState::Expired);
    return std::nullopt;
  }
  set_state(TokenState::Valid);
  User const& user = state_->users.at(found->second.user_id);
  return AccountProfile{user.id, user.display_name, user.avatar_url};
}

// Independent of logins and their expiry: a key works until forget_logins replaces it, as long as
// the account has its key enabled.
bool AccountService::accepts_model_api_key(std::string_view key) const {
  std::lock_guard lock(state_->mutex);
  for (auto const& [id, user] : state_->users)
    if (user.api_key_enabled && user.model_api_key == key) return true;
  return false;
}

void AccountService::expire_access_tokens() {
  std::lock_guard lock(state_->mutex);
  // The smallest time point lies before any time the clock can give. Sessions and refresh tokens
  // stay as they are, so a client gets access_token_expired and can recover with a refresh.
  for (auto& [token, grant] : state_->access_tokens) grant.expires_at = std::chrono::system_clock::time_point::min();
}

// Makes earlier sessions, tokens and model API keys unknown while users, points and records
// remain. An old refresh token is then answered with invalid_refresh_token, because its index
// entry is gone, not merely revoked.
void AccountService::forget_logins() {
  std::lock_guard lock(state_->mutex);
  state_->sessions.clear();
  state_->refresh_index.clear();
  state_->access_tokens.clear();
  state_->refresh_replies.clear();
  for (auto& [id, user] : state_->users) user.model_api_key = "sk-dev-" + random_hex(20);
}

std::size_t AccountService::refresh_request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->refresh_requests;
}

std::string AccountService::demo_model_api_key() const {
  std::lock_guard lock(state_->mutex);
  for (auto const& [id, user] : state_->users)
    if (user.username == kDemoUsername) return user.model_api_key;
  return {};
}

// Returns copies of what was uploaded for the demo user, oldest first. Seeded records are
// recognised by the "seed-" prefix of their id, so a record uploaded with such an id is left out
// too.
std::vector<Json> AccountService::demo_usage_uploads() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Json> uploads;
  for (auto const& [id, user] : state_->users) {
    if (user.username != kDemoUsername) continue;
    for (auto const& record : user.usage_records)
      if (!(record.is_object() && record.value("id", "").starts_with("seed-"))) uploads.push_back(record);
  }
  return uploads;
}

void AccountService::register_routes(httplib::Server& server) {
  // The handlers keep this raw pointer, so they do not extend the life of the state.
  State* const s = state_.get();
  using httplib::Request;
  using httplib::Response;

  // Runs `body` under the state's lock with the caller's account, or answers the token failure.
  auto authorized = [s](auto body) {
    return [s, body](Request const& request, Response& response) {
      // The lock is held until body returns, which keeps the User reference good and makes each
      // request one atomic step. For the same reason a body must not call the public methods of
      // AccountService, which lock the same mutex.
      std::lock_guard lock(s->mutex);
      auto user = s->authorize(request);
      if (!user) return reply_failure(response, user.error().status, user.error().code, user.error().message);
      body(**user, request, response);
    };
  };

  server.Get("/dev/health", [](Request const&, Response& response) { reply_success(response, Json{{"service", "account"}}); });

  server.Post("/api/auth/login", [s](Request const& request, Response& response) {
    auto body = request_json(request);
    if (!body || !body->is_object()) return reply_failure(response, 400, "invalid_request", "请求格式无效");
    auto client = string_member(*body, "client");
    auto username = string_member(*body, "username");
    auto password = string_member(*body, "password");
    auto device = string_member(*body, "deviceUuid");
    if (!client || *client != kDesktopClientId) return reply_failure(response, 400, "invalid_client", "未知的客户端");
    // An empty device is refused, but an empty password passes this test and fails at the
    // credential check below.
    if (!username || !password || !device || device->empty())
      return reply_failure(response, 400, "invalid_request", "请求缺少账号、密码或设备标识");
    std::lock_guard lock(s->mutex);
    User* user = s->user_by_username(*username);
    // An account registered through DingTalk has an empty password, and without the empty() test a
    // request with password "" would match it. An unknown name and a wrong password give the same
    // answer.
    if (user == nullptr || user->password.empty() || user->password != *password)
      return reply_failure(response, 401, "invalid_credentials", "账号或密码错误");
    reply_json(response, 200, s->open_session(*user, *device, "password"));
  });

  server.Post("/api/auth/refresh", [s](Request const& request, Response& response) {
    auto body = request_json(request);
    if (!body || !body->is_object()) return reply_failure(response, 400, "invalid_request", "请求格式无效");
    auto client = string_member(*body, "client");
    auto device = string_member(*body, "deviceId");
    auto refresh_token = string_member(*body, "refreshToken");
    auto request_id = string_member(*body, "requestId");
    std::lock_guard lock(s->mutex);
    ++s->refresh_requests;
    if (!client || *client != kDesktopClientId) return reply_failure(response, 400, "invalid_client", "未知的客户端");
    if (!device || !refresh_token || !request_id || request_id->empty())
      return reply_failure(response, 400, "invalid_request", "请求缺少设备标识、Refresh Token 或请求标识");
    // Suppose request r1 brings token A. Session A is revoked, session B opens and the answer is
    // kept under r1. If r1 comes again with A, the session is found revoked and the kept answer
    // with B's tokens is sent once more. A new request r2 with A finds no kept answer and gets
    // 401.
    auto indexed = s->refresh_index.find(*refresh_token);
    if (indexed == s->refresh_index.end()) return reply_failure(response, 401, "invalid_refresh_token", "登录状态无效，请重新登录");
    Session& session = s->sessions.at(indexed->second);
    if (session.revoked) {
      // A client that lost the answer repeats the same request id with the old token: give it the same answer.
      auto replay = s->refresh_replies.find(*request_id);
      if (replay != s->refresh_replies.end()) return reply_json(response, 200, replay->second);
      return reply_failure(response, 401, "refresh_token_revoked", "登录状态已失效，请重新登录");
    }
    // A mismatch is refused before the rotation starts, so the session remains usable from its own
    // device.
    if (session.device_id != *device) return reply_failure(response, 400, "device_mismatch", "设备标识与登录设备不一致");
    // Rotation: the old session ends, a new one on the same device takes its place.
    User& user = s->users.at(session.user_id);
    std::string const device_id = session.device_id;
    s->revoke_session(indexed->second);
    // The empty provider keeps the last login times unchanged, since a refresh is not a login.
    Json answer = s->open_session(user, device_id, "");
    s->refresh_replies[*request_id] = answer;
    reply_json(response, 200, answer);
  });

  server.Post("/api/auth/logout", authorized([s](User& user, Request const& request, Response& response) {
    auto body = request_json(request);
    auto refresh_token = body ? string_member(*body, "refreshToken") : std::nullopt;
    auto device = body ? string_member(*body, "deviceId") : std::nullopt;
    if (!refresh_token || !device) return reply_failure(response, 400, "invalid_request", "请求缺少设备标识或 Refresh Token");
    auto indexed = s->refresh_index.find(*refresh_token);
    // A token that is unknown or belongs to another user revokes nothing, yet the answer is still
    // success, so logging out twice works as long as the caller is authorized.
    if (indexed != s->refresh_index.end() && s->sessions.at(indexed->second).user_id == user.id)
      s->revoke_session(indexed->second);
    reply_json(response, 200, Json{{"success", true}});
  }));

  server.Post("/api/auth/logout-all", authorized([s](User& user, Request const&, Response& response) {
    // Revoking while looping is allowed because revoke_session changes a flag and erases access
    // tokens, but does not add or remove sessions.
    for (auto& [id, session] : s->sessions)
      if (session.user_id == user.id) s->revoke_session(id);
    reply_json(response, 200, Json{{"success", true}});
  }));

  server.Get("/api/auth/me", authorized([s](User& user, Request const&, Response& response) {
    reply_success(response, s->user_json(user));
  }));

  server.Get(R"(/dev/avatar/([A-Za-z0-9]+)\.svg)", [s](Request const& request, Response& response) {
    std::lock_guard lock(s->mutex);
    // An unknown id still yields an image, with "?" as its letter. This route asks for no token,
    // so an image element can load it directly.
    auto found = s->users.find(request.matches[1]);
    std::string initial = found == s->users.end() ? "?" : std::string(truncate_scalars(found->second.display_name, 1));
    response.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"96\" height=\"96\"><rect width=\"96\" "
                         "height=\"96\" rx=\"48\" fill=\"#3370ff\"/><text x=\"48\" y=\"62\" font-size=\"44\" "
                         "text-anchor=\"middle\" fill=\"#fff\">" + html_escape(initial) + "</text></svg>",
                         "image/svg+xml");
  });

  // --- DingTalk login -----------------------------------------------------------------------------------

  server.Get("/api/auth/dingtalk/start", [s](Request const& request, Response& response) {
    std::string const mode = request.get_param_value("mode");
    std::string const device = request.get_param_value("deviceUuid");
    if (mode != "login" && mode != "bind") return reply_failure(response, 400, "invalid_mode", "登录模式无效");
    if (device.empty()) return reply_failure(response, 400, "invalid_request", "缺少设备标识");
    std::lock_guard lock(s->mutex);
    std::optional<std::string> bind_user;
    // Binding needs a logged-in caller. The user id is stored with the state now, because the
    // later callback is a plain browser navigation and works from the state, not from a bearer
    // token.
    if (mode == "bind") {
      auto user = s->authorize(request);
      if (!user) return reply_failure(response, user.error().status, user.error().code, user.error().message);
      bind_user = (*user)->id;
    }
    std::string const state = random_hex(16);
    s->dingtalk_states[state] = {mode, device, bind_user, s->now() + kDingTalkStateLifetime};
    std::string const authorize_url =
        s->options.base_url + "/dev/dingtalk/authorize?" +
        form_urlencoded_serialize({{"response_type", "code"},
                                   {"client_id", "orvendale-dev"},
                                   {"scope", "openid"},
                                   {"state", state},
                                   {"redirect_uri", s->options.base_url + "/api/auth/dingtalk/callback"},
                                   {"prompt", "consent"}});
    // The path covers the callback but not the simulated pages under /dev/dingtalk, so the browser
    // sends the cookie back only where it is checked.
    response.set_header("Set-Cookie", std::string(kStateCookie) + "=" + state +
                                          "; Path=/api/auth/dingtalk; Max-Age=600; HttpOnly; SameSite=Lax");
    reply_success(response, Json{{"authorizeUrl", authorize_url}, {"mode", mode}});
  });

  // The stand-in of DingTalk's own login page.
  server.Get("/dev/dingtalk/authorize", [s](Request const& request, Response& response) {
    std::string const state = request.get_param_value("state");
    {
      // The lock covers just the lookup and is released before the page is built. Showing the page
      // consumes nothing, so it can be reloaded until the state expires.
      std::lock_guard lock(s->mutex);
      auto pending = s->dingtalk_states.find(state);
      if (pending == s->dingtalk_states.end() || pending->second.expires_at <= s->now())
        return reply_page(response, 400, "钉钉登录", "<h1>登录请求已失效</h1><p>请回到 Orvendale 重新发起钉钉登录。</p>");
    }
    reply_page(response, 200, "钉钉登录（本地模拟）",
               "<h1>钉钉登录（本地模拟）</h1><p>这是本地开发服务模拟的钉钉授权页，不会连接钉钉。</p>"
               "<form method=\"get\" action=\"/dev/dingtalk/confirm\"><input type=\"hidden\" name=\"state\" value=\"" +
                   html_escape(state) +
                   "\"><label>钉钉昵称<input name=\"nickname\" value=\"" + html_escape(kDemoDingTalkNickname) +
                   "\"></label><button type=\"submit\">确认登录</button></form>"
                   "<p>昵称“" + html_escape(kDemoDingTalkNickname) + "”对应演示账号；其他昵称会注册一个新账号。</p>");
  });

  server.Get("/dev/dingtalk/confirm", [s](Request const& request, Response& response) {
    std::string const state = request.get_param_value("state");
    std::string nickname(trim_unicode_whitespace(request.get_param_value("nickname")));
    // A blank or whitespace-only nickname means the demo account.
    if (nickname.empty()) nickname = kDemoDingTalkNickname;
    std::lock_guard lock(s->mutex);
    if (!s->dingtalk_states.contains(state))
      return reply_page(response, 400, "钉钉登录", "<h1>登录请求已失效</h1><p>请回到 Orvendale 重新发起钉钉登录。</p>");
    std::string const code = random_hex(16);
    // The state is left in place here; the callback consumes it together with the code and tests
    // its expiry.
    s->dingtalk_codes[code] = {state, nickname};
    response.set_redirect(s->options.base_url + "/api/auth/dingtalk/callback?" +
                          form_urlencoded_serialize({{"code", code}, {"state", state}}));
  });

  server.Get("/api/auth/dingtalk/callback", [s](Request const& request, Response& response) {
    std::string const code = request.get_param_value("code");
    std::string const state = request.get_param_value("state");
    std::lock_guard lock(s->mutex);
    auto issued = s->dingtalk_codes.find(code);
    auto pending = s->dingtalk_states.find(state);
    // The code must exist, must have been issued for this very state, and the state must still be
    // pending. The order matters, since each iterator is compared with end() before it is read.
    if (issued == s->dingtalk_codes.end() || issued->second.state != state || pending == s->dingtalk_states.end() ||
        pending->second.expires_at <= s->now())
      return reply_page(response, 400, "钉钉登录", "<h1>登录请求已失效</h1><p>请回到 Orvendale 重新发起钉钉登录。</p>");
    // The login window sets the state cookie; when the page reaches us with a cookie, it must be ours.
    std::string const cookies = request.get_header_value("Cookie");
    std::string const prefix = std::string(kStateCookie) + "=";
    // Walks the header pair by pair. In "a=1; dingtalk_oauth_state=xyz" the first pair ends at the
    // semicolon at index 3, the next starts at 4 and is trimmed of its leading space. Other
    // cookies are skipped, and a header without this cookie passes.
    for (std::size_t at = 0; at < cookies.size();) {
      std::size_t end = cookies.find(';', at);
      if (end == std::string::npos) end = cookies.size();
      std::string_view pair = trim_ascii_whitespace(std::string_view(cookies).substr(at, end - at));
      if (pair.starts_with(prefix) && pair.substr(prefix.size()) != state)
        return reply_page(response, 400, "钉钉登录", "<h1>登录校验失败</h1><p>state 与 Cookie 不一致。</p>");
      at = end + 1;
    }
    // Copied because the erase calls below invalidate both iterators. Erasing after the checks
    // makes code and state work once, while a failed check leaves them in place.
    PendingDingTalk const flow = pending->second;
    std::string const nickname = issued->second.nickname;
    s->dingtalk_codes.erase(issued);
    s->dingtalk_states.erase(pending);

    std::string const stamp = china_time_text(s->now());
    User* user = nullptr;
    bool is_new_user = false;
    if (flow.bind_user_id) {
      user = &s->users.at(*flow.bind_user_id);
      // Any earlier DingTalk identity is removed first, so binding again replaces the nickname and
      // does not add a second one.
      std::erase_if(user->identities, [](Identity const& identity) { return identity.provider == "dingtalk"; });
      user->identities.push_back({"dingtalk", nickname, stamp, stamp});
    } else {
      user = s->user_by_dingtalk_nickname(nickname);
      if (user == nullptr) {
        // The empty password bars password login for the new account. add_user returns the stored
        // user, so the identity added next goes into the map and not into a copy.
        user = &s->add_user("dingtalk_" + random_hex(4), "", nickname, 100);
        user->identities.push_back({"dingtalk", nickname, stamp, stamp});
        is_new_user = true;
      }
    }
    std::string const ticket = "tk-" + random_hex(20);
    // Binding gets a ticket as well, so its exchange opens a new session for the bound account
    // just as a login does.
    s->dingtalk_tickets[ticket] = {user->id, flow.device_id, is_new_user};
    response.set_redirect(s->options.base_url + "/auth/dingtalk/success?" + form_urlencoded_serialize({{"ticket", ticket}}));
  });

  // The login window stops at this address and never loads it; a browser that follows the flow lands here.
  server.Get("/auth/dingtalk/success", [](Request const&, Response& response) {
    reply_page(response, 200, "钉钉登录", "<h1>钉钉登录成功</h1><p>请回到 Orvendale 继续。</p>");
  });

  server.Post("/api/auth/dingtalk/ticket/exchange", [s](Request const& request, Response& response) {
    auto body = request_json(request);
    auto ticket = body ? string_member(*body, "ticket") : std::nullopt;
    if (!ticket) return reply_failure(response, 400, "invalid_request", "请求缺少票据");
    std::lock_guard lock(s->mutex);
    auto found = s->dingtalk_tickets.find(*ticket);
    if (found == s->dingtalk_tickets.end())
      return reply_failure(response, 400, "invalid_ticket", "钉钉登录票据无效或已使用，请重新扫码");
    // Copied and then erased before the session opens, so a ticket works once; a second exchange
    // gets invalid_ticket.
    DingTalkTicket const grant = found->second;
    s->dingtalk_tickets.erase(found);
    Json answer = s->open_session(s->users.at(grant.user_id), grant.device_id, "dingtalk");
    // These two members extend the common session answer, for this route only.
    answer["data"]["provider"] = "dingtalk";
    answer["data"]["isNewUser"] = grant.is_new_user;
    reply_json(response, 200, answer);
  });

  // --- Points, usage, check-in -----------------------------------------------------------------------

  server.Get("/api/user/points", authorized([](User& user, Request const&, Response& response) {
    reply_success(response, Json{{"points", points_json(user.points)}, {"expiresAt", user.points_expires_at}});
  }));

  server.Get("/api/user/points/ledger", authorized([](User& user, Request const& request, Response& response) {
    auto [page, page_size] = page_query(request);
    reply_success(response, paged(user.ledger, page, page_size, [](LedgerEntry const& entry) {
                    return Json{{"id", entry.id}, {"change", points_json(entry.change)}, {"balance", points_json(entry.balance)},
                                {"reason", entry.reason}, {"createdAt", entry.created_at}};
                  }));
  }));

  server.Get("/api/models/pricing", authorized([](User&, Request const&, Response& response) {
    reply_success(response, pricing_document());
  }));

  server.Get("/api/user/usage/records", authorized([](User& user, Request const& request, Response& response) {
    auto [page, page_size] = page_query(request);
    reply_success(response, paged(user.usage_records, page, page_size, [](Json const& record) { return record; }));
  }));

  server.Get("/api/user/usage/summary", authorized([](User& user, Request const& request, Response& response) {
    // Without the parameter the range is "30d". An empty or malformed value is not replaced by
    // that default but refused.
    std::string const range = request.has_param("range") ? request.get_param_value("range") : "30d";
    auto days = range_days(range);
    if (!days) return reply_failure(response, 400, "invalid_range", "统计范围必须为 1d～365d");
    double input = 0, output = 0, points = 0;
    std::map<std::string, Json> by_model;
    for (auto const& record : user.usage_records) {
      if (!record.is_object()) continue;
      // Uploaded records are stored unchecked, so a missing or non-numeric member counts as 0
      // here, and a missing model is grouped under "unknown".
      auto number = [&](char const* key) { return record.contains(key) && record[key].is_number() ? record[key].get<double>() : 0.0; };
      std::string model = record.contains("model") && record["model"].is_string() ? record["model"].get<std::string>() : "unknown";
      input += number("inputTokens");
      output += number("outputTokens");
      points += number("points");
      Json& entry = by_model[model];
      // The first record of a model finds the null that operator[] has just inserted and turns it
      // into a zero entry. The seeded records alone give three models with one request each, 4100
      // input and 1170 output tokens.
      if (entry.is_null()) entry = Json{{"model", model}, {"requests", 0}, {"inputTokens", 0.0}, {"outputTokens", 0.0}, {"points", 0.0}};
      entry["requests"] = entry["requests"].get<int>() + 1;
      entry["inputTokens"] = entry["inputTokens"].get<double>() + number("inputTokens");
      entry["outputTokens"] = entry["outputTokens"].get<double>() + number("outputTokens");
      entry["points"] = entry["points"].get<double>() + number("points");
    }
    Json models = Json::array();
    for (auto& [name, entry] : by_model) models.push_back(std::move(entry));
    reply_success(response, Json{{"range", range}, {"days", *days}, {"requests", user.usage_records.size()},
                                 {"inputTokens", input}, {"outputTokens", output}, {"points", points},
                                 {"byModel", std::move(models)}});
  }));

  server.Post("/api/user/usage/sync", authorized([s](User& user, Request const& request, Response& response) {
    auto body = request_json(request);
    if (!body || !body->is_object() || !string_member(*body, "deviceId"))
      return reply_failure(response, 400, "invalid_request", "用量记录格式无效");
    // On a body without "records" this operator[] adds a null member, which then fails the array
    // test, so a missing list and a wrong type are answered alike.
    Json const& records = (*body)["records"];
    if (!records.is_array()) return reply_failure(response, 400, "invalid_records", "用量记录格式无效");
    // Checked before the loop, so a batch of the wrong size is refused whole, with nothing stored
    // or charged.
    if (records.empty() || records.size() > kMaxUsageRecordsPerSync)
      return reply_failure(response, 400, "invalid_records", "单批用量记录必须为 1～200 条");
    std::size_t accepted = 0, duplicates = 0;
    for (auto const& record : records) {
      // Repeated uploads are recognised by the record's own id; records without one are always taken.
      if (auto id = string_member(record, "id")) {
        // insert reports false for an id already present, which also catches a repeat within the
        // same batch. Skipping here keeps a resent record from being charged twice.
        if (!user.usage_record_ids.insert(*id).second) {
          ++duplicates;
          continue;
        }
      }
      user.usage_records.push_back(record);
      ++accepted;
      // A record that names its points is charged: the balance and the ledger follow the usage.
      if (record.is_object() && record.contains("points") && record["points"].is_number()) {
        double const points = record["points"].get<double>();
        // Zero, negative and non-finite amounts leave the balance alone, though the record itself
        // is kept. With a balance of 1200, a record of 5.3 points leaves 1194.7 and a ledger entry
        // of -5.3.
        if (points > 0 && std::isfinite(points)) {
          user.points -= points;
          std::string const model = string_member(record, "model").value_or("unknown");
          s->add_ledger(user, -points, "对话消耗 · " + model);
        }
      }
    }
    reply_success(response, Json{{"accepted", accepted}, {"duplicates", duplicates}});
  }));

  auto check_in_status = [s](User const& user) {
    std::string const today = china_date_text(s->now());
    // Consecutive days up to today, or up to yesterday while today is still open.
    int streak = 0;
    auto day = s->now();
    // With check-ins on the 3rd and 4th and today the 5th, counting starts at the 4th and gives 2.
    // After today's check-in it starts at the 5th and gives 3. If yesterday is missing too, the
    // loop stops at once with 0. Stepping back 24 hours lands on the previous date, as China time
    // has no daylight saving.
    if (!user.check_in_days.contains(today)) day -= std::chrono::days(1);
    for (; user.check_in_days.contains(china_date_text(day)); day -= std::chrono::days(1)) ++streak;
    return Json{{"today", today},
                {"checkedInToday", user.check_in_days.contains(today)},
                {"streakDays", streak},
                {"rewardPoints", points_json(kCheckInRewardPoints)},
                {"points", points_json(user.points)}};
  };

  server.Get("/api/user/check-in", authorized([check_in_status](User& user, Request const&, Response& response) {
    reply_success(response, check_in_status(user));
  }));

  server.Post("/api/user/check-in", authorized([s, check_in_status](User& user, Request const&, Response& response) {
    std::string const today = china_date_text(s->now());
    // The stored date is the guard against a second reward; a new China date makes the next
    // check-in possible.
    if (user.check_in_days.contains(today)) return reply_failure(response, 409, "already_checked_in", "今天已经签到过了");
    user.check_in_days.insert(today);
    user.points += kCheckInRewardPoints;
    s->add_ledger(user, kCheckInRewardPoints, "每日签到");
    // Taken after the date, points and ledger have been updated, so the answer shows the new
    // balance and a streak that includes today.
    Json status = check_in_status(user);
    status["claimedPoints"] = points_json(kCheckInRewardPoints);
    reply_success(response, std::move(status));
  }));

  // --- Model catalogue ---------------------------------------------------------------------------------

  server.Get("/api/models/catalog", authorized([](User&, Request const& request, Response& response) {
    // Built once, on the first authorized request, and reused afterwards. The tag is a hash of
    // these exact bytes, so the body sent must be this same string.
    static std::string const body = to_compact_json(catalog_document());
    static std::string const etag = "\"" + hex_lower(sha256(body)).substr(0, 16) + "\"";
    response.set_header("ETag", etag);
    response.set_header("Cache-Control", "no-cache");
    std::string const wanted = request.get_header_value("If-None-Match");
    // If-None-Match may list several tags separated by commas. For "x", W/"y" the loop compares
    // "x" and then "y", with the quotes as part of the tag. When no comma is left, min turns npos
    // into the length, and the next position lies past the end and stops the loop.
    for (std::size_t at = 0; !wanted.empty() && at <= wanted.size();) {
      std::size_t end = std::min(wanted.find(',', at), wanted.size());
      std::string_view tag = trim_ascii_whitespace(std::string_view(wanted).substr(at, end - at));
      // The weak marker is dropped because If-None-Match uses weak comparison, in which W/"y" and
      // "y" are equal.
      if (tag.starts_with("W/")) tag.remove_prefix(2);
      if (tag == etag || tag == "*") {
        // The ETag and Cache-Control headers are already set at this point, so the 304 answer
        // carries them too, without a body.
        response.status = 304;
        return;
      }
      at = end + 1;
    }
    response.status = 200;
    response.set_content(body, "application/json; charset=utf-8");
  }));
}

}  // namespace orv::dev_services
