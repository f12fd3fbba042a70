#include "skills/skill_market.h"

#include <algorithm>

#include <fmt/format.h>

#include "account_service/authorized_request.h"
#include "command/command_call.h"
#include "skills/skill_market_catalog.h"
#include "skills/skill_market_commands.h"
#include "skills/skill_package.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {

namespace {

constexpr std::string_view kSubmissionLabel = "Skill 投稿";
constexpr std::string_view kInvalidSubmissionId = "Skill 申请编号无效";

Result<Json> run_skill_job(std::function<Result<Json>()> job) {
  auto outcome = run_blocking<Result<Json>>([job = std::move(job)] { return Result<Result<Json>>(std::in_place, job()); });
  if (!outcome) return fail(fmt::format(fmt::runtime(kSkillJobFailedFormat), outcome.error()));
  return std::move(*outcome);
}

Result<SkillSubmissionInput> read_submission(CommandArgs const& args) {
  SkillSubmissionInput input;
  auto source = args.text("sourcePath");
  if (!source) return fail(std::move(source.error()));
  auto display_name = args.text("displayName");
  if (!display_name) return fail(std::move(display_name.error()));
  auto reason = args.text("reason");
  if (!reason) return fail(std::move(reason.error()));
  auto confirmed = args.boolean("confirmedSafe");
  if (!confirmed) return fail(std::move(confirmed.error()));
  auto capability = args.text("capabilityType");
  if (!capability) return fail(std::move(capability.error()));
  auto profile = args.optional_text("expertProfile");
  if (!profile) return fail(std::move(profile.error()));
  return SkillSubmissionInput{std::move(*source), std::move(*display_name), std::move(*reason), *confirmed,
                              std::move(*capability), std::move(*profile)};
}

// submit, or resubmit when `with_id`: every argument is read before the identifier is judged.
Result<Json> submit_command(CommandCall& call, bool with_id) {
  std::string path = "/api/skill-submissions";
  std::optional<std::string> id;
  if (with_id) {
    auto read = call.args().text("submissionId");
    if (!read) return fail(std::move(read.error()));
    id = std::move(*read);
  }
  auto input = read_submission(call.args());
  if (!input) return fail(std::move(input.error()));
  if (id) {
    if (!is_valid_submission_id(*id)) return fail(std::string(kInvalidSubmissionId));
    path = fmt::format("/api/skill-submissions/{}/resubmit", *id);
  }
  auto& app = call.app();
  return run_skill_job([&app, path = std::move(path), input = std::move(*input)] {
    return submit_skill_package(app, path, input);
  });
}

}  // namespace

bool is_valid_submission_id(std::string_view id) {
  auto const digits = [](char c) { return c >= '0' && c <= '9'; };
  auto const hex = [&](char c) { return digits(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (!id.empty() && id.size() <= 20 && std::ranges::all_of(id, digits)) return true;
  return id.size() == 24 && std::ranges::all_of(id, hex);
}

Result<Json> submit_skill_package(AppHandle& app, std::string_view path, SkillSubmissionInput const& input) {
  if (trim_unicode_whitespace(input.display_name).empty() || count_scalar_values(input.display_name) > 60) {
    return fail("上榜名称必须为 1～60 个字符");
  }
  if (count_scalar_values(trim_unicode_whitespace(input.reason)) < 10 || count_scalar_values(input.reason) > 300) {
    return fail("推荐理由必须为 10～300 个字符");
  }
  if (!input.confirmed_safe) return fail("请先确认 Skill 不含密钥、账号或客户隐私");
  auto package = prepare_skill_package(input.source_path);
  if (!package) return fail(std::move(package.error()));
  SkillSubmission const submission{std::move(package->archive), std::move(package->name), input.display_name,
                                   input.reason, input.capability_type, input.expert_profile, std::string(path),
                                   std::move(package->sha256)};
  return authorized_request(app, kSubmissionLabel, [&submission](HttpClient const& client, std::string_view token) {
    return build_skill_submission_form(submission, client, token);
  });
}

void register_skill_market_commands(CommandHandlers& handlers) {
  handlers.set("skill_market_submit", [](CommandCall& call) { return submit_command(call, false); });
  handlers.set("skill_market_resubmit", [](CommandCall& call) { return submit_command(call, true); });
  handlers.set("skill_market_withdraw", [](CommandCall& call) -> Result<Json> {
    auto id = call.args().text("submissionId");
    if (!id) return fail(std::move(id.error()));
    if (!is_valid_submission_id(*id)) return fail(std::string(kInvalidSubmissionId));
    auto& app = call.app();
    return run_skill_job([&app, path = fmt::format("/api/skill-submissions/{}/withdraw", *id)] {
      return authorized_request(app, "撤回 Skill 申请", [&path](HttpClient const&, std::string_view token) {
        return build_url_post_request(token, path);
      });
    });
  });
  handlers.set("skill_market_my_submissions", [](CommandCall& call) -> Result<Json> {
    auto page = call.args().u32("page");
    if (!page) return fail(std::move(page.error()));
    auto limit = call.args().u32("limit");
    if (!limit) return fail(std::move(limit.error()));
    FormPairs query = {{"page", std::to_string(*page == 0 ? 1 : *page)},
                       {"limit", std::to_string(std::clamp<std::uint32_t>(*limit, 1, 100))}};
    auto& app = call.app();
    return run_skill_job([&app, query = std::move(query)] {
      return authorized_request(app, "我的 Skill 申请", [&query](HttpClient const&, std::string_view token) {
        return build_url_get_request(token, "/api/skill-submissions/mine", query);
      });
    });
  });
}

}  // namespace orv
