#pragma once

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "tests/support/temp_dir.h"

namespace orv::testing {

// Keeps git away from the machine's and the user's configuration for the test's lifetime: a fresh HOME,
// no XDG config folder and no system config.
class IsolatedGitEnvironment {
 public:
  IsolatedGitEnvironment() {
    for (char const* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM", "PATH"}) {
      char const* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  ~IsolatedGitEnvironment() {
    for (auto const& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  TempDir home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs a fixture git command in `folder`; the test fails when it does not succeed.
inline std::string fixture_git(std::filesystem::path const& folder, std::vector<std::string> arguments) {
  SpawnOptions options;
  options.executable = "git";
  options.arguments = {"-c", "user.name=Fixture", "-c", "user.email=fixture@example.invalid",
                       "-c", "init.defaultBranch=main", "-C", folder.string()};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  auto output = run_and_capture(options, {}, std::chrono::seconds(60));
  EXPECT_TRUE(output && output->status.success())
      << "git " << arguments.front() << ": " << (output ? output->stderr_text : output.error());
  return output ? output->stdout_text : std::string();
}

// A repository with one commit of "tracked.txt".
inline std::filesystem::path make_repository(TempDir const& temp, std::string const& name = "repo") {
  auto const root = temp.path() / name;
  std::filesystem::create_directories(root);
  fixture_git(root, {"init", "-q"});
  temp.write(std::filesystem::path(name) / "tracked.txt", "one\n");
  fixture_git(root, {"add", "tracked.txt"});
  fixture_git(root, {"commit", "-q", "-m", "first"});
  return root;
}

}  // namespace orv::testing
