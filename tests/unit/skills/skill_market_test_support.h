#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "skills/generated_skill_install_state.h"
#include "skills/marketplace_download_state.h"
#include "skills/skill_package.h"
#include "tests/unit/account_service/command_fixture.h"
#include "tests/unit/skills/skill_zip_test_support.h"
#include "workspace/pi_workspace.h"

namespace orv::testing {

// The program's commands against a scripted account service where "alice" is logged in, with the skills'
// managed states registered as the program registers them.
struct SkillMarketCommands : AccountServiceCommands {
  SkillMarketCommands() {
    auto& states = service->app.handle().state();
    states.manage(std::make_shared<MarketplaceDownloadState>());
    states.manage(std::make_shared<GeneratedSkillInstallState>());
    states.manage(workspaces);
  }

  std::shared_ptr<PiWorkspaceRegistry> workspaces = std::make_shared<PiWorkspaceRegistry>();

  std::filesystem::path skills() const { return service->temp.path() / "omp-home/skills"; }

  // Packs a skill folder named `name` whose body is `body`.
  PreparedSkillPackage package(std::string const& name, std::string const& body = "body\n") {
    auto const folder = service->temp.write("packages/" + name + "/SKILL.md",
                                            "---\nname: " + name + "\ndescription: d\n---\n" + body)
                            .parent_path();
    auto prepared = prepare_skill_package(folder.string());
    EXPECT_TRUE(prepared) << prepared.error();
    return *prepared;
  }
};

inline std::string archive_text(PreparedSkillPackage const& package) {
  return {package.archive.begin(), package.archive.end()};
}

}  // namespace orv::testing
