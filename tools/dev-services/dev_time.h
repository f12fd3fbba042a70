#pragma once

#include <chrono>
#include <string>

namespace orv::dev_services {

// "2026-12-17T20:10:14+08:00": the services keep China time, as the maker's do.
std::string china_time_text(std::chrono::system_clock::time_point when);
// "2026-12-17", the calendar day in China time (check-in days).
std::string china_date_text(std::chrono::system_clock::time_point when);

}  // namespace orv::dev_services
