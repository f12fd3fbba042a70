#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orv {

// A range of a process's address space, [start, end).
struct AddressRange {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool operator==(AddressRange const&) const = default;
};

// Whether a mapped file is Mesa's software rasteriser or what it loads with it: LLVM (libLLVM*), a DRI
// driver (*_dri.so) or the Gallium library of newer Mesa (libgallium*). A web process of a machine without a
// render node loads them for its EGL display and never draws with them.
bool is_idle_rasteriser_file(std::string_view path);

// The mappings in `smaps` (the text of /proc/PID/smaps) whose pages can be given back with MADV_DONTNEED and
// read again from their file unchanged: private, never writable mappings of a file `wanted` picks that hold
// no page of their own (Anonymous: 0 kB; a page written once, as relocated data is, would be lost) and have
// resident pages. Lines it does not understand are skipped; so is a mapping whose fields are incomplete.
std::vector<AddressRange> clean_file_mappings(std::string_view smaps, bool (*wanted)(std::string_view path));

}  // namespace orv
