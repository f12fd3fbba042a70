#pragma once

// The fuzz targets compiled into one replay executable (the asan build): each target's
// LLVMFuzzerTestOneInput is renamed to its own entry when compiled there, and a generated table names them.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orv::fuzz {

struct ReplayTarget {
  char const* name;
  int (*test_one_input)(std::uint8_t const* data, std::size_t size);
  int (*initialize)(int* argc, char*** argv);  // null unless the target defines LLVMFuzzerInitialize
};

std::span<ReplayTarget const> replay_targets();

}  // namespace orv::fuzz
