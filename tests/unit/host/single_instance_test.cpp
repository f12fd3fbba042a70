/*
 * Checks the single-instance hand-over with real processes: the test process starts as the
 * primary, then spawns this same binary as the second start. The fixture points XDG_RUNTIME_DIR at
 * a fresh folder, and the child inherits that setting, so both sides meet at the same socket. The
 * child runs one disabled test and reports only through its exit code. Where a hand-over is
 * expected, the primary must have called serve() with a handler that acknowledges.
 */
#include "host/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv {
namespace {

namespace fs = std::filesystem;

// The tests expect the socket file in the runtime folder under this name with "-siw" appended.
constexpr char kIdentifier[] = "com.drennovar.vimbrelle";
constexpr char kChildMode[] = "ORV_SINGLE_INSTANCE_CHILD";

// Exit codes of the second process.
enum ChildExit { kHandedOver = 0, kUnreached = 3, kPrimary = 4, kStartFailed = 5, kProbeFound = 6, kProbeMissed = 7 };

// The second process: this test binary again, running only this (otherwise disabled) test.
TEST(SingleInstanceChild, DISABLED_Start) {
  // The variable is set only by run_second_process, so running this test by hand stops here.
  char const* mode = std::getenv(kChildMode);
  ASSERT_NE(mode, nullptr);
  if (std::string(mode) == "probe") {
    OtherInstance other = find_other_instance_pid(kIdentifier);
    // The parent is the test process that holds the primary, so its pid is the one to be found.
    // _Exit ends the process at once, so the test framework cannot put its own exit code in place
    // of this one.
    std::_Exit(other.found && other.pid == static_cast<std::uint32_t>(getppid()) ? kProbeFound : kProbeMissed);
  }
  // The non-ASCII path checks that UTF-8 arguments arrive unchanged. The working folder is the one
  // the parent chose when spawning.
  HandOver mine{{"orvendale", "docs", "--verbose", "/tmp/项目"}, fs::current_path().string()};
  auto instance = SingleInstance::start(kIdentifier, mine);
  if (!instance) {
    std::_Exit(kStartFailed);
  }
  switch ((*instance)->role()) {
    case SingleInstance::Role::HandedOver:
      std::_Exit(kHandedOver);
    case SingleInstance::Role::Unreached:
      std::_Exit(kUnreached);
    case SingleInstance::Role::Primary:
      std::_Exit(kPrimary);
  }
}

// Gives each test its own runtime folder and puts the environment back afterwards, so neither a
// running instance nor another test can be met by chance.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orv-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtime_dir_ = pattern;
    char const* previous = std::getenv("XDG_RUNTIME_DIR");
    // The optional keeps "not set" apart from "set to empty", so TearDown can restore either.
    previous_ = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(runtime_dir_);
  }

  // Runs the second process in `working_directory` and returns its exit code.
  int run_second_process(std::string const& mode, fs::path const& working_directory) {
    // The link is resolved to an absolute path, which still names the binary after the child has
    // changed its folder.
    std::string executable = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SingleInstanceChild.DISABLED_Start";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {executable.data(), filter.data(), disabled.data(), nullptr};
    std::vector<std::string> environment_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // A sharded run's settings would leave the child's one test to another shard: it would run nothing.
      std::string_view const text = *entry;
      // A child that ran no test would also exit with 0, which is kHandedOver, and the caller
      // would take it for a success.
      if (!text.starts_with("GTEST_TOTAL_SHARDS=") && !text.starts_with("GTEST_SHARD_INDEX=")) {
        environment_text.emplace_back(text);
      }
    }
    environment_text.push_back(std::string(kChildMode) + "=" + mode);
    // Pointers are collected only once environment_text is complete: a later push_back could move
    // the strings and leave the pointers dangling.
    std::vector<char*> environment;
    for (auto& entry : environment_text) {
      environment.push_back(entry.data());
    }
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The change of folder happens in the child only; the test process keeps its own.
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int error = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which matches no ChildExit value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path runtime_dir_;
  std::optional<std::string> previous_;
};

TEST_F(SingleInstanceTest, ASecondProcessHandsOverItsArgumentsAndWorkingFolder) {
  auto primary = SingleInstance::start(kIdentifier, HandOver{{"orvendale"}, "/"});
  ASSERT_TRUE(primary.has_value()) << primary.error();
  ASSERT_EQ((*primary)->role(), SingleInstance::Role::Primary);

  // The socket exists as soon as start() returns, before serve(). Mode 0600 keeps other users from
  // connecting.
  struct stat status{};
  ASSERT_EQ(stat((runtime_dir_ / "com.drennovar.vimbrelle-siw").c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The test thread is blocked in waitpid while a child hands over, so the handler runs on another
  // thread and needs the lock.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<HandOver> received;
  (*primary)->serve([&](HandOver handover, std::function<void()> acknowledge) {
    {
      std::lock_guard lock(mutex);
      received.push_back(std::move(handover));
    }
    arrived.notify_one();
    acknowledge();
  });

  // Two different folders tell the two hand-overs apart and show that they arrive in order.
  fs::path folder = runtime_dir_ / "work";
  fs::create_directory(folder);
  EXPECT_EQ(run_second_process("start", folder), kHandedOver);
  EXPECT_EQ(run_second_process("start", runtime_dir_), kHandedOver);

  // The predicate is tested before sleeping, so hand-overs that arrived earlier are not missed.
  // The lock stays held while the entries are read.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() == 2; }));
  EXPECT_EQ(received[0].arguments, (std::vector<std::string>{"orvendale", "docs", "--verbose", "/tmp/项目"}));
  EXPECT_EQ(received[0].working_directory, folder.string());
  EXPECT_EQ(received[1].working_directory, runtime_dir_.string());
}

TEST_F(SingleInstanceTest, APeerThatTricklesBytesHoldsARealSecondStartForTwoSecondsAtMost) {
  auto primary = SingleInstance::start(kIdentifier, HandOver{{"orvendale"}, "/"});
  ASSERT_TRUE(primary.has_value()) << primary.error();
  std::atomic<int> handed_over = 0;
  (*primary)->serve([&](HandOver, std::function<void()> acknowledge) {
    ++handed_over;
    acknowledge();
  });

  // A process of this user that connects first and sends one byte every 300 ms for 18 s, never finishing.
  int trickler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(trickler, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (runtime_dir_ / "com.drennovar.vimbrelle-siw").string();
  // The extra byte copies the terminating zero. The path has 51 characters (23 for the folder, 1
  // slash, 27 for the name), well within sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(trickler, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
  std::atomic<bool> stop = false;
  std::thread dripping([&] {
    // 60 rounds of 300 ms make the 18 s. MSG_NOSIGNAL turns a send to a closed connection into an
    // error instead of a signal that would end the test process. stop is read once per round, so
    // join() waits for about one sleep at most.
    for (int i = 0; i < 60 && !stop; ++i) {
      (void)send(trickler, "{", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // Gives the primary time to take the trickling connection first, so that the real second start
  // has to wait behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_second_process("start", runtime_dir_), kHandedOver);
  // The hold is 2 s; the rest is a sanitizer build's process start on a loaded machine. A hold that lasted as
  // long as the trickle would take 18 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  // The unfinished bytes of the trickling peer must not count as a hand-over.
  EXPECT_EQ(handed_over, 1);
  stop = true;
  dripping.join();
  close(trickler);
}

TEST_F(SingleInstanceTest, TheOtherInstanceIsFoundByItsSocket) {
  EXPECT_FALSE(find_other_instance_pid(kIdentifier).found);

  auto primary = SingleInstance::start(kIdentifier, HandOver{{"orvendale"}, "/"});
  ASSERT_TRUE(primary.has_value()) << primary.error();
  (*primary)->serve([](HandOver, std::function<void()> acknowledge) { acknowledge(); });

  // The pid is filled in even when the socket belongs to the caller; found is true only for a
  // different process, as the probe child then confirms.
  OtherInstance self = find_other_instance_pid(kIdentifier);
  EXPECT_FALSE(self.found);
  EXPECT_EQ(self.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(run_second_process("probe", runtime_dir_), kProbeFound);
}

TEST_F(SingleInstanceTest, ALockWithoutAListenerLetsTheStartGoOn) {
  auto primary = SingleInstance::start(kIdentifier, HandOver{{"orvendale"}, "/"});
  ASSERT_TRUE(primary.has_value()) << primary.error();
  (*primary)->close();  // the lock stays held, the socket is gone
  // With the lock held the child cannot become primary, and with no listener it cannot hand over,
  // which leaves the third role.
  EXPECT_EQ(run_second_process("start", runtime_dir_), kUnreached);
}

TEST_F(SingleInstanceTest, AStaleSocketOfAnEndedInstanceIsReplaced) {
  // A socket file left behind by a process that ended without removing it.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (runtime_dir_ / "com.drennovar.vimbrelle-siw").string();
  // Copying one byte less than the array keeps the last byte zero from the initialization, so the
  // path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind() creates the socket file, and closing the descriptor does not remove it. That leaves a
  // file that nobody listens on.
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);

  auto primary = SingleInstance::start(kIdentifier, HandOver{{"orvendale"}, "/"});
  ASSERT_TRUE(primary.has_value()) << primary.error();
  EXPECT_EQ((*primary)->role(), SingleInstance::Role::Primary);
  (*primary)->serve([](HandOver, std::function<void()> acknowledge) { acknowledge(); });
  EXPECT_EQ(run_second_process("start", runtime_dir_), kHandedOver);
}

// The fallback is a folder below TMPDIR named after the user id. It is checked again on every
// call, so one that was accepted before is refused once its mode changes.
TEST_F(SingleInstanceTest, WithoutARuntimeFolderAPrivateOneIsUsedAndCheckedOnce) {
  unsetenv("XDG_RUNTIME_DIR");
  fs::path temporary = runtime_dir_ / "tmp";
  fs::create_directory(temporary);
  setenv("TMPDIR", temporary.c_str(), 1);
  auto dir = single_instance_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, temporary / ("orvendale-" + std::to_string(getuid())));
  struct stat status{};
  // lstat looks at the entry itself, where stat would follow a link.
  ASSERT_EQ(lstat(dir->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // A folder others can enter is refused, as is a link planted in its place.
  chmod(dir->c_str(), 0755);
  EXPECT_FALSE(single_instance_dir().has_value());
  // The folder is still empty, so a plain remove works, and it frees the name for the link.
  fs::remove(*dir);
  fs::create_symlink(temporary, *dir);
  EXPECT_FALSE(single_instance_dir().has_value());
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace orv
