// The real program under Xvfb with the stand-in Whisper program of the dev build. A WebM holding espeak-ng
// speech is opened on the 本地视频 page (the test answers the file dialog), plays from the loopback address past
// its first MiB and is transcribed; the same speech, as a voice clip of the chat composer, lands in the
// composer. Then the page sends 25 MiB clips to `transcribe_audio` as a Uint8Array and as a number array, and
// both arrive whole: the stand-in hears the same seconds in each. Screenshots go to gui-artifacts/local-media/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "host/gtk_host.h"
#include "support/base64.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the walk saw, for the checks after the program has ended.
struct MediaOutcome {
  std::mutex mutex;
  Json played;
  std::string video_transcript;
  std::string composer;
  Json voice;
  Json clips;
};

// The voice clip replaces the recorder's output; the microphone itself is WebKit's mock device, so the host's
// permission answer is what lets the recording start.
constexpr char kClipRecorderScript[] = R"js(
  const bytes = Uint8Array.from(atob(CLIP_BASE64), (c) => c.charCodeAt(0));
  window.__voice = { tracks: 0, size: bytes.length };
  class ClipRecorder {
    static isTypeSupported(type) { return type.startsWith('audio/webm'); }
    constructor(stream, options) {
      this.stream = stream;
      this.mimeType = (options && options.mimeType) || 'audio/webm';
      this.state = 'inactive';
      this.ondataavailable = null;
      this.onstop = null;
    }
    start() {
      this.state = 'recording';
      window.__voice.tracks = this.stream.getAudioTracks().length;
    }
    stop() {
      this.state = 'inactive';
      setTimeout(() => {
        if (this.ondataavailable) this.ondataavailable({ data: new Blob([bytes], { type: this.mimeType }) });
        if (this.onstop) this.onstop();
      }, 0);
    }
  }
  window.MediaRecorder = ClipRecorder;
  return true;
)js";

// A 16 kHz mono WAV of exactly SIZE bytes: three seconds of a loud tone, then silence.
constexpr char kLargeClipsScript[] = R"js(
  const wav = (size) => {
    const clip = new Uint8Array(size);
    const view = new DataView(clip.buffer);
    const text = (at, s) => { for (let i = 0; i < s.length; i++) clip[at + i] = s.charCodeAt(i); };
    text(0, 'RIFF'); view.setUint32(4, size - 8, true); text(8, 'WAVEfmt ');
    view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
    view.setUint32(24, 16000, true); view.setUint32(28, 32000, true); view.setUint16(32, 2, true);
    view.setUint16(34, 16, true); text(36, 'data'); view.setUint32(40, size - 44, true);
    for (let i = 0; i < 16000 * 3; i++) view.setInt16(44 + i * 2, Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / 16000)), true);
    return clip;
  };
  const send = async (audio, callId) => {
    try {
      return { text: await window.__ORVENDALE__.invoke('transcribe_audio', { audio, mimeType: 'audio/wav', callId }) };
    } catch (error) {
      return { error: typeof error === 'string' ? error : error.message };
    }
  };
  const clip = wav(26214400);
  const typed = await send(clip, 'clip-typed');
  const numbers = await send(Array.from(clip), 'clip-numbers');
  const over = await send(wav(26214401), 'clip-over');
  return { typed, numbers, over };
)js";

Result<std::string> read_file_bytes(fs::path const& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Status walk(AppHandle& app, fs::path const& artifacts, fs::path const& clip, MediaOutcome& outcome) {
  testing::PageDriver page(app, "main", "Orvendale");

  // The chat composer needs a signed-in account.
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;

  // Open, play past the first MiB (the file is about 5 MiB of constant bitrate), transcribe.
  if (auto s = page.click_text(".nav-item", "本地视频"); !s) return s;
  if (auto s = page.click_text("button", "打开视频"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=video-name]')?.textContent === 'talk.webm' || "
                             "document.querySelector('[role=alert]')");
      !s) {
    return s;
  }
  if (auto error = page.text_of("[role=alert]"); error && !error->empty()) return fail("opening failed: " + *error);
  testing::PageDriver player(app, "main", "Orvendale", 90s);
  auto played = player.eval(R"js(
    const video = document.querySelector('[data-testid=video-player]');
    const until = (test, limit) => new Promise((resolve, reject) => {
      const started = Date.now();
      const check = () => test() ? resolve() : Date.now() - started > limit
          ? reject(new Error(`time ${video.currentTime} of ${video.duration}, error ${video.error && video.error.code}`))
          : setTimeout(check, 100);
      check();
    });
    video.muted = true;
    await until(() => video.readyState >= 1, 30000);
    await video.play();
    await until(() => video.currentTime > video.duration * 0.3, 60000);
    return { mode: video.dataset.mode, duration: video.duration, time: video.currentTime,
             error: document.querySelector('[data-testid=player-error]')?.textContent ?? null };)js");
  if (!played) return fail("the video did not play: " + played.error());
  {
    std::lock_guard lock(outcome.mutex);
    outcome.played = *played;
  }
  if (auto s = page.click_text("button", "转写"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=transcript]') || "
                             "document.querySelector('[data-testid=transcript-error]')",
                             120s);
      !s) {
    return s;
  }
  auto transcript = page.text_of("[data-testid=transcript]");
  if (!transcript || transcript->empty()) {
    return fail("no transcript: " + page.text_of("[data-testid=transcript-error]").value_or("?"));
  }
  {
    std::lock_guard lock(outcome.mutex);
    outcome.video_transcript = *transcript;
  }
  if (auto s = page.screenshot(artifacts / "video-transcribed.png"); !s) return s;

  // The same speech as a voice clip of the chat composer, put in at the cursor.
  auto clip_bytes = read_file_bytes(clip);
  if (!clip_bytes) return fail(clip_bytes.error());
  if (auto s = page.click_text(".nav-item", "对话"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('textarea.composer-input')"); !s) return s;
  std::string recorder = kClipRecorderScript;
  recorder.replace(recorder.find("CLIP_BASE64"), 11, testing::PageDriver::literal(base64_encode(*clip_bytes)));
  if (auto installed = page.eval(recorder); !installed) return fail("recorder: " + installed.error());
  if (auto s = page.type("textarea.composer-input", "请整理："); !s) return s;
  if (auto s = testing::start_voice_input(page); !s) return s;
  if (auto s = testing::finish_voice_input(page); !s) return s;
  auto composer = page.eval("return document.querySelector('textarea.composer-input').value;");
  auto voice = page.eval("return window.__voice;");
  {
    std::lock_guard lock(outcome.mutex);
    outcome.composer = composer && composer->is_string() ? composer->get<std::string>()
                                                          : page.text_of("[data-testid=voice-error]").value_or("?");
    outcome.voice = voice.value_or(Json(nullptr));
  }
  if (auto s = page.screenshot(artifacts / "voice-in-composer.png"); !s) return s;

  // 25 MiB from the page, both ways, and one byte more.
  testing::PageDriver sender(app, "main", "Orvendale", 240s);
  auto clips = sender.eval(kLargeClipsScript);
  if (!clips) return fail("large clips: " + clips.error());
  std::lock_guard lock(outcome.mutex);
  outcome.clips = *clips;
  return ok();
}

TEST(LocalMedia, PlaysTranscribesAndDictatesThroughTheStandInWhisper) {
  auto program = testing::RealProgram::start("local-media");
  ASSERT_TRUE(program) << program.error();
  fs::path const folder = (*program)->home().path() / "videos";
  fs::create_directories(folder);
  fs::path const speech = folder / "speech.wav";
  fs::path const video = folder / "talk.webm";
  fs::path const clip = folder / "clip.webm";
  // About 5 MiB of VP8 at a constant 4 Mbit/s (noise keeps the encoder from saving bits) with the speech in Opus.
  std::string const make =
      "espeak-ng -w '" + speech.string() + "' 'the quick brown fox jumps over the lazy dog' && "
      "ffmpeg -loglevel error -y -f lavfi -i 'testsrc2=size=320x240:rate=10,noise=alls=100:allf=t' -i '" +
      speech.string() + "' -t 11 -c:v libvpx -b:v 4M -minrate 4M -maxrate 4M -deadline realtime -cpu-used 8 "
      "-c:a libopus -b:a 48k '" + video.string() + "' && "
      "ffmpeg -loglevel error -y -i '" + speech.string() + "' -c:a libopus -b:a 48k '" + clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_GT(fs::file_size(video), 4u * 1024 * 1024);

  answer_next_file_dialog_for_testing(video.string());
  use_mock_capture_devices_for_testing();
  MediaOutcome outcome;
  fs::path const artifacts = (*program)->artifacts();
  Status walked = (*program)->run("local_media_test", 420s, [&](AppHandle& app) {
    return walk(app, artifacts, clip, outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  std::regex const heard(R"(heard (\d+\.\d) s of speech and (\d+\.\d) s of silence)");
  EXPECT_EQ(outcome.played.value("mode", ""), "direct") << outcome.played.dump();
  EXPECT_NEAR(outcome.played.value("duration", 0.0), 11.0, 0.5) << outcome.played.dump();
  EXPECT_GT(outcome.played.value("time", 0.0), 3.3) << outcome.played.dump();

  std::smatch video_heard;
  ASSERT_TRUE(std::regex_search(outcome.video_transcript, video_heard, heard)) << outcome.video_transcript;
  EXPECT_GT(std::stod(video_heard[1]), 1.0) << "the speech was heard in the video";

  EXPECT_EQ(outcome.voice.value("tracks", 0), 1) << "the microphone was granted: " << outcome.voice.dump();
  std::smatch voice_heard;
  ASSERT_TRUE(std::regex_search(outcome.composer, voice_heard, heard)) << outcome.composer;
  EXPECT_TRUE(outcome.composer.starts_with("请整理：heard ")) << outcome.composer;
  EXPECT_NEAR(std::stod(voice_heard[1]), std::stod(video_heard[1]), 0.3) << "the same speech, heard alike";

  Json const& clips = outcome.clips;
  ASSERT_TRUE(clips["typed"].contains("text")) << clips.dump();
  std::string const typed = clips["typed"]["text"];
  std::smatch clip_heard;
  ASSERT_TRUE(std::regex_search(typed, clip_heard, heard)) << typed;
  EXPECT_EQ(clip_heard[1], "3.0") << typed;
  // 26,214,356 bytes of samples are 819.2 s at 16 kHz: a clip cut short on the way would be heard shorter.
  EXPECT_NEAR(std::stod(clip_heard[1]) + std::stod(clip_heard[2]), 819.2, 0.11) << typed;
  EXPECT_EQ(clips["numbers"], clips["typed"]) << clips.dump();
  EXPECT_EQ(clips["over"], Json({{"error", "语音内容超过 25MB，请分段转写"}})) << clips.dump();
}

}  // namespace
}  // namespace orv
