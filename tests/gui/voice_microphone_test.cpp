// Dictation through the system's own audio path: the real program under Xvfb with the stand-in Whisper program
// of the dev build, and a private PulseAudio server whose only microphone is a remap source over a null sink's
// monitor. While the server is down the microphone button says in Chinese that there is none; once it is up,
// an espeak-ng clip played into the sink during a recording is transcribed into the chat composer. No mock
// capture device and no stand-in recorder: WebKit captures through GStreamer's PulseAudio source and records
// with its own MediaRecorder. Screenshots go to gui-artifacts/voice-microphone/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/process.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A PulseAudio server of the test's own, started on demand and ended with the test. Its socket, state and
// cookie lie in `folder`; clients find it through PULSE_SERVER and never start one of their own.
class VirtualMicrophone {
 public:
  explicit VirtualMicrophone(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    server_ = "unix:" + (folder_ / "native").string();
    (void)write_file_atomic(folder_ / "client.conf", "autospawn = no\n");
    setenv("PULSE_SERVER", server_.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (folder_ / "client.conf").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", folder_.c_str(), 1);
    setenv("PULSE_STATE_PATH", folder_.c_str(), 1);
  }

  Status start() {
    std::string const script =
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (folder_ / "native").string() + "\n"
        "load-module module-null-sink sink_name=voice_sink\n"
        "load-module module-remap-source source_name=voice_mic master=voice_sink.monitor\n"
        "set-default-source voice_mic\n";
    if (auto s = write_file_atomic(folder_ / "server.pa", script); !s) return s;
    SpawnOptions options;
    options.executable = "pulseaudio";
    options.arguments = {"-n", "-F", (folder_ / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--log-target=file:" + (folder_ / "server.log").string()};
    options.stdin_mode = StdioMode::Null;
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    auto child = Child::spawn(options);
    if (!child) return fail(child.error() + " (scripts/setup installs pulseaudio)");
    child->set_kill_on_drop(true);
    server_process_.emplace(std::move(*child));
    // Up once a client is answered.
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      auto answered = pulse_tool("pactl", {"list", "short", "sources"}, 10s);
      if (answered && answered->find("voice_mic") != std::string::npos) return ok();
      if (server_process_->try_wait()) return fail("the PulseAudio server ended; see " + (folder_ / "server.log").string());
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("the PulseAudio server did not answer: " + (answered ? *answered : answered.error()));
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  // Plays `clip` into the sink whose monitor the microphone hears; returns once it has played.
  Status play(fs::path const& clip) {
    auto played = pulse_tool("paplay", {"--device=voice_sink", clip.string()}, 60s);
    return played ? ok() : fail(played.error());
  }

 private:
  Result<std::string> pulse_tool(std::string tool, std::vector<std::string> arguments,
                                 std::chrono::milliseconds limit) {
    SpawnOptions options;
    options.executable = tool;
    options.arguments = std::move(arguments);
    auto run = run_and_capture(std::move(options), {}, limit, 1 << 20);
    if (!run) return fail(run.error());
    if (run->timed_out) return fail(tool + " did not finish in time");
    if (!run->status.success()) return fail(tool + ": " + run->stderr_text);
    return std::move(run->stdout_text);
  }

  fs::path folder_;
  std::string server_;
  std::optional<Child> server_process_;
};

struct VoiceOutcome {
  std::mutex mutex;
  std::string without_device;
  std::string composer;
};

Status walk(AppHandle& app, fs::path const& artifacts, VirtualMicrophone& microphone, fs::path const& clip,
            VoiceOutcome& outcome) {
  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;
  if (auto s = page.click_text(".nav-item", "对话"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('textarea.composer-input')"); !s) return s;

  // No server, so no microphone.
  if (auto s = page.click("[data-testid=voice-input]"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=voice-error]') || "
                             "document.querySelector('[data-testid=voice-input]')?.dataset.state === 'recording'");
      !s) {
    return s;
  }
  {
    std::lock_guard lock(outcome.mutex);
    outcome.without_device = page.text_of("[data-testid=voice-error]").value_or("(recording started)");
  }
  if (auto s = page.screenshot(artifacts / "no-microphone.png"); !s) return s;

  // The microphone plugged in: the next press finds it.
  if (auto s = microphone.start(); !s) return s;
  if (auto s = page.type("textarea.composer-input", "请整理："); !s) return s;
  if (auto s = testing::start_voice_input(page); !s) return s;
  if (auto s = page.screenshot(artifacts / "recording.png"); !s) return s;
  if (auto s = microphone.play(clip); !s) return s;
  if (auto s = testing::finish_voice_input(page); !s) return s;
  auto composer = page.eval("return document.querySelector('textarea.composer-input').value;");
  {
    std::lock_guard lock(outcome.mutex);
    outcome.composer = composer && composer->is_string() ? composer->get<std::string>() : "";
    if (auto error = page.text_of("[data-testid=voice-error]"); error && !error->empty()) {
      outcome.composer += " (error: " + *error + ")";
    }
  }
  return page.screenshot(artifacts / "voice-in-composer.png");
}

TEST(VoiceMicrophone, DictatesThroughAPulseAudioSourceAndNamesAMissingOneInChinese) {
  auto program = testing::RealProgram::start("voice-microphone");
  ASSERT_TRUE(program) << program.error();
  fs::path const home = (*program)->home().path();
  fs::path const clip = home / "speech.wav";
  std::string const make = "espeak-ng -w '" + clip.string() + "' 'the quick brown fox jumps over the lazy dog'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  VirtualMicrophone microphone(home / "pulse");
  VoiceOutcome outcome;
  fs::path const artifacts = (*program)->artifacts();
  Status walked = (*program)->run("voice_microphone_test", 300s, [&](AppHandle& app) {
    return walk(app, artifacts, microphone, clip, outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.without_device, "没有找到麦克风，请连接麦克风后重试");
  std::smatch heard;
  ASSERT_TRUE(std::regex_search(outcome.composer, heard, std::regex(R"(heard (\d+\.\d) s of speech)")))
      << outcome.composer;
  EXPECT_TRUE(outcome.composer.starts_with("请整理：heard ")) << outcome.composer;
  // espeak-ng says the sentence in about 2.5 s; a recording that lost the clip hears next to nothing.
  EXPECT_GT(std::stod(heard[1]), 1.0) << outcome.composer;
}

}  // namespace
}  // namespace orv
