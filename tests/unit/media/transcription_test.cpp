#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/local_transcription.h"
#include "media/transcription_extraction.h"
#include "media/video_sources.h"
#include "media/transcription_cancellations.h"
#include "media/whisper_runner.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// 16 kHz mono 16-bit PCM: `tone` seconds of a loud sine, then `quiet` seconds of silence.
std::string wav_of(double tone, double quiet) {
  // The samples are built first because the header must state their size. For example, wav_of(1.0,
  // 0.5) makes 24000 samples, or 48000 bytes, while wav_of(0, 0) is a bare 44-byte header with an
  // empty data chunk.
  std::string samples;
  auto const put16 = [](std::string& out, int value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
  };
  auto const put32 = [&](std::string& out, std::uint32_t value) {
    put16(out, static_cast<int>(value & 0xFFFF));
    put16(out, static_cast<int>(value >> 16));
  };
  // The sine repeats about every 63 samples, which is roughly 255 Hz at this rate.
  for (int i = 0; i < static_cast<int>(tone * 16'000); ++i) put16(samples, static_cast<int>(8000 * std::sin(i * 0.1)));
  for (int i = 0; i < static_cast<int>(quiet * 16'000); ++i) put16(samples, 0);
  std::string wav = "RIFF";
  // 36 is the rest of the header after this field: "WAVE" (4), the format chunk (24) and the data
  // chunk's own header (8).
  put32(wav, static_cast<std::uint32_t>(36 + samples.size()));
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);
  put16(wav, 1);
  put32(wav, 16'000);
  // Bytes per second: 16000 samples of two bytes in one channel.
  put32(wav, 32'000);
  put16(wav, 2);
  put16(wav, 16);
  wav += "data";
  put32(wav, static_cast<std::uint32_t>(samples.size()));
  return wav + samples;
}

// Sets a variable for the length of a scope. Leaving the scope unsets it and does not bring back
// an earlier value, and name_ is a borrowed pointer, so the name must outlive the object.
class EnvironmentVariable {
 public:
  EnvironmentVariable(char const* name, char const* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvironmentVariable() { ::unsetenv(name_); }

 private:
  char const* name_;
};

TEST(TranscriptionCancellations, RegisterCancelRelease) {
  TranscriptionCancellations cancellations;
  auto entries = [&] { return cancellations.map->lock().value()->size(); };

  // No usable call id: nothing is registered and nothing can reach it.
  for (std::optional<std::string_view> id : {std::optional<std::string_view>(), std::optional<std::string_view>(" \t\u3000")}) {
    // A missing id and a blank one are treated alike; U+3000, the ideographic space, counts as
    // blank too.
    auto anonymous = register_transcription(id, cancellations);
    ASSERT_TRUE(anonymous);
    EXPECT_FALSE(anonymous->call_id());
    EXPECT_EQ(entries(), 0u);
  }
  // An id that matches nothing is a successful call answering false, not an error.
  EXPECT_FALSE(cancel_transcription("", cancellations).value());

  // Both ids trim to "c1", so the second registration takes over the entry and the count stays at
  // one.
  auto earlier = register_transcription(" c1 ", cancellations).value();
  auto later = register_transcription("c1", cancellations).value();
  EXPECT_EQ(earlier.call_id(), "c1");
  EXPECT_EQ(entries(), 1u);
  earlier.release();  // not its entry any more: the later one's stays
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(cancel_transcription(" c1\n", cancellations).value());
  EXPECT_TRUE(later.cancel_flag()->load());
  EXPECT_FALSE(earlier.cancel_flag()->load());
  // The first cancel used up the entry, so a repeat finds nothing, even though the later
  // registration is still alive.
  EXPECT_FALSE(cancel_transcription("c1", cancellations).value());

  {
    auto scoped = register_transcription("c2", cancellations).value();
    EXPECT_EQ(entries(), 1u);
  }
  EXPECT_EQ(entries(), 0u) << "a registration releases its entry when it goes";

  // From here the map's lock reports failure, so calls that need the map return an error, while a
  // registration without an id does not touch it.
  cancellations.map->poison_for_testing();
  EXPECT_EQ(register_transcription("c3", cancellations).error(), "本地转写状态不可用");
  EXPECT_EQ(cancel_transcription("c3", cancellations).error(), "本地转写状态不可用");
  EXPECT_TRUE(register_transcription(std::nullopt, cancellations)) << "calls without an id still run";
}

TEST(LocalTranscription, ClipChecksInOrder) {
  testing::TempDir dir;
  std::vector<std::string> extracted;
  TranscriptionSteps steps;
  steps.workdir_parent = dir.path();
  steps.extract_bytes = [&](std::span<std::uint8_t const> clip, std::string_view kind, fs::path const& wav,
                            std::atomic<bool> const&) -> Status {
    // Leaves a trace of each clip that reaches extraction, so the list compared after the loop
    // also proves that refused clips never got this far.
    extracted.push_back(std::string(kind) + ":" + std::to_string(clip.size()));
    return write_file(wav, "RIFF");
  };
  steps.whisper = [](fs::path const& wav, fs::path const&, std::atomic<bool> const&) -> Result<std::string> {
    // Fails unless the extraction step has written its output first, which ties the two steps to
    // their order.
    if (!fs::exists(wav)) return fail("no wav");
    return std::string("text");
  };
  std::atomic<bool> cancel = false;
  auto bytes = [](std::string const& head, std::size_t size) {
    std::vector<std::uint8_t> clip(size, 0);
    std::copy_n(head.begin(), std::min(head.size(), size), clip.begin());  // a clip may be shorter than its head
    return clip;
  };
  // The explicit length keeps exactly the four bytes of the WebM head.
  std::string const webm("\x1a\x45\xdf\xa3", 4);
  struct Case {
    std::vector<std::uint8_t> clip;
    std::string media_type;
    std::string expected;  // the transcript or the failure text
  };
  // The rows fix the order of the checks: empty, then size, then declared type, then content. The
  // limit of 26,214,400 bytes is 25 × 1024 × 1024 and is itself allowed; one byte more gives the
  // size error although audio/mpeg is also unsupported. Eleven bytes of a WAV head are too few to
  // match, twelve are enough.
  std::vector<Case> const cases = {
      {{}, "audio/webm", "没有收到语音内容"},
      {{}, "audio/mpeg", "没有收到语音内容"},
      {bytes(webm, 26'214'400), " Audio/WebM;codecs=opus", "text"},
      {bytes(webm, 26'214'401), "audio/mpeg", "语音内容超过 25MB，请分段转写"},
      {bytes(webm, 10), "audio/mpeg", "当前录音格式不受支持"},
      {bytes("RIFF", 10), "", "当前录音格式不受支持"},
      {bytes(webm, 20), "audio/wav", "媒体内容与声明格式不一致"},
      {bytes(std::string("RIFF\0\0\0\0WAV", 11), 11), "audio/x-wav", "媒体内容与声明格式不一致"},
      {bytes(std::string("RIFF\0\0\0\0WAVE", 12), 12), "audio/wav", "text"},
      {bytes(std::string("\0\0\0\0moov\0\0\0\0", 12), 12), "video/quicktime", "媒体内容与声明格式不一致"},
      {bytes(std::string("\0\0\0\0ftypM4A ", 12), 12), "audio/mp4", "text"},
      {bytes("OggS", 4), "audio/ogg", "text"},
      {bytes(webm, 3), "video/webm", "媒体内容与声明格式不一致"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.media_type + " " + std::to_string(c.clip.size()));
    auto result = transcribe_audio_clip(steps, c.clip, c.media_type, cancel);
    EXPECT_EQ(result ? *result : result.error(), c.expected);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the work folder goes with the call";
  }
  EXPECT_EQ(extracted, (std::vector<std::string>{"webm:26214400", "wav:12", "m4a:12", "ogg:4"}));

  // A failed extraction and a failed run leave no work folder either.
  steps.extract_file = [](fs::path const&, std::string_view, fs::path const&, std::atomic<bool> const&) -> Status {
    return fail("extraction failed");
  };
  EXPECT_EQ(transcribe_registered_video(steps, "/v.mp4", "video/mp4", cancel).error(), "extraction failed");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The extraction step would answer "extraction failed", so this text shows that the type is
  // refused before extraction starts.
  EXPECT_EQ(transcribe_registered_video(steps, "/v.mkv", "video/x-matroska", cancel).error(), "当前录音格式不受支持");

  EXPECT_EQ(classify_audio_clip("VIDEO/QUICKTIME ; x=y").value(), "mov");
  EXPECT_EQ(classify_audio_clip("audio/x-m4a").value(), "m4a");
}

TEST(TranscriptionWorkdir, ExclusivePrivateFolders) {
  testing::TempDir dir;
  {
    auto first = prepare_transcription_workdir(dir.path()).value();
    auto second = prepare_transcription_workdir(dir.path()).value();
    EXPECT_NE(first.folder(), second.folder());
    EXPECT_TRUE(first.folder().filename().string().starts_with("orvendale-whisper-"));
    // The prefix has 18 characters and the part that makes the name unique has 36.
    EXPECT_EQ(first.folder().filename().string().size(), 18u + 36u);
    struct stat status {};
    ASSERT_EQ(::stat(first.folder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // Leaves a file inside, so the cleanup at the end of the scope has to remove a folder that is
    // not empty.
    ASSERT_TRUE(write_file(first.audio_path(), "x"));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(prepare_transcription_workdir(dir.path() / "missing").error(), "无法创建本地转写工作区");

  fs::path const private_folder = private_temporary_folder();
  ASSERT_FALSE(private_folder.empty());
  struct stat status {};
  // lstat does not follow a symbolic link, so a link to a folder would fail the check below.
  ASSERT_EQ(::lstat(private_folder.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 077, 0u);
}

// Runs the Whisper stand-in of the build, or a script of the test in its place.
class WhisperRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    wav_ = dir_.write("work/audio.wav", wav_of(1.0, 0.5));
    locations_ = WhisperLocations{dir_.path() / "no-program", dir_.path() / "no-resources", whisper_dev_dir()};
  }

  // A script as the installed program, beside a placeholder model in the resources.
  void install_script(std::string const& body) {
    // In these scripts $9 is the output path without its extension: it is the ninth argument,
    // after --model, --file, --language with their values, --output-txt and --output-file.
    fs::path const program = dir_.write("bin/whisper-cli", "#!/bin/sh\n" + body);
    fs::permissions(program, fs::perms::owner_all);
    dir_.write("resources/whisper-runtime/ggml-base-q5_1.bin", "model");
    locations_ = WhisperLocations{dir_.path() / "bin", dir_.path() / "resources", {}};
  }

  Result<std::string> run(WhisperRunLimits limits = {}) {
    return run_whisper(locations_, wav_, work_ / "transcript", cancel_, limits);
  }

  testing::TempDir dir_;
  fs::path work_, wav_;
  WhisperLocations locations_;
  std::atomic<bool> cancel_ = false;
};

TEST_F(WhisperRunner, StandInTranscribes) {
  ASSERT_FALSE(whisper_dev_dir().empty()) << "the dev preset names the stand-in's folder";
  auto heard = run();
  EXPECT_EQ(heard ? *heard : heard.error(), "heard 1.0 s of speech and 0.5 s of silence");

  struct Case {
    char const* behaviours;
    std::string wav;
    char const* expected;
  };
  // The flood rows bracket how much of the child's output is kept: after 16000 bytes the message
  // about the missing audio track is still recognised, after 16384 it is lost and the general
  // failure is reported. In the last row a flood must not spoil a successful run.
  std::vector<Case> const cases = {
      {"empty", wav_of(1, 0), "没有识别到可输入的文字"},
      {"nofile", wav_of(1, 0), "本地 Whisper 未生成转写结果"},
      {"fail", wav_of(1, 0), "本地 Whisper 转写失败"},
      {"flood:16000", wav_of(0, 0), "视频中没有可用音轨"},
      {"flood:16384", wav_of(0, 0), "本地 Whisper 转写失败"},  // the text comes after the kept bytes
      {"flood", wav_of(0.5, 0), "heard 0.5 s of speech and 0.0 s of silence"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.behaviours);
    EnvironmentVariable behaviours("ORVENDALE_WHISPER_STANDIN", c.behaviours);
    ASSERT_TRUE(write_file(wav_, c.wav));
    // A transcript left by the row before would hide that "nofile" writes none.
    fs::remove(work_ / "transcript.txt");
    auto const start = std::chrono::steady_clock::now();
    auto result = run();
    EXPECT_EQ(result ? *result : result.error(), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a flood never waits for the limit";
  }
}

TEST_F(WhisperRunner, ExactInvocationAndTrimmedText) {
  // The script saves its arguments one per line, then writes a text with blanks around it; the
  // outer blanks must go and the inner line break must stay.
  install_script("printf '%s\\n' \"$@\" > \"$9.args\"\nprintf ' \\n line one\\nline two \\t\\n' > \"$9.txt\"\n");
  EXPECT_EQ(run().value(), "line one\nline two");
  std::string const expected = "--model\n" + (dir_.path() / "resources/whisper-runtime/ggml-base-q5_1.bin").string() +
                               "\n--file\n" + wav_.string() + "\n--language\nauto\n--output-txt\n--output-file\n" +
                               (work_ / "transcript").string() + "\n--no-prints\n--no-timestamps\n";
  EXPECT_EQ(read_file_text(work_ / "transcript.args").value(), expected);

  // The octal escapes are the bytes FF and FE, which never occur in UTF-8; such a file is reported
  // like a missing one.
  install_script("printf '\\377\\376' > \"$9.txt\"\n");
  EXPECT_EQ(run().error(), "本地 Whisper 未生成转写结果") << "not UTF-8";
}

TEST_F(WhisperRunner, CancelAndTimeLimitEndTheChild) {
  // exec keeps the shell's process id, so the number in the file is that of the sleeping process
  // itself.
  install_script("echo $$ > \"$9.pid\"\nexec sleep 30\n");
  std::thread canceller([&] {
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the child to be running, with a limit so that a script that never starts cannot
    // hang the test.
    while (!fs::exists(work_ / "transcript.pid") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // The shell creates the file before echo fills it, so a short pause gives the number time to
    // be written.
    std::this_thread::sleep_for(milliseconds(20));
    cancel_ = true;
  });
  auto result = run();
  canceller.join();
  EXPECT_EQ(result.error(), "已取消视频处理");
  pid_t const pid = std::stoi(read_file_text(work_ / "transcript.pid").value());
  // Signal 0 sends nothing and just asks whether the process exists. A killed child that was not
  // reaped would still count as existing.
  EXPECT_NE(::kill(pid, 0), 0) << "the child is gone and reaped";

  // The flag is shared with run, so it must be cleared or the second run would end as cancelled
  // instead of timed out.
  cancel_ = false;
  fs::remove(work_ / "transcript.pid");
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({milliseconds(20), milliseconds(300)}).error(), "本地转写超时，请裁剪视频后重试");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(::kill(std::stoi(read_file_text(work_ / "transcript.pid").value()), 0), 0);
}

TEST_F(WhisperRunner, CancelIsSeenWithinAPoll) {
  install_script("exec sleep 30\n");
  std::atomic<std::chrono::steady_clock::rep> cancelled_at = 0;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    // Taken before the flag is set, so the measured span cannot come out shorter than the real
    // delay.
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel_ = true;
  });
  auto result = run();
  // Taken before join, so that waiting for the other thread is not counted.
  auto const returned_at = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  EXPECT_EQ(result.error(), "已取消视频处理");
  // One poll of 100 ms, then killing and reaping; the rest is slack for the sanitizers on a loaded machine. A
  // cancel that was not seen would wait for the child's 30 s.
  EXPECT_LT(std::chrono::steady_clock::duration(returned_at - cancelled_at.load()), milliseconds(100 + 1400));
}

TEST_F(WhisperRunner, MissingPiecesStartNothing) {
  WhisperLocations const nothing{dir_.path() / "none", dir_.path() / "none", {}};
  EXPECT_EQ(run_whisper(nothing, wav_, work_ / "transcript", cancel_).error(), "本地 Whisper 组件不完整，请重新安装 Orvendale");
  install_script("touch \"$9.ran\"\n");
  // Must come after install_script, which writes the model; now the program is there and the model
  // is not.
  fs::remove(dir_.path() / "resources/whisper-runtime/ggml-base-q5_1.bin");
  EXPECT_EQ(run().error(), "本地 Whisper 组件不完整，请重新安装 Orvendale");
  // The script would have created this file, so its absence shows that no child was started.
  EXPECT_FALSE(fs::exists(work_ / "transcript.ran"));
  locations_.resource_dir.clear();
  EXPECT_EQ(run().error(), "无法定位本地转写模型");
}

TEST(LocalTranscription, RegisteredSpokenVideoThroughTheStandIn) {
  testing::TempDir dir;
  fs::path const speech = dir.path() / "speech.wav";
  fs::path const video = dir.path() / "spoken.mp4";
  // Needs espeak-ng and ffmpeg on the machine. The colour source has no end of its own, so
  // -shortest stops the video when the speech does.
  std::string const make = "espeak-ng -w '" + speech.string() + "' 'the quick brown fox jumps over the lazy dog' && "
                           "ffmpeg -loglevel error -y -f lavfi -i color=size=64x64:rate=5 -i '" + speech.string() +
                           "' -shortest -c:v libx264 -c:a aac '" + video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  VideoSourceState videos;
  auto info = register_video_file(video, videos);
  ASSERT_TRUE(info) << info.error();
  auto entry = lookup_video_source(info->token, videos).value();

  fs::create_directories(dir.path() / "work");
  TranscriptionSteps steps;
  steps.workdir_parent = dir.path() / "work";
  steps.extract_file = extract_video_to_wav;
  steps.whisper = [&](fs::path const& wav, fs::path const& base, std::atomic<bool> const& cancel) {
    return run_whisper({dir.path() / "none", dir.path() / "none", whisper_dev_dir()}, wav, base, cancel);
  };
  std::atomic<bool> cancel = false;
  auto text = transcribe_registered_video(steps, entry.path, entry.mime_type, cancel);
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->starts_with("heard ")) << *text;
  EXPECT_EQ(text->find("heard 0.0 s of speech"), std::string::npos) << *text;
  EXPECT_TRUE(fs::is_empty(dir.path() / "work"));
}

}  // namespace
}  // namespace orv
