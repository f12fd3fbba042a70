// Edge coverage for AFL++ from GCC's own instrumentation. Code built with -fsanitize-coverage=trace-pc calls
// this at every basic block; it records the edge (previous block, this block) in AFL++'s coverage map the way
// AFL's own instrumentation does. Programs without AFL++'s runtime (build-time tools linked against an
// instrumented library) have no map, and the call does nothing.
#include <stdint.h>

#define ORV_AFL_MAP_MASK 0xffffu  // AFL++'s default map of 64 KiB

extern uint8_t* __afl_area_ptr __attribute__((weak));

static __thread uintptr_t orv_previous_block;

void __sanitizer_cov_trace_pc(void) {
  if (&__afl_area_ptr == 0 || __afl_area_ptr == 0) return;
  uintptr_t const pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t const block = (pc ^ (pc >> 16)) & ORV_AFL_MAP_MASK;
  __afl_area_ptr[block ^ orv_previous_block]++;
  orv_previous_block = block >> 1;
}
