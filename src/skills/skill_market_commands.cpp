/*
 * Builds the request that submits a skill, posts a lock-versioned action on one, and measures a
 * skill's package ahead of submission. The action and the preflight command both go through
 * run_blocking and nest two Results: the outer one says whether the job itself broke, the inner
 * one is the job's own answer. The form builder sends nothing; it turns a held SkillSubmission and
 * a token into a request, so it can be called again with another token.
 */
#include "skills/skill_market_commands.h"

#include <fmt/format.h>

#include "account_service/authorized_request.h"
#include "command/command_call.h"
#include "skills/commands.gen.h"
#include "skills/skill_market_catalog.h"
#include "support/thread_pool.h"

namespace orv {

namespace {

constexpr auto kSubmissionTimeLimit = std::chrono::seconds(300);

}  // namespace

HttpRequest build_skill_submission_form(SkillSubmission const& submission, HttpClient const&,
                                        std::string_view access_token) {
  std::vector<HttpMultipartPart> parts;
  parts.push_back({"displayName", std::nullopt, std::nullopt, submission.display_name});
  parts.push_back({"reason", std::nullopt, std::nullopt, submission.reason});
  parts.push_back({"confirmedSafe", std::nullopt, std::nullopt, "true"});
  parts.push_back({"capabilityType", std::nullopt, std::nullopt, submission.capability_type});
  // Copied rather than moved, because the submission must still hold the archive if the form is
  // built a second time.
  parts.push_back({"archive", submission.package_name + ".tar.gz", "application/gzip",
                   std::string(submission.archive.begin(), submission.archive.end())});
  if (submission.expert_profile) parts.push_back({"expertProfile", std::nullopt, std::nullopt, *submission.expert_profile});
  auto request = HttpRequest::post(account_service_request_url(submission.path));
  // The upload may take long; the whole request still ends within this time.
  request.answer_time_limit = kSubmissionTimeLimit;
  request.time_limit = kSubmissionTimeLimit;
  request.header("Authorization", bearer_authorization(access_token));
  request.header("X-Skill-SHA256", submission.sha256);
  request.multipart(std::move(parts));
  return request;
}

Result<Json> run_skill_market_action(AppHandle& app, std::string_view context_label, std::string path,
                                     std::uint64_t lock_version) {
  // The job owns `path` while the request builder inside only borrows it, so building again with
  // another token gives the same address.
  auto outcome = run_blocking<Result<Json>>([&app, context_label, path = std::move(path), lock_version] {
    return Result<Result<Json>>(
        std::in_place, authorized_request(app, context_label, [&path, lock_version](HttpClient const&, std::string_view token) {
          return build_url_post_request(token, path, Json{{"lockVersion", lock_version}});
        }));
  });
  // Only a broken job gets this text; an error from the service sits in the inner Result and is
  // returned as it came.
  if (!outcome) return fail(fmt::format(fmt::runtime(kSkillJobFailedFormat), outcome.error()));
  return std::move(*outcome);
}

Result<SkillPackagePreflight> skill_market_preflight_job(std::string_view source_path) {
  auto package = prepare_skill_package(source_path);
  if (!package) return fail(std::move(package.error()));
  return skill_package_preflight(*package);
}

Result<OrderedJson> skill_market_preflight_command(CommandCall&, SkillMarketPreflightArgs& args) {
  auto outcome = run_blocking<Result<SkillPackagePreflight>>([&args] {
    return Result<Result<SkillPackagePreflight>>(std::in_place, skill_market_preflight_job(args.source_path));
  });
  if (!outcome) return fail(fmt::format(fmt::runtime(kSkillJobFailedFormat), outcome.error()));
  // ORV_TRY hands the inner error back here, so only a finished preflight reaches the JSON
  // conversion.
  return to_ordered_json(ORV_TRY(std::move(*outcome)));
}

}  // namespace orv
