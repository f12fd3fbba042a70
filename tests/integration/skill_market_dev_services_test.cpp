// The skill marketplace commands against the local dev services, as a user runs them: the demo catalogue,
// a marketplace install and its removal, and a skill submitted from this side that then appears in the
// directory, is taken off and put back with its lock version, and another one withdrawn.
#include <gtest/gtest.h>

#include "tests/integration/dev_services_fixture.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// Gives the tests thin wrappers around call(). The two that return JSON record a failed call with
// EXPECT and hand back an empty value, so the test goes on without reading the data of a failed
// result.
class SkillMarketDevServices : public testing::DevServicesFixture {
 protected:
  void log_in() { DevServicesFixture::log_in("e2e-device"); }

  Json directory(std::string const& search, bool viewer = false) {
    auto page = call("skill_market_public_list", {{"page", 1}, {"limit", 50}, {"search", search}, {"viewer", viewer}});
    EXPECT_TRUE(page) << page.error();
    // After a failed call an emptiness check on this array would pass by itself; the EXPECT above
    // is what still fails the test.
    return page ? (*page)["data"]["items"] : Json::array();
  }

  // The skill's folder, written once: the package keeps the files' times, so writing it again a second later
  // would change its digest.
  std::filesystem::path authored(std::string const& name) {
    auto const file = temp.path() / "authored" / name / "SKILL.md";
    // A preflight and a later submit of the same name get the same untouched folder, which is what
    // lets their digests be compared.
    if (std::filesystem::exists(file)) return file.parent_path();
    return temp.write("authored/" + name + "/SKILL.md", "---\nname: " + name + "\ndescription: 端到端测试用的技能\n---\n正文\n")
        .parent_path();
  }

  Json submit(std::string const& name) {
    auto const folder = authored(name);
    auto submitted = call("skill_market_submit", {{"sourcePath", folder.string()},
                                                  {"displayName", "端到端 " + name},
                                                  {"reason", "这是一个用于端到端测试的技能投稿"},
                                                  {"confirmedSafe", true},
                                                  {"capabilityType", "skill"}});
    EXPECT_TRUE(submitted) << submitted.error();
    return submitted ? (*submitted)["data"] : Json::object();
  }
};

TEST_F(SkillMarketDevServices, InstallFromTheDemoCatalogueAndRemoveIt) {
  // The padding and the capitals are deliberate: the search has to ignore both and still match
  // sql-helper alone.
  auto const found = directory("  SQL ");
  ASSERT_EQ(found.size(), 1u) << found.dump();
  auto const entry = found[0];
  EXPECT_EQ(entry["name"], "sql-helper");
  auto const installed = call("install_marketplace_skill", {{"id", entry["id"]}, {"name", entry["name"]}, {"sha256", entry["sha256"]}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["downloaded"], true);

  auto const listed = call("list_installed_skills", {{"workspace", ""}});
  ASSERT_TRUE(listed) << listed.error();
  // Stays null when no skill in the first group has the name, so the is_object check below fails
  // and prints the whole list.
  Json row;
  for (auto const& skill : (*listed)["data"][0]["skills"])
    if (skill["name"] == "sql-helper") row = skill;
  ASSERT_TRUE(row.is_object()) << listed->dump();
  EXPECT_EQ(row["scope"], "admin");

  // The same id, name and digest a second time must succeed without fetching the package again,
  // hence downloaded is false.
  auto const again = call("install_marketplace_skill", {{"id", entry["id"]}, {"name", entry["name"]}, {"sha256", entry["sha256"]}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["downloaded"], false);
  // The path to remove comes from the installed list, while the check afterwards uses the path the
  // install reported, so both have to lead to the same place.
  auto const removed = call("uninstall_platform_skill", {{"path", row["path"]}, {"name", "sql-helper"}, {"marketplaceId", entry["id"]}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(std::filesystem::exists((*installed)["path"].get<std::string>()));
}

TEST_F(SkillMarketDevServices, SubmitFindUnpublishRepublishAndWithdraw) {
  // Comes before the submission commands; the catalogue test above installs without logging in.
  log_in();
  auto const preflight = call("skill_market_preflight", {{"sourcePath", authored("e2e-skill").string()}});
  ASSERT_TRUE(preflight) << preflight.error();
  auto const submission = submit("e2e-skill");
  // Holds only while the folder is unchanged between the preflight and the submission.
  EXPECT_EQ(submission["sha256"], (*preflight)["sha256"]);
  std::string const id = submission["id"];

  // Page 0 and limit 0 must still give a usable page, with the new submission as its first item.
  auto const mine = call("skill_market_my_submissions", {{"page", 0}, {"limit", 0}});
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ((*mine)["data"]["items"][0]["id"], id);
  auto const listed = directory("e2e-skill", true);
  ASSERT_EQ(listed.size(), 1u);
  auto const installed = call("install_marketplace_skill", {{"id", id}, {"name", "e2e-skill"}, {"sha256", listed[0]["sha256"]}});
  ASSERT_TRUE(installed) << installed.error();

  std::uint64_t version = submission["lockVersion"];
  // A stale lock version is refused and must change nothing: with version 1 this sends 8 and
  // fails, and the next call still succeeds with 1.
  EXPECT_EQ(call("skill_market_unpublish", {{"submissionId", id}, {"lockVersion", version + 7}}).error(),
            "申请已被修改，请刷新后重试");
  auto const off = call("skill_market_unpublish", {{"submissionId", id}, {"lockVersion", version}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(directory("e2e-skill").empty());
  // Unpublishing hands out the lock version for the next change, so it is read from that reply and
  // not from the submission.
  auto const back = call("skill_market_republish", {{"submissionId", id}, {"lockVersion", (*off)["data"]["lockVersion"]}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(directory("e2e-skill").size(), 1u);

  // A second skill, because the first has already been through unpublish and republish; this one
  // is withdrawn straight after its submission.
  std::string const other = submit("e2e-other")["id"];
  auto const withdrawn = call("skill_market_withdraw", {{"submissionId", other}});
  ASSERT_TRUE(withdrawn) << withdrawn.error();
  EXPECT_EQ((*withdrawn)["data"]["status"], "withdrawn");
  EXPECT_TRUE(directory("e2e-other").empty());
}

}  // namespace
}  // namespace orv
