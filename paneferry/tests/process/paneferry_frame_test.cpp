// The built helper driven over its pipes: paneferry-sim, which is paneferry's frame over a fixture desktop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "test_paths.h"

// POSIX leaves this declaration to the program. It goes to posix_spawn so that the helper inherits
// the test's environment.
extern char** environ;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Owns one helper process and the test's ends of its stdin and stdout pipes; stderr is not
// redirected. It must not be copied, since both destructors would close the same descriptors and
// kill the same process.
class Helper {
 public:
  explicit Helper(std::string const& fixture) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // These closes run in the child after the dup2 actions. If the child kept in[1], its own copy
    // of the write end would stop its stdin from ever reaching end of file.
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::string const path = std::string(PANEFERRY_FIXTURES) + "/" + fixture;
    char const* argv[] = {PANEFERRY_SIM, path.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, PANEFERRY_SIM, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With the parent's copies of the child's ends closed, output_ reaches end of file once the
    // helper's stdout is gone.
    input_ = in[1];
    output_ = out[0];
  }
  ~Helper() {
    close_input();
    ::close(output_);
    // exit_status sets pid_ to -1 once it has collected the child, so a process that is already
    // reaped is not signalled here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // One write must take all the bytes: a short write fails the test and is not continued.
  void send(std::string const& bytes) { ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void close_input() {
    if (input_ >= 0) {
      ::close(input_);
      // The destructor calls this again; the -1 keeps it from closing a descriptor number that may
      // have been reused.
      input_ = -1;
    }
  }

  // The next response line, or nothing at end of output or when the deadline passes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // One read can bring several lines, so the buffer is served first. With "a\nb\nc" in it, two
      // calls return a and b, and c waits for its newline.
      if (auto const newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      // Recomputed in each round, so output that trickles in without a newline cannot stretch the
      // deadline.
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t const n = ::read(output_, chunk, sizeof chunk);
      // A last line without a newline stays in the buffer and is not returned.
      if (n <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Ends at end of output or after ten seconds without a complete line, which look the same here,
  // so callers check the count.
  std::vector<Json> read_all() {
    std::vector<Json> responses;
    while (auto line = read_line()) {
      responses.push_back(Json::parse(*line));
    }
    return responses;
  }

  // The exit status, waiting at most `timeout`; -1 when it did not exit normally in time.
  int exit_status(std::chrono::milliseconds timeout = 10s) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // waitpid has no timeout of its own, hence the WNOHANG poll every 10 ms.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// dump() escapes newlines inside strings, so the one added here is the only line break in a
// request.
std::string request(std::string const& id, std::string const& cmd) {
  return Json{{"protocolVersion", 4}, {"id", id}, {"cmd", cmd}, {"args", Json::object()}}.dump() + "\n";
}

TEST(PaneferryProcess, QueuedRequestsAreAllAnsweredBeforeItExitsAtEndOfInput) {
  Helper helper("two-apps.json");
  std::string input;
  for (int i = 0; i < 40; ++i) {
    input += request("q" + std::to_string(i), i % 2 == 0 ? "diagnostics" : "listRoots");
  }
  helper.send(input);
  helper.close_input();
  auto const responses = helper.read_all();
  ASSERT_EQ(responses.size(), 40U);
  std::set<std::string> ids;
  for (auto const& response : responses) {
    EXPECT_TRUE(response["ok"]) << response;
    ids.insert(response["id"]);
  }
  // With 40 responses, 40 distinct ids mean that no request was answered twice and none was left
  // out.
  EXPECT_EQ(ids.size(), 40U);
  EXPECT_EQ(helper.exit_status(), 0);
}

TEST(PaneferryProcess, InvalidUtf8AnswersOneInternalErrorAndExitsAtOnce) {
  Helper helper("two-apps.json");
  // The byte 0xFF cannot occur in UTF-8. Input stays open here, so the helper has to stop by
  // itself, and the valid request behind the bad line must get no answer.
  helper.send("{\"id\":\"\xFF\"}\n" + request("never", "diagnostics"));
  auto const responses = helper.read_all();
  ASSERT_EQ(responses.size(), 1U);
  EXPECT_EQ(responses[0]["id"], "unknown");
  EXPECT_EQ(responses[0]["error"]["code"], "internal_error");
  EXPECT_EQ(responses[0]["error"]["message"], "Failed to read input line: stream did not contain valid UTF-8");
  EXPECT_EQ(helper.exit_status(), 0);
}

TEST(PaneferryProcess, ASlowRequestDoesNotHoldBackTheNextOne) {
  Helper helper("slow-listing.json");
  helper.send(request("slow", "listRoots") + request("diag", "diagnostics"));
  auto const first = helper.read_line();
  auto const second = helper.read_line();
  ASSERT_TRUE(first && second);
  // The answers come in the reverse of the order sent, so a client has to match them by id.
  EXPECT_EQ(Json::parse(*first)["id"], "diag");
  EXPECT_EQ(Json::parse(*second)["id"], "slow");
  EXPECT_TRUE(Json::parse(*second)["ok"]);
}

TEST(PaneferryProcess, AFaultingRequestIsAnsweredAndTheWorkersGoOn) {
  Helper helper("faulty-listing.json");
  // The fault's answer is awaited before more is sent, so the later listRoots is sure to meet the
  // lock already poisoned.
  helper.send(request("fault", "listRoots"));
  auto const fault = helper.read_line();
  ASSERT_TRUE(fault);
  EXPECT_EQ(Json::parse(*fault)["error"], (Json{{"message", "simulated fault"}, {"code", "internal_error"}}));
  // The fault left the state lock poisoned; other requests are still answered, by every worker.
  std::string input = request("again", "listRoots");
  for (int i = 0; i < 16; ++i) {
    input += request("d" + std::to_string(i), "diagnostics");
  }
  helper.send(input);
  helper.close_input();
  auto const responses = helper.read_all();
  // One listRoots and 16 diagnostics make 17.
  ASSERT_EQ(responses.size(), 17U);
  for (auto const& response : responses) {
    if (response["id"] == "again") {
      EXPECT_EQ(response["error"]["message"], "helper state lock poisoned");
    } else {
      EXPECT_TRUE(response["ok"]) << response;
    }
  }
  EXPECT_EQ(helper.exit_status(), 0);
}

}  // namespace
