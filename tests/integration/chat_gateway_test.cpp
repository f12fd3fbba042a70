// The chat stream, the web search and the chat completion against the dev services' model gateway on
// loopback, with faults scripted there and the waits between attempts taken by a recording sleeper.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "chat/chat_commands.h"
#include "chat/chat_completion.h"
#include "chat/chat_settings.h"
#include "chat/chat_stream.h"
#include "command/http_clients.h"
#include "context/app_context.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "support/text.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/accounts/test_app.h"
#include "tools/dev-services/dev_services.h"
#include "tools/dev-services/model_gateway.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using dev_services::GatewayAnswer;
using dev_services::GatewayScript;

// Events from the chat thread, kept as the interface would receive them.
class SharedSink final : public ChatEventSink {
 public:
  // Runs on the chat thread while the test thread may be reading, hence the lock.
  void emit_chat_event(ChatEvent const& event) override {
    std::lock_guard lock(mutex_);
    payloads_.push_back(chat_event_payload(event));
  }
  // Returns a copy, so the caller can go through the events without holding the lock.
  std::vector<Json> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> payloads_;
};

std::vector<std::string> types_of(std::vector<Json> const& events) {
  std::vector<std::string> types;
  for (auto const& event : events) types.push_back(event["type"].get<std::string>());
  return types;
}

// Search events also carry a `delta` field, so the type decides what counts as answer text.
std::string joined_deltas(std::vector<Json> const& events) {
  std::string text;
  for (auto const& event : events)
    if (event["type"] == "delta") text += event["delta"].get<std::string>();
  return text;
}

// A loopback port that nothing listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which lets the system pick a free one; getsockname then
  // reads which one it was.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Closing the socket frees the port, so a later connection to it is refused.
  close(fd);
  return ntohs(address.sin_port);
}

std::vector<ChatMessageInput> ask(std::string question) { return {{"user", std::move(question), {}}}; }

// Each test gets its own gateway, settings folder, app, registry and sink. A test scripts the
// gateway first, then calls `stream`, then compares the sink's events with the requests the
// gateway recorded. Unscripted requests get the gateway's ordinary answer.
class ChatGatewayTest : public ::testing::Test {
 protected:
  // The services must be up before the settings file can name their address and before their demo
  // key can be stored in the session.
  void SetUp() override {
    dev_services::DevServicesOptions options;
    options.stream_pause = 1ms;
    auto started = dev_services::DevServices::start(options);
    ASSERT_TRUE(started) << started.error();
    services = std::move(*started);
    // Clearing the proxy keeps a proxy setting of the machine from catching the loopback requests.
    // The time limit is read when a client is built, not when the builder is installed.
    set_http_client_builder_for_testing([this](HttpClientOptions client_options) {
      client_options.proxy = {};
      if (client_time_limit) client_options.time_limit = *client_time_limit;
      return HttpClient::build(client_options);
    });
    use_gateway(services->model_gateway_base_url());
    api_key = services->accounts().demo_model_api_key();
    ASSERT_TRUE(set_session_model_api_key(app.session(), api_key));
  }

  // The builder installed in SetUp captures the fixture, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { set_http_client_builder_for_testing(nullptr); }

  // Overwrites the settings file, so a test can call it again to move the app to another address.
  void use_gateway(std::string const& base_url) {
    temp.write("provider-settings.json", Json{{"baseUrl", base_url}}.dump());
  }

  dev_services::ModelGateway& gateway() { return services->model_gateway(); }

  // The seams hold a copy of the sink pointer, and `wait_for_chat_thread` relies on that extra
  // reference. The sleeper only notes the delay and returns at once, so retries cost no real time.
  // It appends without a lock, so `sleeps` is to be read after the thread has ended.
  ChatStreamSeams seams() {
    return ChatStreamSeams{
        .sink = sink,
        .sleep = [this](std::chrono::milliseconds delay) { sleeps.push_back(delay.count()); },
        .now = now,
    };
  }

  // Starts a request and waits for its chat thread to end; answers its events.
  std::vector<Json> stream(std::string const& model, std::vector<ChatMessageInput> messages, bool web_search = false,
                           std::string const& request_id = "req-1") {
    // The seams are a temporary here, so once the call returns the fixture keeps no second
    // reference to the sink.
    auto started = start_chat_stream(app, registry, request_id, model, "medium", std::move(messages), web_search,
                                     false, seams());
    EXPECT_TRUE(started) << (started ? "" : started.error());
    wait_for_chat_thread();
    // The sink collects everything sent to it, so a second request in the same test needs a new
    // sink, or its events follow the first one's.
    return sink->payloads();
  }

  // The thread holds the sink until it ends.
  void wait_for_chat_thread() {
    // The fixture's own pointer counts as one, so a count above one means the chat thread still
    // holds the sink. The time limit turns a hung thread into a failed test.
    auto const give_up = std::chrono::steady_clock::now() + 20s;
    while (sink.use_count() > 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(sink.use_count(), 1) << "the chat thread did not end";
  }

  std::unique_ptr<dev_services::DevServices> services;
  // Declared before `app`, which is built from its path; members are destroyed in reverse order,
  // so the folder outlasts the app.
  testing::TempDir temp;
  testing::AccountsTestApp app{temp.path()};
  std::shared_ptr<ChatCancellations> registry = std::make_shared<ChatCancellations>();
  std::shared_ptr<SharedSink> sink = std::make_shared<SharedSink>();
  std::vector<std::int64_t> sleeps;
  // Stays empty unless a test sets it. `seams` copies it, so it must be set before the request
  // starts.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::optional<std::chrono::milliseconds> client_time_limit;
  std::string api_key;
};

TEST_F(ChatGatewayTest, ResponsesAnswerStreamsWithTheRequestEnvelope) {
  auto events = stream("gpt-5", {{"user", "你好", {}}, {"assistant", "在", {}}, {"user", "讲个笑话", {}}});

  auto types = types_of(events);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.back(), "complete");
  types.pop_back();
  // With the final `complete` removed, what is left must be deltas alone, with no retry or search
  // event among them.
  EXPECT_EQ(types, std::vector<std::string>(types.size(), "delta"));
  EXPECT_NE(joined_deltas(events).find("讲个笑话"), std::string::npos);
  // Offsets count UTF-16 units, as JavaScript strings do, so the second delta starts at the length
  // of the first in those units, not in bytes.
  EXPECT_EQ(events[1]["offset"], Json(count_utf16_units(events[0]["delta"].get<std::string>())));
  EXPECT_TRUE(events.back()["usage"].contains("output_tokens"));

  auto requests = gateway().requests();
  ASSERT_EQ(requests.size(), 1u);
  auto const& sent = requests[0];
  EXPECT_EQ(sent.path, "/v1/responses");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + api_key);
  EXPECT_EQ(sent.header("Idempotency-Key"), "req-1");
  // An empty optional means the header was not sent at all; it belongs to the `/v1/messages`
  // requests.
  EXPECT_EQ(sent.header("anthropic-version"), std::nullopt);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("X-Orvendale-Version"), std::string(kVersionText));
  EXPECT_EQ(sent.header("X-Orvendale-Mode"), "chat");
  EXPECT_EQ(sent.header("X-Orvendale-Message-Count"), "3");
  // Characters are counted across the three messages, not bytes: 2 for 你好, 1 for 在 and 4 for 讲个笑话
  // make 7.
  EXPECT_EQ(sent.header("X-Orvendale-Text-Chars"), "7");
  EXPECT_EQ(sent.header("X-Orvendale-Image-Count"), "0");
  EXPECT_EQ(sent.header("X-Orvendale-Image-Bytes"), "0");
  Json body = sent.json().value();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["model"], "gpt-5");
  // Deregistered when the thread ended.
  EXPECT_TRUE((*registry->entries_for_testing().lock())->empty());
}

TEST_F(ChatGatewayTest, MessagesAnswerStreamsWithUsageFromBothEvents) {
  auto events = stream("claude-sonnet-4-5", ask("你好"));

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "complete");
  // The final event has to merge both counts, since this protocol reports input and output usage
  // in separate events.
  EXPECT_TRUE(events.back()["usage"].contains("input_tokens"));
  EXPECT_TRUE(events.back()["usage"].contains("output_tokens"));
  EXPECT_NE(joined_deltas(events).find("claude-sonnet-4-5"), std::string::npos);

  auto requests = gateway().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + api_key);
  EXPECT_EQ(requests[0].header("Idempotency-Key"), "req-1");
  EXPECT_EQ(requests[0].header("X-Orvendale-Mode"), "chat");
}

TEST_F(ChatGatewayTest, FiveOverloadedAnswersRetryWithTheirDelaysThenReportTheLast) {
  // One script is used up per request, so five of them cover the whole allowance of attempts.
  for (int i = 0; i < 5; ++i) gateway().script(GatewayScript{.status = 503});
  auto events = stream("gpt-5", ask("你好"));

  ASSERT_EQ(events.size(), 5u);
  // A retry event names the attempt about to start, so the first event says 2. Its delay is that
  // of the attempt that just failed: event 0 carries the delay for attempt 1, which is 440 ms.
  for (std::uint32_t attempt = 2; attempt <= 5; ++attempt) {
    Json const& retry = events[attempt - 2];
    EXPECT_EQ(retry["type"], "retry");
    EXPECT_EQ(retry["attempt"], attempt);
    EXPECT_EQ(retry["maxAttempts"], 5);
    EXPECT_EQ(retry["delayMs"], chat_retry_delay_ms(attempt - 1));
    EXPECT_EQ(retry["error"], "模型服务暂时不可用（HTTP 503 Service Unavailable）");
  }
  EXPECT_EQ(events[4]["type"], "error");
  EXPECT_EQ(events[4]["error"], "模型服务暂时不可用，已自动重试 4 次，请稍后再试（HTTP 503 Service Unavailable）");
  // Five attempts have four waits between them; nothing is slept after the last failure.
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{440, 750, 1760, 3000}));

  auto requests = gateway().requests();
  ASSERT_EQ(requests.size(), 5u);
  // A repeat must be the same request: the same body under the same idempotency key, so the
  // gateway can recognise it.
  for (auto const& sent : requests) {
    EXPECT_EQ(sent.header("Idempotency-Key"), "req-1");
    EXPECT_EQ(sent.header("X-Orvendale-Message-Count"), "1");
    EXPECT_EQ(sent.body, requests[0].body);
  }
}

TEST_F(ChatGatewayTest, PassingOverloadsRecoverAndOtherStatusesAreNotRetried) {
  gateway().script(GatewayScript{.status = 429});
  // An overload with an HTML body is still retried, and its message is built from the status
  // instead of the body.
  gateway().script(GatewayScript{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"});
  gateway().script(GatewayScript{.status = 504});
  auto events = stream("claude-sonnet-4-5", ask("你好"));

  auto types = types_of(events);
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(events[0]["error"], "模型服务暂时不可用（HTTP 429 Too Many Requests）");
  EXPECT_EQ(events[1]["error"], "模型服务暂时不可用（HTTP 502 Bad Gateway）");
  EXPECT_EQ(events[2]["error"], "模型服务暂时不可用（HTTP 504 Gateway Timeout）");
  EXPECT_EQ(types[3], "delta");
  EXPECT_EQ(types.back(), "complete");
  // Three overloaded attempts and the one that was answered.
  EXPECT_EQ(gateway().requests().size(), 4u);

  // A 500 goes straight to the reader.
  sink = std::make_shared<SharedSink>();
  // The fresh sink above keeps the earlier events out of the count, so a single event here proves
  // there was no retry.
  gateway().script(GatewayScript{.status = 500, .message = "内部错误"});
  events = stream("claude-sonnet-4-5", ask("你好"), false, "req-2");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["error"], "内部错误（HTTP 500 Internal Server Error）");
}

TEST_F(ChatGatewayTest, ClosedPortRetriesThenGivesTheConnectionFailure) {
  use_gateway("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1");
  auto events = stream("gpt-5", ask("你好"));

  // Four retry events and the final error. A refused connection is retried like an overload, but
  // no HTTP status is named since no answer came.
  ASSERT_EQ(events.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i]["type"], "retry");
    EXPECT_EQ(events[i]["error"], "模型服务连接不稳定");
  }
  EXPECT_EQ(events[4]["type"], "error");
  EXPECT_EQ(events[4]["error"], "模型服务连接失败，已自动重试 4 次，请稍后再试");
  EXPECT_EQ(sleeps.size(), 4u);
}

TEST_F(ChatGatewayTest, NoRetryOnceTheRecoveryBudgetIsSpent) {
  struct Case {
    GatewayScript script;
    std::optional<std::chrono::milliseconds> client_limit;
    char const* error;
  };
  // The first case fails with an answer, the second without one: the gateway holds the head for
  // 400 ms while the client gives up after 100 ms.
  Case const cases[] = {
      {GatewayScript{.status = 503}, std::nullopt,
       "模型服务暂时不可用（HTTP 503 Service Unavailable），已超过恢复预算，请稍后再试"},
      {GatewayScript{.pause_before_head = 400ms}, 100ms, "模型服务连接不稳定，已超过恢复预算，请稍后再试"},
  };
  int index = 0;
  for (auto const& c : cases) {
    // Replaces the builder from SetUp for this case, so the proxy has to be cleared here as well.
    set_http_client_builder_for_testing([limit = c.client_limit](HttpClientOptions options) {
      options.proxy = {};
      if (limit) options.time_limit = *limit;
      return HttpClient::build(options);
    });
    // Each reading of the clock is 90 s after the one before.
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    // The time lives behind a shared pointer, so copies of this function advance the same clock.
    // The readings are 90 s, 180 s and so on, which spends the budget at the first failure without
    // any waiting.
    now = [clock] { return *clock += 90s; };
    sink = std::make_shared<SharedSink>();
    gateway().script(c.script);
    auto events = stream("gpt-5", ask("你好"), false, "req-" + std::to_string(++index));
    // The failure would be retried under a real clock; here the error has to come at once, with no
    // retry event before it.
    ASSERT_EQ(events.size(), 1u) << c.error;
    EXPECT_EQ(events[0]["type"], "error");
    EXPECT_EQ(events[0]["error"], c.error);
  }
  // `sleeps` is not cleared between the cases, so this covers both of them.
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(ChatGatewayTest, BrokenConnectionsAreReportedNotRetried) {
  // The gateway accepts the connection and then closes it without answering. Unlike a refused
  // connection, this may have reached the model, so it is not repeated.
  gateway().script(GatewayScript{.drop_before_head = true});
  auto events = stream("gpt-5", ask("你好"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]["error"].get<std::string>().starts_with("对话请求失败：")) << events[0];

  sink = std::make_shared<SharedSink>();
  // The stream breaks after it has begun, so deltas may come before the error and only the last
  // event is checked.
  gateway().script(GatewayScript{.drop_after_events = 5});
  events = stream("claude-sonnet-4-5", ask("你好"), false, "req-2");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_TRUE(events.back()["error"].get<std::string>().starts_with("模型响应读取中断：")) << events.back();
  // One request for each stream, so neither failure was retried.
  EXPECT_EQ(gateway().requests().size(), 2u);
}

TEST_F(ChatGatewayTest, SearchResultsGoIntoTheInstructions) {
  // This model has no search of its own here, so a separate search request goes out before the
  // chat request.
  auto events = stream("deepseek-chat", ask("帮我查一下今天的新闻"), true);

  EXPECT_EQ(types_of(events).back(), "complete");
  // A successful search shows only in the instructions; the reader gets a `search` event when it
  // fails, as the next test shows.
  for (auto const& event : events) EXPECT_NE(event["type"], "search");
  auto requests = gateway().requests();
  ASSERT_EQ(requests.size(), 2u);
  auto const& search = requests[0];
  EXPECT_EQ(search.path, "/v1/responses");
  EXPECT_EQ(search.header("Authorization"), "Bearer " + api_key);
  EXPECT_EQ(search.header("X-Orvendale-Mode"), "search");
  // The search carries neither the message count nor the idempotency key of the chat request.
  EXPECT_EQ(search.header("X-Orvendale-Message-Count"), std::nullopt);
  EXPECT_EQ(search.header("Idempotency-Key"), std::nullopt);
  Json search_body = search.json().value();
  EXPECT_EQ(search_body["model"], kWebSearchModel);
  EXPECT_EQ(search_body["tools"], Json::parse(R"([{"type":"web_search"}])"));
  EXPECT_EQ(search_body["input"][0]["content"][0]["text"], "帮我查一下今天的新闻");
  EXPECT_EQ(search_body["stream"], false);

  // The second request is the chat itself, and it must contain the search summary and its list of
  // sources.
  std::string const instructions = requests[1].json().value()["instructions"].get<std::string>();
  EXPECT_NE(instructions.find("</web_search_results>"), std::string::npos);
  EXPECT_NE(instructions.find("联网检索摘要"), std::string::npos);
  EXPECT_NE(instructions.find("来源：\n- [本地资料一"), std::string::npos);
  EXPECT_EQ(requests[1].header("X-Orvendale-Mode"), "chat");
}

TEST_F(ChatGatewayTest, AFailingSearchStillLetsTheChatAnswer) {
  // The search is the first request, so it takes this script, and the chat request after it gets
  // the ordinary answer.
  gateway().script(GatewayScript{.status = 500, .body = "not json", .content_type = "text/plain"});
  auto events = stream("claude-sonnet-4-5", ask("最新的汇率是多少"), true);

  ASSERT_GE(events.size(), 2u);
  // The notice comes before any answer text and uses the `delta` field for its wording.
  EXPECT_EQ(events[0], Json::parse(R"({"requestId":"req-1","type":"search","delta":"本次未检索到实时资料",
      "error":null,"usage":null})"));
  EXPECT_EQ(events.back()["type"], "complete");
  auto requests = gateway().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v1/messages");
  // With nothing found, the system prompt must not contain even an empty results block.
  EXPECT_EQ(requests[1].json().value()["system"].dump().find("</web_search_results>"), std::string::npos);
}

TEST_F(ChatGatewayTest, WebSearchChoices) {
  // Native tools: no worker, the body asks for the hosted tool.
  auto events = stream("gpt-5", ask("今天的新闻"), true);
  EXPECT_EQ(types_of(events).back(), "complete");
  auto requests = gateway().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The model searches by itself: the tool is named in the chat request, and that request is the
  // only one.
  EXPECT_NE(requests[0].json().value()["tools"].dump().find("web_search"), std::string::npos);

  // A question that needs no fresh facts: no search.
  sink = std::make_shared<SharedSink>();
  stream("deepseek-chat", ask("写一首诗"), true, "req-2");
  // The gateway keeps counting through the test: one request from before and one chat request now,
  // so no search was made.
  EXPECT_EQ(gateway().requests().size(), 2u);

  // Nothing to search for: an error and no model request.
  sink = std::make_shared<SharedSink>();
  // An image without text leaves no question to search for.
  events = stream("deepseek-chat", {{"user", "", {"data:image/png;base64,iVBORw0KGgo="}}}, true, "req-3");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["error"], "没有可用于联网搜索的问题");
  // Still two, so the request was refused before anything was sent.
  EXPECT_EQ(gateway().requests().size(), 2u);
}

TEST_F(ChatGatewayTest, CancelBeforeTheFirstAttemptSendsNothing) {
  // The clock is read just before attempt 1: cancel there.
  now = [this] {
    // Runs on the chat thread, when it reads the clock. A result of true shows that the request is
    // registered by then and can be cancelled.
    EXPECT_EQ(registry->cancel("req-1"), Result<bool>(true));
    return std::chrono::steady_clock::now();
  };
  auto events = stream("gpt-5", ask("你好"));
  // A cancelled request ends silently, without an error or a `complete` event.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(gateway().requests().empty());

  // A cancel during the web search takes effect when the chat request would start.
  now = nullptr;
  // Holds the search answer back long enough for the cancel below to arrive while the search is
  // still running.
  gateway().script(GatewayScript{.pause_before_head = 300ms});
  // Started directly, because `stream` would wait for the thread to end and leave no moment to
  // cancel.
  auto started = start_chat_stream(app, registry, "req-2", "deepseek-chat", "low", ask("帮我查一下新闻"), true, false, seams());
  ASSERT_TRUE(started);
  // Cancelling before the gateway has seen the search would test the earlier case again.
  ASSERT_TRUE(gateway().wait_for_requests(1, 5s));
  NoImageFlights images;
  EXPECT_EQ(chat_cancel("req-2", *registry, images), Result<Json>(Json(true)));
  wait_for_chat_thread();
  EXPECT_TRUE(sink->payloads().empty());
  // Only the search was sent; the chat request that would have followed it was not.
  EXPECT_EQ(gateway().requests().size(), 1u);
}

TEST_F(ChatGatewayTest, CommandChecksRefuseBeforeAnythingStarts) {
  // The checks are taken one at a time, and each refusal is returned to the caller instead of
  // being sent as an event.
  EXPECT_EQ(start_chat_stream(app, registry, "r", "gpt-5", "low", {}, false, false, seams()).error(), "对话内容不能为空");
  // Roles are compared exactly, so `User` with a capital letter is refused.
  EXPECT_EQ(start_chat_stream(app, registry, "r", "gpt-5", "low", {{"User", "x", {}}}, false, false, seams()).error(),
            "对话消息角色无效");
  ASSERT_TRUE(clear_session_model_api_key(app.session()));
  EXPECT_EQ(start_chat_stream(app, registry, "r", "gpt-5", "low", ask("x"), false, false, seams()).error(),
            "请先登录私有 API");
  std::filesystem::remove(temp.path() / "provider-settings.json");
  // The key is still missing at this point, so this message shows that the settings are checked
  // before the key.
  EXPECT_EQ(start_chat_stream(app, registry, "r", "gpt-5", "low", ask("x"), false, false, seams()).error(),
            "尚未配置私有 API");
  EXPECT_EQ(complete_chat(app, "gpt-5", "low", {}).error(), "对话内容不能为空");
  EXPECT_EQ(complete_chat(app, "gpt-5", "low", ask("x")).error(), "尚未配置私有 API");
  // A refused request must leave no entry in the registry, no event and no request behind.
  EXPECT_TRUE((*registry->entries_for_testing().lock())->empty());
  EXPECT_TRUE(sink->payloads().empty());
  EXPECT_TRUE(gateway().requests().empty());
}

TEST_F(ChatGatewayTest, ClientThatCannotBeBuiltFailsStreamAndCompletionAlike) {
  set_http_client_builder_for_testing([](HttpClientOptions) -> Result<HttpClient> { return fail("无法创建连接池"); });
  auto events = stream("gpt-5", ask("你好"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["error"], "无法创建连接池");
  EXPECT_EQ(complete_chat(app, "gpt-5", "low", ask("你好")).error(), "无法创建连接池");
  // The stream and the completion ask for a client one after the other, yet it is built once: the
  // second gets the stored failure.
  EXPECT_EQ(model_http_client_build_count(), 1);
}

TEST_F(ChatGatewayTest, CompletionAnswersInOnePiece) {
  GatewayAnswer with_sources{.text = "答案", .sources = {{"https://a.example/1", " 甲 "}, {"https://b.example/2", "乙"}}};
  // Text made only of spaces and line breaks counts as no answer.
  GatewayAnswer blank{.text = " \n \n"};
  struct Case {
    std::string model;
    std::optional<GatewayScript> script;
    // Compared as a prefix, because some errors end in details that come from the network or JSON
    // library.
    std::string expected;  // the answer, or the start of the error
    bool error = false;
  };
  // The titles of the sources are trimmed, so " 甲 " becomes [甲], while the gateway's own error
  // message keeps its spaces and line break. The 502 must fail at once: a retry would meet no
  // script, get the ordinary answer and succeed.
  std::vector<Case> const cases = {
      // First, on a fresh connection: the client retries a reused one that closes unanswered on its own.
      {"gpt-5", GatewayScript{.drop_before_head = true}, "对话请求失败：", true},
      {"gpt-5", GatewayScript{.answer = with_sources},
       "答案\n\n来源：\n- [甲](https://a.example/1)\n- [乙](https://b.example/2)"},
      {"claude-sonnet-4-5", std::nullopt, "你好！这里是本地开发服务的模拟模型 claude-sonnet-4-5"},
      {"gpt-5", GatewayScript{.status = 401, .message = "  密钥\n无效 "}, "  密钥\n无效 （HTTP 401 Unauthorized）", true},
      {"gpt-5", GatewayScript{.status = 400, .body = "{}"}, "模型接口返回错误（HTTP 400 Bad Request）", true},
      {"gpt-5", GatewayScript{.status = 502, .body = "<html>bad</html>", .content_type = "text/html"}, "对话响应无效：", true},
      {"gpt-5", GatewayScript{.answer = blank}, "模型没有返回文本内容", true},
  };
  for (auto const& c : cases) {
    // A case without a script gets the gateway's ordinary answer.
    if (c.script) gateway().script(*c.script);
    auto answer = run_chat_completion(app, c.model, "low", ask("你好"));
    if (c.error) {
      ASSERT_FALSE(answer) << c.expected;
      EXPECT_TRUE(answer.error().starts_with(c.expected)) << answer.error();
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(answer->starts_with(c.expected)) << *answer;
    }
  }
  // Checked over all the requests of the cases above: a completion asks for the answer in one
  // piece and sends no idempotency key.
  for (auto const& sent : gateway().requests()) {
    EXPECT_EQ(sent.header("Idempotency-Key"), std::nullopt);
    EXPECT_EQ(sent.header("X-Orvendale-Mode"), "chat");
    EXPECT_EQ(sent.json().value()["stream"], false);
  }
}

TEST_F(ChatGatewayTest, CommandsThroughTheDispatcher) {
  // The commands look the registry up in the app's state, so it has to be there before the first
  // call.
  app.handle().state().manage(registry);
  DispatcherOptions options;
  register_all_commands(options.handlers);
  // Each task gets a thread of its own, so a command does not run on the thread that waits for its
  // reply.
  options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  CommandDispatcher dispatcher(app.handle(), std::move(options));
  // Turns the callback into a plain return value: it waits until the reply has set the promise.
  auto call = [&](std::string name, Json body) {
    std::promise<Result<Json>> replied;
    auto reply = replied.get_future();
    dispatcher.handle({std::move(name), std::move(body), "main", "app://localhost"},
                      [&replied](Result<Json> result) { replied.set_value(std::move(result)); });
    return reply.get();
  };
  Json const messages = Json::parse(R"([{"role":"user","text":"你好","images":[]}])");

  // The position found equals the byte length of the greeting, so the model's name has to follow
  // it directly.
  EXPECT_EQ(call("chat_complete", {{"model", "claude-sonnet-4-5"}, {"effort", "low"}, {"messages", messages}})
                .value()
                .get<std::string>()
                .find("claude-sonnet-4-5"),
            std::string("你好！这里是本地开发服务的模拟模型 ").size());
  // An unknown request id is answered with false, not with an error.
  EXPECT_EQ(call("chat_cancel", {{"requestId", "nobody"}}).value(), Json(false));
  // The number 1 is not taken as true; the arguments are refused before a chat starts.
  EXPECT_TRUE(call("chat_stream", {{"requestId", "r"}, {"model", "gpt-5"}, {"effort", "low"}, {"messages", messages},
                                   {"webSearch", 1}, {"fastMode", false}})
                  .error()
                  .starts_with("invalid args `webSearch` for command `chat_stream`"));

  // The command answers null once the stream has started; the text itself arrives through events.
  EXPECT_EQ(call("chat_stream", {{"requestId", "r"}, {"model", "gpt-5"}, {"effort", "low"}, {"messages", messages},
                                 {"webSearch", false}, {"fastMode", true}})
                .value(),
            Json(nullptr));
  // The events reach the app's windows; the last one completes the answer.
  auto const give_up = std::chrono::steady_clock::now() + 10s;
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    auto events = app.handle().events();
    if (!events.empty() && events.back().payload["type"] == "complete") break;
    // Waits for more events than the snapshot held, so one that arrives between the snapshot and
    // this call is not missed.
    seen = app.handle().wait_for_events_beyond(events.size(), give_up);
  }
  (void)seen;
  // Read again after the loop, which may also have ended at the time limit; the checks below then
  // fail.
  auto events = app.handle().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "chat-event");
  EXPECT_EQ(events.back().payload["type"], "complete");
  EXPECT_EQ(events.back().payload["requestId"], "r");
}

}  // namespace
}  // namespace orv
