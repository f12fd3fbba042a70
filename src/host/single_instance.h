#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/plugin.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// What a second start hands to the running instance.
struct HandOver {
  std::vector<std::string> arguments;  // the program path first
  std::string working_directory;       // empty when the second start could not read it
};

// The running instance's side of a hand-over, on the main thread.
using SecondInstanceCallback =
    std::function<void(AppHandle& app, std::vector<std::string> const& arguments, std::string const& working_directory)>;

// `$XDG_RUNTIME_DIR`, or else a private 0700 folder of this user under the temporary folder.
Result<std::filesystem::path> single_instance_dir();
// "<identifier>-siw" in that folder: the socket the running instance listens on.
Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier);

struct OtherInstance {
  bool found = false;
  std::uint32_t pid = 0;
};
// Asks the single-instance socket who listens on it (SO_PEERCRED). A socket of this very process gives
// found false with its id.
OtherInstance find_other_instance_pid(std::string_view identifier);

// The single-instance lock and hand-over socket of one process.
class SingleInstance {
 public:
  enum class Role {
    Primary,     // this process holds the lock and listens for hand-overs
    HandedOver,  // another instance took this start's arguments: end with 0
    Unreached,   // another instance holds the lock but does not listen: start as an ordinary instance
  };

  // Takes the lock or hands `mine` to the instance that holds it (and waits for its acknowledgement).
  static Result<std::unique_ptr<SingleInstance>> start(std::string_view identifier, HandOver const& mine);

  ~SingleInstance();
  Role role() const { return role_; }

  // Primary only: accepts hand-overs on a thread of its own, for the rest of the run. Each valid hand-over
  // goes to `deliver` with the function that acknowledges it to the second start (call it once it has
  // been handled).
  using Deliver = std::function<void(HandOver handover, std::function<void()> acknowledge)>;
  void serve(Deliver deliver);

  // Removes the socket (the lock goes with the process).
  void close();

 private:
  struct Listener;
  explicit SingleInstance(Role role) : role_(role) {}
  Role role_;
  std::shared_ptr<Listener> listener_;
};

// Plugin 1 of the program: a second start hands over and ends with 0 during the build.
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback);

}  // namespace orv
