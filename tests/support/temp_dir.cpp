/*
 * Creates a uniquely named folder for a test, writes files into it and deletes the tree when the
 * object goes away.
 */
#include "tests/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orv::testing {

TempDir::TempDir() {
  char const* base = std::getenv("TMPDIR");
  // mkdtemp() overwrites the six X characters in place, so the pattern must be a writable string;
  // afterwards it holds the real path.
  std::string pattern = (base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp")) + "/orv-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::filesystem::path const& relative, std::string_view content) const {
  std::filesystem::path const full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream stream(full, std::ios::binary | std::ios::trunc);
  stream.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing brings out write errors that buffering would otherwise hide until the stream closes.
  if (!stream.flush()) throw std::runtime_error("cannot write " + full.string());
  return full;
}

std::string file_text(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orv::testing
