// The argument structs generated from the command declarations: each decodes its keys in declaration order
// and reports the first bad one with exactly the text of CommandArgs.
#include <string>

#include <gtest/gtest.h>

#include "accounts/commands.gen.h"
#include "account_service/commands.gen.h"
#include "agent_runtime/commands.gen.h"
#include "chat/commands.gen.h"
#include "images/commands.gen.h"
#include "media/commands.gen.h"
#include "sessions/commands.gen.h"
#include "shell/commands.gen.h"
#include "skills/commands.gen.h"
#include "workspace/commands.gen.h"

namespace orv {
namespace {

// Returns the word "decoded" on success, so the table below can expect success and failure through
// the same string comparison.
template <typename Args>
std::string decode_failure(std::string_view command, std::string_view body_text) {
  CommandBody body = Json::parse(body_text);
  auto decoded = Args::decode(CommandArgs(command, body));
  return decoded ? std::string("decoded") : decoded.error();
}

// The texts reach the caller unchanged, so they are compared in full. Order matters too: with
// several bad keys, the one declared first is named.
TEST(CommandDeclarations, FirstBadKeyInDeclarationOrderWithTheSharedTexts) {
  struct Case {
    std::string actual;
    std::string expected;
    bool prefix = false;  // the parser's own reason follows
  };
  // Without destination, that key is reported although contents is fine; with it, contents is
  // next. A null callId and a key no one declared are both accepted. In the audio list 256 is one
  // above the largest byte value, 255, and a string is refused where a list of numbers is
  // expected.
  Case const cases[] = {
      {decode_failure<SaveTextFileArgs>("save_text_file", R"({"contents":"x"})"),
       "invalid args `destination` for command `save_text_file`: command save_text_file missing required key destination"},
      {decode_failure<SaveTextFileArgs>("save_text_file", R"({"destination":"/d"})"),
       "invalid args `contents` for command `save_text_file`: command save_text_file missing required key contents"},
      {decode_failure<ProviderResetDamagedCredentialsArgs>("provider_reset_damaged_credentials", R"({"confirmed":"yes"})"),
       "invalid args `confirmed` for command `provider_reset_damaged_credentials`: invalid type: string \"yes\", expected a boolean"},
      {decode_failure<CancelGeneratedSkillInstallArgs>("cancel_generated_skill_install", R"({"threadId":"t","callId":null})"),
       "decoded"},
      // A parsed record reports its parser's text under its own key, before later keys are read.
      {decode_failure<GoalSetArgs>("goal_set", R"({"input":5})"), "invalid args `input` for command `goal_set`: ", true},
      {decode_failure<DurableWorkspaceStateSaveArgs>("durable_workspace_state_save", R"({"snapshot":[],"baseRevision":"x"})"),
       "invalid args `snapshot` for command `durable_workspace_state_save`: ", true},
      {decode_failure<TranscribeAudioArgs>("transcribe_audio", R"({"audio":[1,256],"mimeType":"audio/wav"})"),
       "invalid args `audio` for command `transcribe_audio`: invalid value: integer `256`, expected u8"},
      {decode_failure<TranscribeAudioArgs>("transcribe_audio", R"({"audio":"AAE=","mimeType":"audio/wav"})"),
       "invalid args `audio` for command `transcribe_audio`: invalid type: string \"AAE=\", expected a sequence"},
      {decode_failure<ProviderClearModelSessionArgs>("provider_clear_model_session", R"({"anything":[1]})"), "decoded"},
  };
  for (auto const& c : cases) {
    // For a prefix case only the part up to the parser's reason is compared. If the actual text is
    // shorter, substr returns what there is and the comparison fails without throwing.
    EXPECT_EQ(c.prefix ? c.actual.substr(0, c.expected.size()) : c.actual, c.expected);
  }
}

// Checks the step from JSON to C++ members: camelCase keys fill snake_case members, and texts with
// a fixed set of values become enum values.
TEST(CommandDeclarations, MembersTakeTheirDeclaredTypes) {
  // The negative duration shows that decoding checks the type and not the range; a limit on the
  // length has to be applied later.
  CommandBody body = Json::parse(R"({"model":"m","prompt":"p","ratio":"16:9","resolution":"720p","duration":-5,
                                     "referenceImages":["https://a"]})");
  auto decoded = DesignVideoCreateArgs::decode(CommandArgs("design_video_create", body));
  // ASSERT ends the test here, since the lines below read a value that exists only after
  // successful decoding.
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->duration, -5);
  // An optional member, so its presence is checked before the list is read.
  ASSERT_TRUE(decoded->reference_images);
  EXPECT_EQ(decoded->reference_images->at(0), "https://a");

  CommandBody skill = Json::parse(R"({"sourcePath":"/s","capabilityType":"expert_team"})");
  auto install = InstallSkillArgs::decode(CommandArgs("install_skill", skill));
  ASSERT_TRUE(install) << install.error();
  // The text expert_team must arrive as the enum value and not as a plain string.
  EXPECT_EQ(install->capability_type, PersonalCapabilityType::ExpertTeam);
}

}  // namespace
}  // namespace orv
