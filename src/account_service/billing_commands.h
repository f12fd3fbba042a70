#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The points, ledger, pricing, usage and check-in commands. Each checks its arguments, makes exactly one
// authorized_request on the blocking pool and answers the service's whole envelope unchanged; nothing is
// cached or stored.
inline constexpr std::string_view kBillingJobFailedFormat = "积分后台任务异常：{}";
inline constexpr std::string_view kUsageRangeInvalidText = "统计范围必须为 1d～365d";
inline constexpr std::string_view kUsageRecordsInvalidText = "用量记录格式无效";
inline constexpr std::string_view kUsageRecordsCountText = "单批用量记录必须为 1～200 条";
inline constexpr std::size_t kMaxUsageRecordsPerSync = 200;

struct BillingPage {
  std::uint32_t page = 1;
  std::uint32_t page_size = 20;
};

// Absent page: 1, page 0: 1. Absent size: 20, 0: 1, 100 and above: 100. Nothing is refused.
BillingPage normalize_billing_page(std::optional<std::uint32_t> page, std::optional<std::uint32_t> page_size);
// "<1..365>d", the number an unsigned 16-bit decimal with an optional "+"; absent means "30d". The accepted
// text is kept as given ("+7d", "030d").
Result<std::string> check_usage_range(std::optional<std::string> range);
// An array of 1 to 200 elements of any kind.
Status check_usage_records(Json const& records);

// POST /api/user/usage/sync with {"deviceId","records"}, both as given.
HttpRequest build_usage_sync_request(HttpClient const& client, std::string_view access_token, std::string_view device_id,
                                     Json const& records);
// GET /api/user/usage/summary?range=<range>.
HttpRequest build_usage_summary_request(HttpClient const& client, std::string_view access_token, std::string_view range);

}  // namespace orv
