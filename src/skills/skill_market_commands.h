#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill_package.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// What a submission sends, held while its request may be built (at most twice: once more after a renewal).
struct SkillSubmission {
  std::vector<std::uint8_t> archive;
  std::string package_name;
  std::string display_name;
  std::string reason;
  std::string capability_type;
  std::optional<std::string> expert_profile;
  std::string path;
  std::string sha256;
};

// The multipart POST of a submission: displayName, reason, confirmedSafe "true", capabilityType, the archive
// "<package name>.tar.gz" (application/gzip), then expertProfile when there is one; the bearer token,
// X-Skill-SHA256 and 300 s for the whole request. Copies everything out of `submission`.
HttpRequest build_skill_submission_form(SkillSubmission const& submission, HttpClient const& client,
                                        std::string_view access_token);

// POST {"lockVersion": n} to `path` under `context_label` as a blocking job; the service's answer whole.
Result<Json> run_skill_market_action(AppHandle& app, std::string_view context_label, std::string path,
                                     std::uint64_t lock_version);

// Packs the skill as a submission would and keeps only the package's figures and digest.
Result<SkillPackagePreflight> skill_market_preflight_job(std::string_view source_path);

}  // namespace orv
