/*
 * Packs a skill and sends it to the submission service, and withdraws or lists the user's
 * submissions. Handlers that take a submission id check it first, then pass the file and network
 * work to one helper that runs it as a blocking job and hands back its result. Submit and resubmit
 * differ in the request path and the id check, and share the rest.
 */
#include "skills/skill_market.h"

#include <algorithm>

#include <fmt/format.h>

#include "account_service/authorized_request.h"
#include "command/command_call.h"
#include "skills/commands.gen.h"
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
  // Two results are nested: the outer one fails when the job could not be run, the inner one is
  // the job's own answer. Building with in_place keeps a failed answer inside, so it comes back
  // with its own message and not the job-failed wording.
  auto outcome = run_blocking<Result<Json>>([job = std::move(job)] { return Result<Result<Json>>(std::in_place, job()); });
  if (!outcome) return fail(fmt::format(fmt::runtime(kSkillJobFailedFormat), outcome.error()));
  return std::move(*outcome);
}

// The submission's form from the arguments of submit or resubmit, which share these members.
template <typename Args>
SkillSubmissionInput submission_of(Args& args) {
  // Moves the texts out of the arguments, so they must not be read afterwards. A resubmit's
  // submission_id is not touched and can still go into the path.
  return SkillSubmissionInput{std::move(args.source_path),     std::move(args.display_name), std::move(args.reason),
                              args.confirmed_safe,             std::move(args.capability_type),
                              std::move(args.expert_profile)};
}

Result<Json> submit(CommandCall& call, std::string path, SkillSubmissionInput input) {
  auto& app = call.app();
  return run_skill_job([&app, path = std::move(path), input = std::move(input)] {
    return submit_skill_package(app, path, input);
  });
}

}  // namespace

bool is_valid_submission_id(std::string_view id) {
  auto const digits = [](char c) { return c >= '0' && c <= '9'; };
  auto const hex = [&](char c) { return digits(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // "42" passes here; 24 digits fail this test but pass the hexadecimal one; 21 digits fail both.
  // Neither form admits a slash or a dot, so an accepted id stays one segment of the request path.
  if (!id.empty() && id.size() <= 20 && std::ranges::all_of(id, digits)) return true;
  return id.size() == 24 && std::ranges::all_of(id, hex);
}

Result<Json> submit_skill_package(AppHandle& app, std::string_view path, SkillSubmissionInput const& input) {
  // Blankness is judged on the trimmed name but length on the name as given, so surrounding spaces
  // count towards the 60.
  if (trim_unicode_whitespace(input.display_name).empty() || count_scalar_values(input.display_name) > 60) {
    return fail("上榜名称必须为 1～60 个字符");
  }
  // The minimum counts the trimmed text and the maximum the untrimmed one: 8 characters padded
  // with 4 spaces still fail as 8.
  if (count_scalar_values(trim_unicode_whitespace(input.reason)) < 10 || count_scalar_values(input.reason) > 300) {
    return fail("推荐理由必须为 10～300 个字符");
  }
  if (!input.confirmed_safe) return fail("请先确认 Skill 不含密钥、账号或客户隐私");
  auto package = prepare_skill_package(input.source_path);
  if (!package) return fail(std::move(package.error()));
  SkillSubmission const submission{std::move(package->archive), std::move(package->name), input.display_name,
                                   input.reason, input.capability_type, input.expert_profile, std::string(path),
                                   std::move(package->sha256)};
  // The form is built in the callback because it needs the client and token supplied there. It
  // borrows `submission`, which stays alive until the request returns.
  return authorized_request(app, kSubmissionLabel, [&submission](HttpClient const& client, std::string_view token) {
    return build_skill_submission_form(submission, client, token);
  });
}

Result<OrderedJson> skill_market_submit_command(CommandCall& call, SkillMarketSubmitArgs& args) {
  return submit(call, "/api/skill-submissions", submission_of(args));
}

// Every argument is read before the identifier is judged.
Result<OrderedJson> skill_market_resubmit_command(CommandCall& call, SkillMarketResubmitArgs& args) {
  if (!is_valid_submission_id(args.submission_id)) return fail(std::string(kInvalidSubmissionId));
  return submit(call, fmt::format("/api/skill-submissions/{}/resubmit", args.submission_id), submission_of(args));
}

Result<OrderedJson> skill_market_withdraw_command(CommandCall& call, SkillMarketWithdrawArgs& args) {
  if (!is_valid_submission_id(args.submission_id)) return fail(std::string(kInvalidSubmissionId));
  auto& app = call.app();
  return run_skill_job([&app, path = fmt::format("/api/skill-submissions/{}/withdraw", args.submission_id)] {
    return authorized_request(app, "撤回 Skill 申请", [&path](HttpClient const&, std::string_view token) {
      return build_url_post_request(token, path);
    });
  });
}

Result<OrderedJson> skill_market_my_submissions_command(CommandCall& call, SkillMarketMySubmissionsArgs& args) {
  // Out-of-range paging is corrected, not refused: page 0 becomes 1, limit 0 becomes 1 and limit
  // 500 becomes 100.
  FormPairs query = {{"page", std::to_string(args.page == 0 ? 1 : args.page)},
                     {"limit", std::to_string(std::clamp<std::uint32_t>(args.limit, 1, 100))}};
  auto& app = call.app();
  return run_skill_job([&app, query = std::move(query)] {
    return authorized_request(app, "我的 Skill 申请", [&query](HttpClient const&, std::string_view token) {
      return build_url_get_request(token, "/api/skill-submissions/mine", query);
    });
  });
}

}  // namespace orv
