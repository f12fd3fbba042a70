#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orv::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::filesystem::path const& path() const { return path_; }
  // Writes `content` to path()/relative, creating missing parent folders; returns the full path.
  std::filesystem::path write(std::filesystem::path const& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The whole content of `path`; empty when it cannot be read.
std::string file_text(std::filesystem::path const& path);

}  // namespace orv::testing
