/*
 * Turns one WAV file into text by running a speech recognition program as a child process, and
 * answers either the transcript or one fixed message for each kind of failure. The work folder
 * comes first: prepare_transcription_workdir makes it, and its object deletes it on destruction,
 * so that object has to outlive the run that uses the folder. run_whisper then finds program and
 * model, starts the child and loops over four steps: exit status, cancel flag, deadline, and a
 * short wait that also empties the error pipe. The transcript is read from a file the child
 * writes, since its standard output is discarded.
 */
#include "media/whisper_runner.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "host/app_handle.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

#ifndef ORV_WHISPER_DEV_DIR
#define ORV_WHISPER_DEV_DIR ""
#endif

namespace orv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool owned_private_folder(struct stat const& status, uid_t uid) { return S_ISDIR(status.st_mode) && status.st_uid == uid; }

// Makes the folder or takes over one that exists, so the checks after mkdir decide whether it is
// used. O_NOFOLLOW refuses a link in its place, and fstat and fchmod work on the open descriptor,
// so they concern the same folder even if the path changes meanwhile. Each failure gives an empty
// path.
fs::path private_folder_under(fs::path const& base, uid_t uid) {
  fs::path const root = base / ("Orvendale-" + std::to_string(uid));
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return {};
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!folder.valid() || ::fstat(folder.get(), &status) != 0 || !owned_private_folder(status, uid)) return {};
  // A folder found with mode 0755 gives 0755 & 077 = 055 and is narrowed to 0700; one that is
  // already 0700 gives 0 and needs no call.
  if ((status.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) return {};
  return root;
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_existing_regular_file(fs::path const& path) {
  std::error_code error;
  return !path.empty() && fs::is_regular_file(path, error);
}

// The program beside the executable, else the development one (taken unchecked, as the model below).
fs::path whisper_program(WhisperLocations const& locations) {
  if (!locations.executable_dir.empty()) {
    fs::path installed = locations.executable_dir / "whisper-cli";
    if (is_existing_regular_file(installed)) return installed;
  }
  return locations.dev_dir.empty() ? fs::path() : locations.dev_dir / "binaries" / "whisper-cli";
}

// The path returned may be empty or name a missing file; run_whisper tests it, and the program's
// path, before it spawns anything.
fs::path whisper_model(WhisperLocations const& locations) {
  fs::path installed = locations.resource_dir / "whisper-runtime" / "ggml-base-q5_1.bin";
  if (is_existing_regular_file(installed)) return installed;
  return locations.dev_dir.empty() ? fs::path() : locations.dev_dir / "whisper-runtime" / "ggml-base-q5_1.bin";
}

// Keeps the first kWhisperStderrKeptBytes of the child's error output and drops the rest, so a child that
// writes more than a pipe holds never blocks on a full pipe.
class StderrDrain {
 public:
  explicit StderrDrain(UniqueFd fd) : fd_(std::move(fd)) {
    // Without O_NONBLOCK the loop in read_available would block on an empty pipe while the child
    // still runs, and cancel and deadline would go unnoticed.
    if (fd_.valid()) ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  }

  // Waits up to `timeout` for output (returns at once when the pipe is closed) and reads what is there.
  void pump(std::chrono::milliseconds timeout) {
    if (!fd_.valid()) {
      // With the pipe closed there is nothing to poll, so sleeping keeps run_whisper from spinning
      // until the child exits.
      std::this_thread::sleep_for(timeout);
      return;
    }
    struct pollfd wait {fd_.get(), POLLIN, 0};
    int const ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
    if (ready > 0) read_available();
  }

  // Reads what is there now, up to the end of the pipe; a descendant that keeps the pipe open does not
  // hold the caller.
  void read_available() {
    char buffer[16'384];
    while (fd_.valid()) {
      ssize_t const count = ::read(fd_.get(), buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        // A count of 0 is the end of the pipe. That and real errors close the descriptor, while
        // EAGAIN means empty for now and leaves it open for the next pump.
        if (count == 0 || errno != EAGAIN) fd_.reset();
        return;
      }
      // With 16,000 bytes kept and 1,000 just read, room is 384: 384 bytes are added and 616
      // dropped. Once full, room is 0 and reading goes on.
      std::size_t const room = kWhisperStderrKeptBytes - std::min(kept_.size(), kWhisperStderrKeptBytes);
      kept_.append(buffer, std::min(room, static_cast<std::size_t>(count)));
    }
  }

  std::string const& kept() const { return kept_; }

 private:
  UniqueFd fd_;
  std::string kept_;
};

// The wait after the kill reaps the child, so no zombie process is left behind.
void kill_and_reap(Child& child) {
  (void)child.kill_group();
  (void)child.wait();
}

// A missing, oversized or non-UTF-8 file counts as no result, while a file of nothing but
// whitespace means that no speech was recognized.
Result<std::string> read_transcript(fs::path const& transcript_base) {
  fs::path text_path = transcript_base;
  text_path += ".txt";
  // The transcript of 30 minutes of speech is far below this; a larger file is not a transcript.
  auto text = read_file_capped(text_path, 64 * 1024 * 1024);
  if (!text || !is_valid_utf8(*text)) return fail("本地 Whisper 未生成转写结果");
  std::string_view const trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return fail("没有识别到可输入的文字");
  return std::string(trimmed);
}

}  // namespace

TranscriptionWorkdir::TranscriptionWorkdir(fs::path folder) : folder_(std::move(folder)) {}

// The source is left with an empty path, which its destructor takes as nothing to remove;
// otherwise the folder would be deleted while the new owner uses it.
TranscriptionWorkdir::TranscriptionWorkdir(TranscriptionWorkdir&& other) noexcept
    : folder_(std::exchange(other.folder_, fs::path())) {}

TranscriptionWorkdir::~TranscriptionWorkdir() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// An unset or relative TMPDIR is passed over, and one where the folder cannot be made or fails its
// checks also falls back to /tmp.
fs::path private_temporary_folder() {
  char const* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') {
    if (auto folder = private_folder_under(tmpdir, ::geteuid()); !folder.empty()) return folder;
  }
  return private_folder_under("/tmp", ::geteuid());
}

Result<TranscriptionWorkdir> prepare_transcription_workdir(std::optional<fs::path> parent) {
  fs::path const base = parent ? *parent : private_temporary_folder();
  auto id = uuid_v4();
  if (base.empty() || !id) return fail("无法创建本地转写工作区");
  fs::path folder = base / ("orvendale-whisper-" + *id);
  // Unlike the shared parent, an existing folder is an error here, so the destructor removes a
  // folder that this call created.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail("无法创建本地转写工作区");
  return TranscriptionWorkdir(std::move(folder));
}

Result<std::string> run_whisper(WhisperLocations const& locations, fs::path const& wav_path,
                                fs::path const& transcript_base, std::atomic<bool> const& cancel,
                                WhisperRunLimits const& limits) {
  if (locations.resource_dir.empty()) return fail("无法定位本地转写模型");
  fs::path const program = whisper_program(locations);
  fs::path const model = whisper_model(locations);
  if (!is_existing_regular_file(program) || !is_existing_regular_file(model)) return fail("本地 Whisper 组件不完整，请重新安装 Orvendale");

  SpawnOptions options;
  options.executable = program;
  options.arguments = {"--model",       model.string(),   "--file",          wav_path.string(),
                       "--language",    "auto",           "--output-txt",    "--output-file",
                       transcript_base.string(), "--no-prints", "--no-timestamps"};
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Pipe;
  options.new_process_group = true;
  auto spawned = Child::spawn(options);
  if (!spawned) return fail("无法启动本地 Whisper 转写");
  Child child = std::move(*spawned);
  child.set_kill_on_drop(true);
  StderrDrain stderr_drain(child.take_stderr());

  auto const deadline = Clock::now() + limits.time_limit;
  while (true) {
    // The exit status is looked at before cancel and deadline, so a child that has already
    // finished still delivers its transcript.
    if (auto status = child.try_wait()) {
      if (!status->code && !status->signal) {
        // Its state could not be read (reaped elsewhere): end whatever is left of its group.
        (void)child.kill_group();
        return fail("无法读取本地转写状态");
      }
      // Output written just before the exit may still be in the pipe, and the search below needs
      // it.
      stderr_drain.read_available();
      if (!status->success()) {
        if (stderr_drain.kept().find("failed to find an audio stream") != std::string::npos) {
          return fail("视频中没有可用音轨");
        }
        return fail("本地 Whisper 转写失败");
      }
      return read_transcript(transcript_base);
    }
    if (cancel.load()) {
      kill_and_reap(child);
      return fail("已取消视频处理");
    }
    auto const now = Clock::now();
    if (now >= deadline) {
      kill_and_reap(child);
      return fail("本地转写超时，请裁剪视频后重试");
    }
    // With 30 ms left and a 100 ms interval the wait is 30 ms. Rounding up turns a rest of 0.4 ms
    // into 1 ms, since a timeout of 0 would make the loop spin.
    auto const wait = std::min<Clock::duration>(limits.poll_interval, deadline - now);
    stderr_drain.pump(std::chrono::ceil<std::chrono::milliseconds>(wait));
  }
}

fs::path whisper_dev_dir() { return fs::path(ORV_WHISPER_DEV_DIR); }

Result<std::string> run_local_whisper(AppHandle& app, fs::path const& wav_path, fs::path const& transcript_base,
                                      std::atomic<bool> const& cancel) {
  std::error_code error;
  // If the link cannot be read, executable_dir stays empty and whisper_program skips the installed
  // program.
  fs::path const executable = fs::read_symlink("/proc/self/exe", error);
  WhisperLocations locations{error ? fs::path() : executable.parent_path(), app.resource_dir(), whisper_dev_dir()};
  return run_whisper(locations, wav_path, transcript_base, cancel);
}

}  // namespace orv
