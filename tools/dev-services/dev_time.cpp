#include "tools/dev-services/dev_time.h"

#include <ctime>

#include <fmt/format.h>

namespace orv::dev_services {

namespace {

std::tm china_fields(std::chrono::system_clock::time_point when) {
  auto const seconds = std::chrono::floor<std::chrono::seconds>(when) + std::chrono::hours(8);
  std::time_t const stamp = std::chrono::system_clock::to_time_t(seconds);
  std::tm fields{};
  gmtime_r(&stamp, &fields);
  return fields;
}

}  // namespace

std::string china_time_text(std::chrono::system_clock::time_point when) {
  std::tm const f = china_fields(when);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+08:00", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                     f.tm_min, f.tm_sec);
}

std::string china_date_text(std::chrono::system_clock::time_point when) {
  std::tm const f = china_fields(when);
  return fmt::format("{:04}-{:02}-{:02}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday);
}

}  // namespace orv::dev_services
