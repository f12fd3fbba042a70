#include "host/command_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace orv {
namespace {

class RecordingHandler : public CommandHandler {
 public:
  void handle(CommandRequest request, CommandReply reply) override {
    names.push_back(request.name);
    reply(Json{{"handled", request.name}});
  }
  std::vector<std::string> names;
};

class EchoPlugin : public Plugin {
 public:
  std::string_view name() const override { return "echo"; }
  Result<std::optional<int>> initialize(PluginInit const&) override { return std::optional<int>(); }
  void handle_command(std::string_view command, Json const& args, CommandReply reply) override {
    if (command == "say") {
      reply(args);
    } else {
      Plugin::handle_command(command, args, std::move(reply));
    }
  }
};

Result<Json> route(CommandRouter const& router, std::string name, std::string origin, Json body = Json::object()) {
  Result<Json> answer = fail("no answer");
  router.route(CommandRequest{std::move(name), std::move(body), "main", std::move(origin)},
               [&](Result<Json> result) { answer = std::move(result); });
  return answer;
}

TEST(CommandRouter, RoutesPluginCommandsAndOwnCommands) {
  auto handler = std::make_shared<RecordingHandler>();
  EchoPlugin echo;
  CommandRouter router({&echo}, handler, {"app://localhost"});

  EXPECT_EQ(route(router, "plugin:echo|say", "app://localhost", Json{{"x", 1}}), Json({{"x", 1}}));
  EXPECT_EQ(route(router, "plugin:echo|shout", "app://localhost").error(), "Command shout not found");
  EXPECT_EQ(route(router, "plugin:nobody|say", "app://localhost").error(), "Command plugin:nobody|say not found");
  EXPECT_EQ(route(router, "list_tasks", "app://localhost"), Json({{"handled", "list_tasks"}}));
  EXPECT_EQ(handler->names, std::vector<std::string>{"list_tasks"});
}

TEST(CommandRouter, RefusesPagesTheApplicationDoesNotServe) {
  auto handler = std::make_shared<RecordingHandler>();
  EchoPlugin echo;
  CommandRouter router({&echo}, handler, {"app://localhost"});
  for (std::string origin : {"https://example.com", "", "app://evil"}) {
    EXPECT_EQ(route(router, "list_tasks", origin).error(), "Command list_tasks not allowed by ACL") << origin;
    EXPECT_EQ(route(router, "plugin:echo|say", origin).error(), "Command plugin:echo|say not allowed by ACL");
  }
  EXPECT_TRUE(handler->names.empty());
}

TEST(CommandRouter, AThrowingCommandFailsItsCallOnly) {
  class Throwing : public CommandHandler {
   public:
    void handle(CommandRequest, CommandReply) override { throw std::runtime_error("boom"); }
  };
  CommandRouter router({}, std::make_shared<Throwing>(), {"app://localhost"});
  auto answer = route(router, "explode", "app://localhost");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "command explode panicked: boom");
}

TEST(IpcThread, RunsJobsInArrivalOrderOffTheCallingThread) {
  IpcThread& ipc = IpcThread::start();
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 500; ++i) {
    ipc.post([&, i] {
      seen.push_back(i);
      threads.insert(std::this_thread::get_id());
      if (i == 499) {
        done.set_value();
      }
    });
  }
  done.get_future().wait();
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// The count that lets a cheap call skip the thread: idle only once every posted job has run, a throwing one too.
TEST(IpcThread, IsIdleOnlyWhenEveryPostedJobHasRun) {
  IpcThread& ipc = IpcThread::start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ipc.post([released] { released.wait(); });
  ipc.post([] { throw std::runtime_error("a bug in a job"); });
  EXPECT_FALSE(ipc.idle());
  release.set_value();
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ipc.idle() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ipc.idle());
}

TEST(CommandRouter, OnlyTheHandlersCheapCommandsAreRoutedAtOnce) {
  class CheapHandler : public RecordingHandler {
   public:
    bool answers_at_once(std::string_view command) const override { return command == "cheap"; }
  };
  auto handler = std::make_shared<CheapHandler>();
  CommandRouter router({}, handler, {"app://localhost"});
  auto call = [](std::string name) { return CommandRequest{std::move(name), Json::object(), "main", "app://localhost"}; };
  EXPECT_TRUE(router.answers_at_once(call("cheap")));
  EXPECT_FALSE(router.answers_at_once(call("other")));
  EXPECT_FALSE(router.answers_at_once(call("plugin:cheap|cheap")));

  // Routed at once, the call passes the same checks and is answered before the routing returns.
  Result<Json> answer = fail("no answer");
  router.route_unread_at_once(call("cheap"), UnreadArguments{.json = "{}"}, [&](Result<Json> result) { answer = std::move(result); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["handled"], "cheap");
  CommandRequest foreign = call("cheap");
  foreign.origin = "https://example.com";
  router.route_unread_at_once(std::move(foreign), UnreadArguments{.json = "{}"}, [&](Result<Json> result) { answer = std::move(result); });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Command cheap not allowed by ACL");
}

}  // namespace
}  // namespace orv
