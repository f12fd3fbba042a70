/*
 * Drives the media commands through the dispatcher and turns each asynchronous reply into a plain
 * return value. The fixture puts the video and cancellation state into the app before it builds
 * the dispatcher, whose executor runs tasks on detached threads. One test follows a video token
 * from registration to release and checks what later calls answer. The other sends audio in
 * refused and accepted forms.
 */
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "media/transcription_cancellations.h"
#include "media/video_source_state.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

// The media commands behind the dispatcher, as the interface calls them.
class MediaCommands : public ::testing::Test {
 protected:
  MediaCommands() : app_(HeadlessApp::Paths{.app_data_dir = dir_.path(), .app_log_dir = dir_.path(), .resource_dir = dir_.path()}) {
    app_.state().manage(std::make_shared<VideoSourceState>());
    app_.state().manage(std::make_shared<TranscriptionCancellations>());
    DispatcherOptions options;
    register_all_commands(options.handlers);
    options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    dispatcher_.emplace(app_, std::move(options));
  }

  Result<Json> call(std::string name, Json body) {
    // Shared ownership keeps the promise alive for the callback: get can return while set_value is
    // still finishing on the other thread.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher_->handle({std::move(name), std::move(body), "main", "app://localhost"},
                        [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    return answer.get();
  }

  // Declared first because app_ takes its path during construction.
  testing::TempDir dir_;
  HeadlessApp app_;
  // Optional so that it can be built in the constructor body, after app_ has its state; declared
  // last, it is destroyed before app_.
  std::optional<CommandDispatcher> dispatcher_;
};

TEST_F(MediaCommands, VideoSourceCommands) {
  // The 15 bytes are the four-byte head, the ten characters of " webm body" and the literal's
  // closing zero.
  auto const video = dir_.write("clip.webm", std::string("\x1a\x45\xdf\xa3 webm body", 15));
  auto info = call("register_video_source", Json{{"path", video.string()}});
  ASSERT_TRUE(info) << info.error();
  std::string const token = (*info)["token"];
  EXPECT_EQ((*info)["mimeType"], "video/webm");
  EXPECT_EQ((*info)["size"], 15);
  EXPECT_TRUE(std::string((*info)["playbackUrl"]).ends_with("/" + token));

  // Offset 4 skips the head, so the five bytes are a space (32) and "webm".
  auto bytes = call("read_video_source_range", Json::parse(R"({"offset":4,"length":5,"token":")" + token + "\"}"));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, Json::parse("[32,119,101,98,109]"));
  EXPECT_TRUE(call("read_video_source_range", Json::parse(R"({"offset":-1,"length":5,"token":")" + token + "\"}"))
                  .error()
                  .starts_with("invalid args `offset` for command `read_video_source_range`"));

  EXPECT_EQ(call("release_video_source", Json{{"token", token}}).value(), Json(nullptr));
  EXPECT_EQ(call("read_video_source_range", Json::parse(R"({"offset":0,"length":1,"token":")" + token + "\"}")).error(),
            "视频访问已失效，请重新添加");
  EXPECT_EQ(call("transcribe_video_source", Json{{"token", token}, {"callId", "c1"}}).error(),
            "视频访问已失效，请重新添加");
  // The refused transcription left no entry under c1, so there is nothing to cancel.
  EXPECT_EQ(call("cancel_local_transcription", Json{{"callId", "c1"}}).value(), Json(false));
}

TEST_F(MediaCommands, TranscribeAudioTakesBytesAsArrayOrBinary) {
  EXPECT_TRUE(call("transcribe_audio", Json{{"audio", "UklGRg=="}, {"mimeType", "audio/wav"}})
                  .error()
                  .starts_with("invalid args `audio` for command `transcribe_audio`"));
  // 256 does not fit in a byte, so the array is refused as an argument; the empty array below
  // decodes and fails later, with another text.
  EXPECT_TRUE(call("transcribe_audio", Json{{"audio", Json::array({1, 256})}, {"mimeType", "audio/wav"}})
                  .error()
                  .starts_with("invalid args `audio`"));
  EXPECT_EQ(call("transcribe_audio", Json{{"audio", Json::array()}, {"mimeType", "audio/wav"}}).error(), "没有收到语音内容");

  // A WAV clip of one second of tone, sent as a number array and as bytes (a page's Uint8Array), goes
  // through the audio extraction and the development Whisper stand-in.
  std::string wav = "RIFF";
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of format chunk, 8 of data header,
  // then 32000 of samples.
  put(36 + 32000, 4);
  wav += "WAVEfmt ";
  put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(32000, 4), put(2, 2), put(16, 2);
  wav += "data";
  put(32000, 4);
  // 16000 two-byte samples at 16 kHz make one second; a period of 40 samples gives a 400 Hz square
  // wave.
  for (int i = 0; i < 16000; ++i) put(static_cast<std::uint16_t>(i % 40 < 20 ? 8000 : -8000), 2);
  std::vector<std::uint8_t> const clip(wav.begin(), wav.end());
  for (Json audio : {Json(clip), Json::binary(clip)}) {
    auto text = call("transcribe_audio", Json{{"audio", audio}, {"mimeType", " Audio/WAV; x=1"}, {"callId", "c2"}});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "heard 1.0 s of speech and 0.0 s of silence");
  }
  EXPECT_EQ(call("cancel_local_transcription", Json{{"callId", "c2"}}).value(), Json(false)) << "released at the end";
}

}  // namespace
}  // namespace orv
