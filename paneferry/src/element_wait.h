#pragma once

#include "helper.h"
#include "requests.h"

#include <chrono>

namespace pf {

inline constexpr std::uint64_t kWaitDefaultMs = 10000;
inline constexpr std::uint64_t kWaitMinMs = 100;
inline constexpr std::uint64_t kWaitMaxMs = 60000;
inline constexpr std::chrono::milliseconds kWaitPollInterval{150};
inline constexpr int kWaitScopeLookups = 64;
inline constexpr std::uint64_t kReadDefaultLimit = 4096;

// `uiaWaitFor`: polls fresh extractions of one window until an element matches (or, with `gone`, none does).
HelperResult<Json> run_wait_for(HelperContext& context, WaitForArgs const& args);
HelperResult<Json> run_wait_for(HelperContext& context, Json const& args);  // from a request's `args` as they came
// `uiaReadText`: one page, by Unicode scalar values, of an element's full text; password fields refused.
HelperResult<Json> run_read_text(HelperContext& context, ReadTextArgs const& args);
HelperResult<Json> run_read_text(HelperContext& context, Json const& args);  // from a request's `args` as they came

// The members `value`, `label`, `name` and `title` that are text, joined by one space and lower-cased.
std::string element_match_text(Json const& record);

}  // namespace pf
