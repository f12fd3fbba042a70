/*
 * Answers the billing commands by describing one request as a builder and running it on the
 * blocking pool. Every command ends in run_billing_request; get_request and post_request make the
 * builders for fixed paths, while the summary and sync commands capture their own inputs. Ranges
 * and record lists are checked before the job starts, so a refused one sends nothing. A builder
 * can run twice when a token is renewed, so the lambdas only read what they hold.
 */
#include "account_service/billing_commands.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "account_service/authorized_request.h"
#include "account_service/commands.gen.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

constexpr std::uint32_t kMaxPageSize = 100;
constexpr std::string_view kDefaultUsageRange = "30d";

// One authorized request as a blocking job. A job that ends abnormally is told apart from the request's own
// failure, which passes through unchanged.
Result<Json> run_billing_request(AppHandle& app, std::string_view context_label, AuthorizedRequestBuilder build) {
  // std::in_place stores the request's result, failed or not, as the value of the outer Result, so
  // a failed request does not look like a failed job. The job holds app by reference and
  // context_label as a view; both must stay valid while it runs.
  auto outcome = run_blocking<Result<Json>>([&app, context_label, build = std::move(build)]() -> Result<Result<Json>> {
    return Result<Result<Json>>(std::in_place, authorized_request(app, context_label, build));
  });
  if (!outcome) {
    return fail(fmt::format(fmt::runtime(kBillingJobFailedFormat), outcome.error()));
  }
  return std::move(*outcome);
}

AuthorizedRequestBuilder get_request(std::string_view path, FormPairs query = {}) {
  // The path is captured as a view, so it must outlive the builder; the callers here pass
  // literals. The query is owned by the lambda and stays intact for a second attempt.
  return [path, query = std::move(query)](HttpClient const&, std::string_view token) {
    return build_url_get_request(token, path, query);
  };
}

AuthorizedRequestBuilder post_request(std::string_view path) {
  return [path](HttpClient const&, std::string_view token) { return build_url_post_request(token, path); };
}

// billing_records and billing_points_ledger: `page` then `pageSize`, normalised, in decimal.
Result<Json> run_paged_request(AppHandle& app, std::string_view context_label, std::string_view path,
                               std::optional<std::uint32_t> page, std::optional<std::uint32_t> page_size) {
  // For example, an absent page with size 500 is sent as page=1 and pageSize=100.
  auto const normalized = normalize_billing_page(page, page_size);
  return run_billing_request(app, context_label,
                             get_request(path, {{"page", std::to_string(normalized.page)},
                                                {"pageSize", std::to_string(normalized.page_size)}}));
}

}  // namespace

BillingPage normalize_billing_page(std::optional<std::uint32_t> page, std::optional<std::uint32_t> page_size) {
  BillingPage normalized;
  if (page && *page != 0) normalized.page = *page;
  // Only the size has an upper bound; a page number of 1 or more passes through unchanged.
  if (page_size) normalized.page_size = std::clamp<std::uint32_t>(*page_size, 1, kMaxPageSize);
  return normalized;
}

Result<std::string> check_usage_range(std::optional<std::string> range) {
  // The default takes the same path through the checks below as a given range.
  std::string text = range ? std::move(*range) : std::string(kDefaultUsageRange);
  auto invalid = [] { return fail(std::string(kUsageRangeInvalidText)); };
  if (text.size() < 2 || text.back() != 'd') return invalid();
  // This view points into text, which must stay unchanged until the checks are done.
  std::string_view number(text.data(), text.size() - 1);
  // from_chars does not accept a leading '+', so it is dropped from the view while text keeps it.
  // Only one is dropped: "++7d" leaves "+7" and fails the digit test, and "+d" leaves nothing and
  // fails as empty.
  if (number.starts_with('+')) number.remove_prefix(1);
  // from_chars alone would take a '-' and stop at the first non-digit: every character must be a digit.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return invalid();
  std::uint16_t days = 0;
  auto const [end, error] = std::from_chars(number.data(), number.data() + number.size(), days);
  // The 16-bit target makes from_chars itself report "70000d" as out of range; "366d" parses and
  // is stopped by the upper bound, and "030d" gives 30.
  if (error != std::errc() || end != number.data() + number.size() || days < 1 || days > 365) return invalid();
  return text;
}

Status check_usage_records(Json const& records) {
  if (!records.is_array()) return fail(std::string(kUsageRecordsInvalidText));
  if (records.empty() || records.size() > kMaxUsageRecordsPerSync) return fail(std::string(kUsageRecordsCountText));
  return ok();
}

HttpRequest build_usage_sync_request(HttpClient const&, std::string_view access_token, std::string_view device_id,
                                     Json const& records) {
  // OrderedJson keeps insertion order, so deviceId is written before records. The records are
  // copied in, which leaves the caller's value whole for another attempt.
  OrderedJson body = OrderedJson::object();
  body["deviceId"] = std::string(device_id);
  body["records"] = records;
  auto request = build_url_post_request(access_token, "/api/user/usage/sync");
  request.json(body);
  return request;
}

HttpRequest build_usage_summary_request(HttpClient const&, std::string_view access_token, std::string_view range) {
  return build_url_get_request(access_token, "/api/user/usage/summary", {{"range", std::string(range)}});
}

Result<OrderedJson> billing_records_command(CommandCall& call, BillingRecordsArgs& args) {
  return run_paged_request(call.app(), "用量流水", "/api/user/usage/records", args.page, args.page_size);
}

Result<OrderedJson> billing_points_ledger_command(CommandCall& call, BillingPointsLedgerArgs& args) {
  return run_paged_request(call.app(), "积分流水", "/api/user/points/ledger", args.page, args.page_size);
}

Result<OrderedJson> billing_summary_command(CommandCall& call, BillingSummaryArgs& args) {
  // The checked text comes back as it was given, so "+7d" is what goes into the query.
  auto range = ORV_TRY(check_usage_range(std::move(args.range)));
  return run_billing_request(call.app(), "用量汇总", [range = std::move(range)](HttpClient const& client, std::string_view token) {
    return build_usage_summary_request(client, token, range);
  });
}

Result<OrderedJson> billing_sync_command(CommandCall& call, BillingSyncArgs& args) {
  // The check must run before the capture below moves the records out of args.
  ORV_TRY(check_usage_records(args.records));
  return run_billing_request(call.app(), "Token 用量同步",
                             [device_id = std::move(args.device_id), records = std::move(args.records)](
                                 HttpClient const& client, std::string_view token) {
                               return build_usage_sync_request(client, token, device_id, records);
                             });
}

Result<OrderedJson> billing_pricing_command(CommandCall& call, BillingPricingArgs&) {
  return run_billing_request(call.app(), "模型价格", get_request("/api/models/pricing"));
}

Result<OrderedJson> billing_check_in_claim_command(CommandCall& call, BillingCheckInClaimArgs&) {
  // Claiming and asking for the status share one path; only the method differs, POST here and GET
  // for the status.
  return run_billing_request(call.app(), "签到领取", post_request("/api/user/check-in"));
}

Result<OrderedJson> billing_check_in_status_command(CommandCall& call, BillingCheckInStatusArgs&) {
  return run_billing_request(call.app(), "签到状态", get_request("/api/user/check-in"));
}

Result<OrderedJson> billing_points_command(CommandCall& call, BillingPointsArgs&) {
  return run_billing_request(call.app(), "积分查询", get_request("/api/user/points"));
}

}  // namespace orv
