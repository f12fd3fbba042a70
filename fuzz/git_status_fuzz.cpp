// The porcelain status reader: what `git status --porcelain=v1 -z` printed, as the program reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/text.h"
#include "workspace/git_workspace.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kMaxGitOutputBytes) return 0;  // git's output is cut off there
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  for (auto const& entry : orv::parse_git_status_porcelain(bytes)) {
    // Every entry is a code, a space and a non-empty path of one field, and its text is valid UTF-8.
    if (entry.code.size() != 2 || entry.raw_path.empty() || entry.raw_path.find('\0') != std::string_view::npos ||
        !orv::is_valid_utf8(entry.path)) {
      __builtin_trap();
    }
  }
  return 0;
}
