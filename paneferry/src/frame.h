#pragma once

#include "helper.h"

#include <cstddef>

namespace pf {

inline constexpr std::size_t kWorkerCount = 8;
// A request line longer than this is refused unread; the client never sends anything near it.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

struct FrameOptions {
  int input_fd = 0;
  int output_fd = 1;
  std::size_t max_line_bytes = kMaxLineBytes;
};

enum class FrameEnd {
  drained,  // end of input: every queued request was answered
  aborted,  // read error: workers may still be running; the caller ends the process at once
};

// Reads request lines until end of input, answers them on the workers, and returns how it ended.
FrameEnd run_request_loop(HelperContext& context, FrameOptions const& options);

void write_helper_response(int fd, HelperResponse const& response);

}  // namespace pf
