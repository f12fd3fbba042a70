#include "frame.h"

#include "text.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pf {
namespace {

std::mutex output_mutex;

class RequestQueue {
 public:
  void push(Request request) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // Empty once the queue is closed and drained.
  std::optional<Request> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !requests_.empty(); });
    if (requests_.empty()) {
      return std::nullopt;
    }
    Request request = std::move(requests_.front());
    requests_.pop_front();
    return request;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Request> requests_;
  bool closed_ = false;
};

// A fault while running one request answers that request and keeps the worker, so the pool never shrinks;
// the locks the request held are poisoned by their guards as the exception passes them.
HelperResponse dispatch_guarded(HelperContext& context, Request const& request) {
  try {
    return dispatch_helper_request(context, request);
  } catch (std::exception const& fault) {
    return helper_error(request.id, HelperError{fault.what(), HelperErrorCode::internal_error});
  } catch (...) {
    return helper_error(request.id, HelperError{"request failed with an unknown fault", HelperErrorCode::internal_error});
  }
}

void helper_worker(HelperContext& context, std::shared_ptr<RequestQueue> queue, int output_fd) {
  while (auto request = queue->pop()) {
    write_helper_response(output_fd, dispatch_guarded(context, *request));
  }
}

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace

void write_helper_response(int fd, HelperResponse const& response) {
  std::string line = serialize_response(response);
  line += '\n';
  std::lock_guard lock(output_mutex);
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t const n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the client is gone: the response is dropped
    }
    written += static_cast<std::size_t>(n);
  }
}

FrameEnd run_request_loop(HelperContext& context, FrameOptions const& options) {
  auto queue = std::make_shared<RequestQueue>();
  std::vector<std::thread> workers;
  workers.reserve(kWorkerCount);
  for (std::size_t i = 0; i < kWorkerCount; ++i) {
    workers.emplace_back(helper_worker, std::ref(context), queue, options.output_fd);
  }

  auto const handle_line = [&](std::string_view line) {
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    std::string_view const trimmed = trim_unicode_whitespace(line);
    if (trimmed.empty()) {
      return;
    }
    auto request = parse_request(trimmed);
    if (!request) {
      write_helper_response(options.output_fd, helper_error(peek_reply_id(trimmed),
                                                            HelperError{fmt::format("Invalid request: {}", request.error()),
                                                                        HelperErrorCode::invalid_request}));
      return;
    }
    queue->push(std::move(*request));
  };
  auto const abort_loop = [&](std::string const& description) {
    write_helper_response(options.output_fd,
                          helper_error("unknown", HelperError{fmt::format("Failed to read input line: {}", description),
                                                              HelperErrorCode::internal_error}));
    queue->close();
    for (auto& worker : workers) {
      worker.detach();
    }
    return FrameEnd::aborted;
  };

  auto const refuse_long_line = [&] {
    write_helper_response(options.output_fd,
                          helper_error("unknown", HelperError{fmt::format("Invalid request: line longer than {} bytes", options.max_line_bytes),
                                                              HelperErrorCode::invalid_request}));
  };

  std::string pending;
  bool skipping_long_line = false;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    ssize_t const n = ::read(options.input_fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return abort_loop(os_error_text(errno));
    }
    if (n == 0) {
      break;
    }
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
      std::string_view const line(pending.data() + start, newline - start);
      if (skipping_long_line) {
        skipping_long_line = false;
        continue;
      }
      if (line.size() > options.max_line_bytes) {
        refuse_long_line();
        continue;
      }
      if (!is_valid_utf8(line)) {
        return abort_loop("stream did not contain valid UTF-8");
      }
      handle_line(line);
    }
    pending.erase(0, start);
    if (pending.size() > options.max_line_bytes) {
      if (!skipping_long_line) {
        refuse_long_line();
      }
      skipping_long_line = true;
      pending.clear();
    }
  }
  if (!pending.empty() && !skipping_long_line) {
    if (!is_valid_utf8(pending)) {
      return abort_loop("stream did not contain valid UTF-8");
    }
    handle_line(pending);
  }
  queue->close();
  for (auto& worker : workers) {
    worker.join();
  }
  return FrameEnd::drained;
}

}  // namespace pf
