/*
 * Checks how the JSON bodies of three agent task commands become typed arguments and then the
 * payloads built from them. Small helpers parse a body, run one decoder on it and hand back its
 * result, which holds either arguments or an error text. The refusal test compares those texts in
 * full, while the later tests pass the arguments to a payload builder and compare keys and values.
 * The create payload also draws on a context, which is filled by hand with made-up paths.
 */
#include "agent_runtime/pi_task_args.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_runtime/pi_task_create.h"
#include "agent_runtime/pi_task_prompt.h"
#include "command/command_args.h"

namespace orv {
namespace {

// The parsed body is a local that dies on return while the tests go on using the result, so the
// decoders must return values that hold no reference into the body.
template <typename Decode>
auto decode(Decode decoder, std::string_view command, std::string_view body) {
  CommandBody const parsed = Json::parse(body);
  return decoder(CommandArgs(command, parsed));
}

auto create(std::string_view body) { return decode(decode_pi_task_create_args, "pi_task_create", body); }
auto prompt(std::string_view body) { return decode(decode_pi_task_prompt_args, "pi_task_prompt", body); }
auto tool_result(std::string_view body) { return decode(decode_pi_tool_result_args, "pi_task_tool_result", body); }

// A null in a required key is a type error, not a missing key. Key names are matched by case, so
// taskid leaves taskId missing. With a string in fastMode and a number in planning, the text
// speaks of fastMode alone.
TEST(PiTaskArgs, RefusalsNameTheFirstBadKey) {
  struct Case {
    std::string body;
    std::string error;
  };
  for (auto const& [body, error] : std::vector<Case>{
           {R"({"taskId":"t"})",
            "invalid args `cwd` for command `pi_task_create`: command pi_task_create missing required key cwd"},
           {R"({"taskId":null,"cwd":""})",
            "invalid args `taskId` for command `pi_task_create`: invalid type: null, expected a string"},
           {R"({"taskid":"t","cwd":""})",
            "invalid args `taskId` for command `pi_task_create`: command pi_task_create missing required key taskId"},
           {R"({"taskId":"t","cwd":"","fastMode":"yes","planning":3})",
            "invalid args `fastMode` for command `pi_task_create`: invalid type: string \"yes\", expected a boolean"},
           {R"({"taskId":"t","cwd":"","availableModels":{}})",
            "invalid args `availableModels` for command `pi_task_create`: invalid type: map, expected a sequence"},
           {R"({"taskId":"t","cwd":"","activeSkillNames":["a",1]})",
            "invalid args `activeSkillNames` for command `pi_task_create`: invalid type: integer `1`, expected a string"},
       }) {
    auto const decoded = create(body);
    // Stops the test on an unexpected success, because the next line reads an error that would not
    // be there.
    ASSERT_FALSE(decoded) << body;
    EXPECT_EQ(decoded.error(), error) << body;
  }
  // A bad element is reported under the key of its list, without its position: the second image is
  // wrong, yet the text names just images.
  EXPECT_EQ(prompt(R"({"taskId":"t","text":"x","images":["a",2]})").error(),
            "invalid args `images` for command `pi_task_prompt`: invalid type: integer `2`, expected a string");
  EXPECT_EQ(prompt(R"({"taskId":"t"})").error(),
            "invalid args `text` for command `pi_task_prompt`: command pi_task_prompt missing required key text");
  EXPECT_EQ(tool_result(R"({"taskId":null,"toolCallId":"c"})").error(),
            "invalid args `taskId` for command `pi_task_tool_result`: invalid type: null, expected a string");

  // Built by hand because the decode helper makes JSON bodies only. A bytes body has no keys to
  // look up, so the refusal comes at taskId.
  CommandBody const bytes = std::vector<std::uint8_t>{1, 2};
  EXPECT_EQ(decode_pi_task_create_args(CommandArgs("pi_task_create", bytes)).error(),
            "invalid args `taskId` for command `pi_task_create`: command pi_task_create expected a value for key "
            "taskId but the IPC call used a bytes payload");
}

// The session path and the found extension paths stay unset, which the default payload shows as a
// null sessionPath, an empty extensionPaths and allowExtensions false.
PiCreateContext sample_context() {
  PiCreateContext context;
  context.workspace = "/w";
  context.agent_home = "/d/omp-home";
  context.project_skills = {"/w/.pi/skills/a"};
  context.enabled_skill_names = {"default-skill"};
  context.extensions.extension_roots = {"/d/omp-home/extensions"};
  return context;
}

TEST(PiTaskArgs, CreatePayloadDefaults) {
  // An empty cwd is accepted, a null fastMode counts as not given and the unknown key extra is
  // dropped. The space in the task id is kept, which gives the request id create:t 1.
  auto const args = create(R"({"taskId":"t 1","cwd":"","fastMode":null,"extra":1})").value();
  auto const payload = pi_create_frame_payload(args, sample_context());
  // Comparing the whole text pins every key name and default. Options left out become null except
  // for five switches: browserEnabled, folderEnabled and userInputEnabled start as true, fastMode
  // and imageGenerationEnabled as false. In skillPaths the skills folder under agent_home comes
  // before the project's own.
  EXPECT_EQ(to_compact_json(payload),
            R"({"activeSkillNames":null,"agentDir":"/d/omp-home","allowExtensions":false,"allowHostTools":null,)"
            R"("approvalMode":null,"availableModels":null,"browserEnabled":true,"collaborationMode":null,"cwd":"/w",)"
            R"("developerInstructions":null,"effort":null,"enabledSkillNames":["default-skill"],"expertIds":null,)"
            R"("expertReferences":null,"extensionPaths":[],"extensionRoots":["/d/omp-home/extensions"],)"
            R"("fastMode":false,"folderEnabled":true,"goalMode":null,"imageGenerationEnabled":false,"model":null,)"
            R"("modelConfig":null,"planYoloPhase":null,"planning":null,"provider":null,"requestId":"create:t 1",)"
            R"("sessionPath":null,"skillPaths":["/d/omp-home/skills","/w/.pi/skills/a"],"userInputEnabled":true})");
}

TEST(PiTaskArgs, CreatePayloadCarriesGivenValuesUnchanged) {
  // The five switches get the opposite of their defaults, so a builder that ignored the arguments
  // would fail here.
  auto const args = create(R"({"taskId":"t","cwd":"/p","model":"m","modelConfig":{"k":[1]},"provider":"",)"
                           R"("effort":"high","developerInstructions":"d","activeSkillNames":[],)"
                           R"("expertReferences":[{"x":1}],"fastMode":true,"approvalMode":"auto",)"
                           R"("imageGenerationEnabled":true,"allowHostTools":["h"],"availableModels":[1,"m",{}],)"
                           R"("expertIds":["e"],"collaborationMode":"c","goalMode":false,"browserEnabled":false,)"
                           R"("folderEnabled":false,"userInputEnabled":false,"planYoloPhase":"p","planning":true})")
                        .value();
  auto context = sample_context();
  context.session_path = "/d/omp-home/sessions/s.jsonl";
  auto const payload = pi_create_frame_payload(args, context);
  EXPECT_EQ(payload["modelConfig"], Json::parse(R"({"k":[1]})"));
  // Empty differs from absent: the empty provider and the empty skill list go through as given,
  // where leaving them out would give null.
  EXPECT_EQ(payload["provider"], "");
  EXPECT_EQ(payload["activeSkillNames"], Json::array());
  // Elements of mixed types pass here, whereas activeSkillNames refuses a number.
  EXPECT_EQ(payload["availableModels"], Json::parse(R"([1,"m",{}])"));
  EXPECT_EQ(payload["sessionPath"], "/d/omp-home/sessions/s.jsonl");
  EXPECT_EQ(payload["cwd"], "/w");  // the chosen workspace, not the text given
  for (auto const* key : {"browserEnabled", "folderEnabled", "userInputEnabled", "goalMode"}) {
    EXPECT_EQ(payload[key], false) << key;
  }
  for (auto const* key : {"fastMode", "imageGenerationEnabled", "planning"}) EXPECT_EQ(payload[key], true) << key;
  // The default payload has the same 29 keys, so a given value fills a key and does not add one.
  EXPECT_EQ(payload.size(), 29u);
}

TEST(PiTaskArgs, PromptPayloadHasEveryKeyAndBuildsTheRequestId) {
  // A null fastMode stays null in this payload, whereas the create payload turns it into false.
  auto const args = prompt(R"({"taskId":"t","text":"","fastMode":null,"enabled":false,"modelConfig":[1]})").value();
  auto const payload = pi_prompt_payload(args).value();
  EXPECT_EQ(payload.size(), 17u);
  EXPECT_EQ(payload["text"], "");
  EXPECT_EQ(payload["fastMode"], nullptr);
  EXPECT_EQ(payload["enabled"], false);
  EXPECT_EQ(payload["modelConfig"], Json::parse("[1]"));
  auto const request_id = payload["requestId"].get<std::string>();
  // The prefix has 9 characters and the UUID 36, so the id is 45 long.
  ASSERT_EQ(request_id.size(), std::string("prompt:t:").size() + 36);
  EXPECT_TRUE(request_id.starts_with("prompt:t:"));
  EXPECT_NE(pi_prompt_payload(args).value()["requestId"], request_id);  // a new UUID for every call

  // A requestId in the body wins over a generated one, even when it is empty.
  EXPECT_EQ(pi_prompt_payload(prompt(R"({"taskId":"t","text":"x","requestId":""})").value()).value()["requestId"], "");
}

TEST(PiTaskArgs, ToolResultPayloadKeepsTheResultAsSent) {
  // The four forms show that a result passes through whatever its JSON type, down to the null
  // inside the object.
  for (auto const* result : {R"("s")", "5", "[1,2]", R"({"a":null})"}) {
    // Doubled braces are literal braces to fmt, and the lone pair is the slot for the result.
    auto const args =
        tool_result(fmt::format(R"({{"taskId":"t","toolCallId":"c:1","result":{}}})", result)).value();
    // The request id joins the task id and the tool call id with a colon and does not escape the
    // colon already inside c:1.
    EXPECT_EQ(to_compact_json(pi_tool_result_payload(args)),
              fmt::format(R"({{"error":null,"requestId":"tool-result:t:c:1","result":{},"toolCallId":"c:1"}})",
                          result));
  }
  auto const empty = tool_result(R"({"taskId":"t","toolCallId":"c","result":null,"error":"boom"})").value();
  EXPECT_EQ(pi_tool_result_payload(empty)["result"], nullptr);
  EXPECT_EQ(pi_tool_result_payload(empty)["error"], "boom");
}

}  // namespace
}  // namespace orv
