#pragma once

// A fuzz target's invariant: a failed one aborts, so the fuzzer saves the input and the replay test fails.
// Standard headers only, so that paneferry's targets, which share no code with the program, use it too.

#include <cstdio>
#include <cstdlib>

#define ORV_FUZZ_CHECK(condition)                                                                        \
  do {                                                                                                  \
    if (!(condition)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition);           \
      std::abort();                                                                                     \
    }                                                                                                   \
  } while (false)
