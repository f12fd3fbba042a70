#pragma once

#include <optional>
#include <set>
#include <string>

#include "support/files.h"

namespace orv::testing {

// Thrown by FileFaults to stand for the process being killed: nothing after the step runs, no clean-up.
struct ProcessStopped {};

// Installs itself as the file-operations seam and counts every operation (write, link, rename, exchange,
// remove, copy, folder sync). At the operation numbered `at` (1-based) it either stops the process before the operation
// (Stop; a write is cut half way first) or lets the operation fail as a full disk does (NoSpace); a write then leaves a partial file behind,
// as a real one can.
class FileFaults final : public FileOperations {
 public:
  enum class Mode { Stop, NoSpace };
  static constexpr char const* kNoSpaceText = "No space left on device (os error 28)";

  FileFaults(int at, Mode mode) : at_(at), mode_(mode) { set_file_operations_for_testing(this); }
  // Counts only: how many operations a run takes.
  FileFaults() : FileFaults(0, Mode::Stop) {}
  ~FileFaults() override { set_file_operations_for_testing(nullptr); }
  FileFaults(FileFaults const&) = delete;
  FileFaults& operator=(FileFaults const&) = delete;

  int count() const { return count_; }
  // false: exchanges are answered as on a file system that has none (still counted as a step).
  bool exchange_supported = true;
  // Further steps (1-based) that fail as a full disk does, whatever the mode: a second fault on the way a
  // first one opened.
  std::set<int> also_no_space;
  bool fired() const { return at_ != 0 && count_ >= at_; }

  Status rename(fs::path const& from, fs::path const& to) override {
    if (auto faulted = step()) return *faulted;
    return FileOperations::rename(from, to);
  }
  Status remove_file(fs::path const& path) override {
    if (auto faulted = step()) return *faulted;
    return FileOperations::remove_file(path);
  }
  Status copy_file(fs::path const& from, fs::path const& to) override {
    if (auto faulted = step()) return *faulted;
    return FileOperations::copy_file(from, to);
  }
  Status write_file(fs::path const& path, std::string_view content, WriteOptions const& options) override {
    if (also_no_space.contains(count_ + 1)) {
      ++count_;
      (void)FileOperations::write_file(path, content.substr(0, content.size() / 2), options);
      return fail(std::string(kNoSpaceText));
    }
    if (++count_ == at_) {
      // What reached the disk before the fault: half of the content.
      (void)FileOperations::write_file(path, content.substr(0, content.size() / 2), options);
      if (mode_ == Mode::Stop) throw ProcessStopped{};
      return fail(std::string(kNoSpaceText));
    }
    return FileOperations::write_file(path, content, options);
  }
  Status link(fs::path const& from, fs::path const& to) override {
    if (auto faulted = step()) return *faulted;
    return FileOperations::link(from, to);
  }
  Result<bool> exchange(fs::path const& first, fs::path const& second) override {
    if (auto faulted = step()) return fail(faulted->error());
    if (!exchange_supported) return false;
    return FileOperations::exchange(first, second);
  }
  Status sync_directory(fs::path const& directory) override {
    if (auto faulted = step()) return *faulted;
    return FileOperations::sync_directory(directory);
  }

 private:
  std::optional<Status> step() {
    if (also_no_space.contains(++count_)) return Status(fail(std::string(kNoSpaceText)));
    if (count_ != at_) return std::nullopt;
    if (mode_ == Mode::Stop) throw ProcessStopped{};
    return Status(fail(std::string(kNoSpaceText)));
  }

  int at_;
  Mode mode_;
  int count_ = 0;
};

inline std::string describe_fault(int at, FileFaults::Mode mode) {
  return "fault at step " + std::to_string(at) + (mode == FileFaults::Mode::Stop ? ": stopped" : ": disk full");
}

}  // namespace orv::testing
