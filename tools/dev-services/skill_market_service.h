#pragma once

#include <filesystem>
#include <memory>

#include "support/result.h"
#include "tools/dev-services/account_service.h"

namespace httplib {
class Server;
}

namespace orv::dev_services {

// The skill marketplace of the account service stand-in, all in memory; the wire shapes are written down in
// README.md beside it.
//
// GET  /api/public-skills?page&limit&search       the public directory (anonymous, or with a valid token)
// GET  /api/public-skills/{id}/download           the package, with X-Content-SHA256
// POST /api/skill-submissions                     a submission (multipart, X-Skill-SHA256 must match)
// POST /api/skill-submissions/{id}/resubmit       a new package for one's own submission
// POST /api/skill-submissions/{id}/withdraw       withdraws it (and takes it off the directory)
// GET  /api/skill-submissions/mine?page&limit     one's own submissions
// POST /api/skill-submissions/{id}/republish      {"lockVersion":n}: back on the directory
// POST /api/skill-submissions/{id}/unpublish      {"lockVersion":n}: off the directory
//
// A submission is approved at once and listed under its own id. The demo skills are packed at start from
// the folders in demo-skills/ with the program's own packer.
class SkillMarketService {
 public:
  SkillMarketService(AccountService& accounts, std::filesystem::path const& demo_skills_dir);
  ~SkillMarketService();

  void register_routes(httplib::Server& server);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The demo-skills folder of the source tree.
std::filesystem::path demo_skills_dir();

}  // namespace orv::dev_services
