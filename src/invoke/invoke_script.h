#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.h"
#include "support/result.h"

namespace orv {

// One line of an `orvendale-invoke --script` file (JSON lines; blank lines are skipped):
//   {"call": NAME, "args": {...}, "ms": N}     run command NAME; "args" defaults to {}, "ms" bounds the wait
//                                              for its reply (default 120000)
//   {"wait": EVENT, "match": {...}, "ms": N}   wait for an event named EVENT whose payload contains "match"
//                                              (default {}), at most "ms" (default 30000)
// Other members are refused, so that a misspelt key does not pass unnoticed.
inline constexpr std::size_t kMaxInvokeScriptLineBytes = 64 * 1024 * 1024;  // a prompt may carry 32 MiB of images
inline constexpr std::chrono::milliseconds kInvokeCallLimit{120'000};
inline constexpr std::chrono::milliseconds kInvokeWaitLimit{30'000};
inline constexpr std::chrono::milliseconds kMaxInvokeStepLimit{24 * 3600 * 1000};
inline constexpr std::size_t kMaxInvokeScriptDepth = 64;

struct InvokeCall {
  std::string name;
  Json args = Json::object();
  std::chrono::milliseconds limit = kInvokeCallLimit;
};

struct InvokeWait {
  std::string event;
  Json match = Json::object();
  std::chrono::milliseconds limit = kInvokeWaitLimit;
};

using InvokeStep = std::variant<InvokeCall, InvokeWait>;

// Parses one non-blank script line; fails with a short description of what is wrong with it.
Result<InvokeStep> parse_invoke_script_line(std::string_view line);

// True when `payload` holds every member of `pattern`: objects member by member (recursively), any other
// value by equality. An empty pattern matches everything.
bool invoke_payload_matches(Json const& payload, Json const& pattern);

}  // namespace orv
