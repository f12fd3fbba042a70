/*
 * Checks the skill preferences file and the capability type, two small records that pass between
 * text and typed values. Preferences are read leniently: text of the wrong shape counts as an
 * empty set of disabled skills and raises no error. Capability types are read strictly, and
 * through CommandArgs an unknown text becomes an error message.
 */
#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "command/command_args.h"
#include "skills/skill_records.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

using testing::TempDir;

TEST(SkillPreferences, OddFilesReadAsNothingDisabled) {
  struct Case {
    std::string text;
    std::set<std::string> disabled;
  };
  // One element that is not text discards the whole list, and a repeated "disabled" key gives an
  // empty set, not the last value. Only the key at the top level counts.
  std::vector<Case> const cases = {
      {R"({"disabled":["b","a","b"]})", {"a", "b"}},
      {R"({"theme":1,"disabled":["a"],"other":{}})", {"a"}},
      {R"({"other":["a"]})", {}},
      {R"({"disabled":["a",1]})", {}},
      {R"({"disabled":"a"})", {}},
      {R"({"disabled":["a"],"disabled":["b"]})", {}},
      {R"({"nested":{"disabled":["x"]},"disabled":["a"]})", {"a"}},
      {R"(["a"])", {}},
      {"{\"disabled\":[\"\xff\"]}", {}},
      {"not json", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_skill_preferences(c.text).disabled, c.disabled) << c.text;
}

TEST(SkillPreferences, LoadsFromTheDataFolderAndSerialisesSorted) {
  TempDir temp;
  HeadlessApp app(HeadlessApp::Paths{temp.path(), temp.path(), temp.path()});
  EXPECT_EQ(skill_preferences_path(app).value(), temp.path() / "skill-preferences.json");
  EXPECT_TRUE(load_skill_preferences(app).disabled.empty());  // no file
  temp.write("skill-preferences.json", R"({"disabled":["zeta","Alpha","beta"]})");
  auto const loaded = load_skill_preferences(app);
  // The set orders names by bytes, so "Alpha" precedes "beta"; the file's own order is lost.
  EXPECT_EQ(serialize_skill_preferences(loaded), R"({"disabled":["Alpha","beta","zeta"]})");
  EXPECT_EQ(serialize_skill_preferences({}), R"({"disabled":[]})");
  // Text outside ASCII is written as it is, without escapes, and sorts after ASCII letters.
  EXPECT_EQ(serialize_skill_preferences({{"技能", "a"}}), R"({"disabled":["a","技能"]})");
}

TEST(PersonalCapabilityType, ExactTextsOnly) {
  EXPECT_EQ(parse_personal_capability_type("expert"), PersonalCapabilityType::Expert);
  EXPECT_EQ(parse_personal_capability_type("expert_team"), PersonalCapabilityType::ExpertTeam);
  EXPECT_EQ(parse_personal_capability_type("skill"), PersonalCapabilityType::Skill);
  // Another case, a hyphen or a trailing blank is enough to be refused.
  for (auto text : {"Expert", "expert-team", "expert ", ""}) EXPECT_FALSE(parse_personal_capability_type(text)) << text;

  CommandBody const good{Json{{"capabilityType", "expert_team"}}};
  EXPECT_EQ(CommandArgs("skill_market_submit", good).value<PersonalCapabilityType>("capabilityType"),
            PersonalCapabilityType::ExpertTeam);
  CommandBody const bad{Json{{"capabilityType", "Expert"}}};
  // The message quotes the rejected text and lists the accepted ones.
  EXPECT_EQ(CommandArgs("skill_market_submit", bad).value<PersonalCapabilityType>("capabilityType").error(),
            "invalid args `capabilityType` for command `skill_market_submit`: unknown variant `Expert`, expected one "
            "of `skill`, `expert`, `expert_team`");
  Json out = PersonalCapabilityType::ExpertTeam;
  EXPECT_EQ(out, "expert_team");
}

}  // namespace
}  // namespace orv
