/*
 * Covers the JSON form of chat events and the registry through which a running chat is cancelled.
 * Registering a request yields a shared flag for the running chat to watch, and a guard object
 * takes the entry out again when its scope ends. A cancel call asks the image canceller first and
 * turns to the registry only if that answers false. The tests use a recording sink and a fake
 * canceller to see what was sent and asked.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_commands.h"
#include "chat/chat_events.h"
#include "tests/unit/chat/recording_chat_sink.h"

namespace orv {
namespace {

// The first two forms carry an offset key, null when none is given, while the status form has no
// such key. The retry form has its own keys, and its maxAttempts of 5 is supplied by the emitter,
// not by the caller. Text stays as UTF-8 and is not escaped.
TEST(ChatEvents, EachFormCarriesExactlyItsKeys) {
  RecordingChatSink sink;
  emit_responses_chat_event(sink, "r1", "delta", "😀", std::nullopt, nullptr, 0);
  emit_messages_chat_event(sink, "r1", "complete", std::nullopt, std::nullopt, Json{{"input_tokens", 3}}, std::nullopt);
  emit_chat_status_event(sink, "r1", "search", "本次未检索到实时资料", std::nullopt);
  emit_chat_retry_event(sink, "r1", 2, "模型服务暂时不可用", 1500);
  EXPECT_EQ(sink.compact(), (std::vector<std::string>{
                                R"({"delta":"😀","error":null,"offset":0,"requestId":"r1","type":"delta","usage":null})",
                                R"({"delta":null,"error":null,"offset":null,"requestId":"r1","type":"complete","usage":{"input_tokens":3}})",
                                R"({"delta":"本次未检索到实时资料","error":null,"requestId":"r1","type":"search","usage":null})",
                                R"({"attempt":2,"delayMs":1500,"error":"模型服务暂时不可用","maxAttempts":5,"requestId":"r1","type":"retry"})",
                            }));
}

// Records the ids asked for and answers as told.
class FakeImageFlights final : public ImageFlightCanceller {
 public:
  Result<bool> cancel_image_flight(std::string_view id) override {
    // Keeps a string of its own, since the view need not outlive the call.
    asked.emplace_back(id);
    return answer;
  }
  // False stands for no image flight under this id, which lets the cancel call go on to the chat
  // registry.
  Result<bool> answer = false;
  std::vector<std::string> asked;
};

TEST(ChatCancellation, CancelStopsARunningRequestOnce) {
  auto registry = std::make_shared<ChatCancellations>();
  FakeImageFlights images;
  ChatCancelFlag flag = registry->register_request("r1");
  {
    ChatCancelRegistration guard("r1", registry, flag);
    EXPECT_EQ(chat_cancel("unknown", *registry, images), Json(false));
    EXPECT_EQ(chat_cancel("r1", *registry, images), Json(true));
    EXPECT_TRUE(flag->load());
    // The guard still holds the registration here, yet a second cancel reports false: only the
    // call that stops the request returns true.
    EXPECT_EQ(chat_cancel("r1", *registry, images), Json(false));
  }
  // The canceller was asked on every call, even for the id that no chat had registered.
  EXPECT_EQ(images.asked, (std::vector<std::string>{"unknown", "r1", "r1"}));
}

TEST(ChatCancellation, EndedRequestIsGone) {
  auto registry = std::make_shared<ChatCancellations>();
  NoImageFlights images;
  {
    // The guard ends with this block and removes the entry, so the cancel below finds nothing.
    ChatCancelRegistration guard("r1", registry, registry->register_request("r1"));
  }
  EXPECT_EQ(chat_cancel("r1", *registry, images), Json(false));
}

TEST(ChatCancellation, NewerRequestWithTheSameIdReplacesTheOlder) {
  auto registry = std::make_shared<ChatCancellations>();
  NoImageFlights images;
  ChatCancelFlag first = registry->register_request("same");
  auto first_guard = std::make_unique<ChatCancelRegistration>("same", registry, first);
  ChatCancelFlag second = registry->register_request("same");
  ChatCancelRegistration second_guard("same", registry, second);
  // Registering an id again cancels its older holder at once, so two chats do not run on under one
  // id.
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());

  // This is why a guard takes its flag as well as the id: removal by id alone would drop the newer
  // entry.
  first_guard.reset();  // the older thread ends: the newer entry stays
  EXPECT_EQ(chat_cancel("same", *registry, images), Json(true));
  EXPECT_TRUE(second->load());
}

TEST(ChatCancellation, ImageGenerationIsCancelledFirst) {
  auto registry = std::make_shared<ChatCancellations>();
  FakeImageFlights images;
  images.answer = true;
  // No chat is registered under this id yet, so the true can only come from the image canceller.
  EXPECT_EQ(chat_cancel("thread-1", *registry, images), Json(true));

  ChatCancelFlag flag = registry->register_request("thread-1");
  ChatCancelRegistration guard("thread-1", registry, flag);
  images.answer = fail("图片生成状态不可用");
  // An error from the canceller is passed on as it is and ends the call.
  EXPECT_EQ(chat_cancel("thread-1", *registry, images), Result<Json>(fail("图片生成状态不可用")));
  EXPECT_FALSE(flag->load());  // the chat registry is not looked at
}

TEST(ChatCancellation, PoisonedRegistry) {
  auto registry = std::make_shared<ChatCancellations>();
  NoImageFlights images;
  // Has to be registered before the poisoning, so that a real entry exists when cancelling fails.
  ChatCancelFlag before = registry->register_request("r1");
  registry->entries_for_testing().poison_for_testing();

  EXPECT_EQ(chat_cancel("r1", *registry, images), Result<Json>(fail("对话取消状态不可用")));
  ChatCancelFlag unregistered = registry->register_request("r2");  // the chat still runs, uncancellable
  ASSERT_NE(unregistered, nullptr);
  { ChatCancelRegistration guard("r1", registry, before); }  // deregistration does nothing
  // The failed cancel must not have set the flag of the earlier request.
  EXPECT_FALSE(before->load());
}

}  // namespace
}  // namespace orv
