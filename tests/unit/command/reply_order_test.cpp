// Replies answer their records' members in the order their commands' declarations give, whatever order a
// body built them in.
#include "command/reply_shape.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/command_table.h"

namespace orv {
namespace {

using Keys = std::vector<std::string>;

// An OrderedJson iterates in insertion order, so the keys come out just as they would be written
// in the reply.
Keys keys_of(OrderedJson const& object) {
  Keys keys;
  for (auto const& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Lists one level of the declaration. The shapes of nested records are not followed here and are
// tested through order_reply further down.
Keys declared_keys(ReplyShape const& shape) {
  Keys keys;
  for (auto const& member : shape.members) keys.emplace_back(member.key);
  return keys;
}

// These shared lists must stay above kSpecifiedOrder: globals of one source file are initialized
// from top to bottom, and the map copies them while it is built. This one is also the expected
// order of the provider record nested in the ticket exchange reply.
Keys const kProviderStatus = {"baseUrl",   "configured", "billingAuthenticated", "username",
                              "points",    "expiresAt",  "avatarUrl",            "identities"};
// One order for all seven goal commands, since each of them answers the goal record.
Keys const kGoal = {"id",     "objective",         "successCriteria", "context",   "status",     "checkpoints",
                    "currentCheckpoint", "createdAt", "updatedAt",     "inputTokens", "outputTokens"};
Keys const kComputerUse = {"supported", "helperPath", "daemonRunning", "accessibility", "screenRecording", "error"};
Keys const kDingTalk = {"id",      "name",    "description", "repository", "installed",   "configured",
                        "enabled", "binding", "profile",     "account",    "displayName", "profiles"};
// The same sequence as kDingTalk without binding, profile and profiles.
Keys const kGithub = {"id",         "name",       "description", "repository", "installed",
                      "configured", "enabled",    "account",     "displayName"};
Keys const kInstalled = {"name", "path"};
Keys const kVideoTask = {"taskId", "status", "videoUrl"};

// The top-level members of every command whose reply is a record (or a list of records), as specified.
std::map<std::string_view, Keys> const kSpecifiedOrder = {
    {"dingtalk_oauth_start", {"authorizeUrl", "mode"}},
    {"dingtalk_oauth_ticket_exchange", {"isNewUser", "providerName", "provider"}},
    {"provider_get", kProviderStatus},
    {"provider_login_password", kProviderStatus},
    {"provider_saved_login", {"username", "passwordSaved"}},
    {"update_network_route", {"proxyUrl"}},
    {"models_catalog_fetch", {"status", "etag", "body"}},
    {"cu_permission_register", kComputerUse},
    {"cu_permission_status", kComputerUse},
    {"pi_task_status", {"alive", "closing", "generation", "lastActivityMs", "lastSequence", "present"}},
    {"durable_workspace_state_load", {"version", "revision", "values"}},
    {"extract_reference_text", {"path", "kind", "text", "truncated", "warnings", "imageDataUrl"}},
    {"git_snapshot", {"branch", "files", "diff"}},
    {"git_summary", {"branch", "changeCount"}},
    {"goal_clear", kGoal},
    {"goal_complete", kGoal},
    {"goal_get", kGoal},
    {"goal_pause", kGoal},
    {"goal_resume", kGoal},
    {"goal_set", kGoal},
    {"goal_toggle_checkpoint", kGoal},
    {"pi_session_list", {"id", "sessionId", "name", "preview", "cwd", "updatedAt", "path"}},
    {"dingtalk_dws_bind", kDingTalk},
    {"dingtalk_dws_get", kDingTalk},
    {"dingtalk_dws_select_profile", kDingTalk},
    {"dingtalk_dws_unbind", kDingTalk},
    {"github_plugin_connect", kGithub},
    {"github_plugin_disconnect", kGithub},
    {"github_plugin_get", kGithub},
    {"github_plugin_set_enabled", kGithub},
    {"install_generated_skill", kInstalled},
    {"install_skill", kInstalled},
    {"install_marketplace_skill", {"id", "name", "path", "sha256", "downloaded"}},
    {"list_installed_skills", {"data"}},
    {"set_installed_skill_enabled", {"effectiveEnabled"}},
    {"skill_market_preflight", {"name", "fileCount", "sourceBytes", "archiveBytes", "sha256"}},
    {"generate_image", {"imageDataUrl", "path", "size", "quality"}},
    {"design_image_generate", {"imageUrl"}},
    {"design_storyboard_complete", {"text", "model"}},
    {"design_video_create", kVideoTask},
    {"design_video_query", kVideoTask},
    // The five declared members, then the player's address.
    {"register_video_source", {"token", "name", "mimeType", "size", "lastModified", "playbackUrl"}},
};

// The comparison runs from the command table to the specification, so a command that starts to
// declare members fails here until its order is added to the map.
TEST(ReplyOrder, EveryCommandDeclaresTheSpecifiedMemberOrder) {
  for (auto const& spec : kCommandTable) {
    auto specified = kSpecifiedOrder.find(spec.name);
    // A command without an entry is expected to declare no members, which is the case for replies
    // that are passed on unordered.
    Keys expected = specified == kSpecifiedOrder.end() ? Keys{} : specified->second;
    EXPECT_EQ(declared_keys(*spec.reply), expected) << spec.name;
  }
}

// The lookup result is dereferenced unchecked, so the name must be one that the command table
// holds.
ReplyShape const& shape_of(std::string_view command) { return *kCommandTable[*find_command(command)].reply; }

TEST(ReplyOrder, ASortedReplyIsAnsweredInDeclaredOrderThroughNestedRecordsAndLists) {
  // What a body that built a sorted Json hands over: every object's keys in byte order.
  Json sorted = Json::parse(R"({"checkpoints":[{"detail":"d","done":false,"id":1,"title":"t"}],"context":"",
    "createdAt":1,"currentCheckpoint":0,"id":"g","inputTokens":0,"objective":"o","outputTokens":0,"status":"running",
    "successCriteria":"s","updatedAt":2})");
  // The copy into OrderedJson keeps the sorted order, so the reordering is left entirely to
  // order_reply. Here checkpoints goes in first and has to come out sixth, after status.
  OrderedJson goal = order_reply(OrderedJson(sorted), shape_of("goal_get"));
  EXPECT_EQ(keys_of(goal), kGoal);
  // Elements of a nested list follow their own shape: detail, done, id, title becomes id, title,
  // detail, done.
  EXPECT_EQ(keys_of(goal["checkpoints"][0]), (Keys{"id", "title", "detail", "done"}));
  // Checks that a value moves together with its key.
  EXPECT_EQ(goal["objective"], "o");

  // Goes one step deeper than the goal: a record inside the reply holds a list of further records.
  // In the sorted input provider comes before providerName, and the declaration turns the two
  // around.
  Json exchange = Json::parse(R"({"isNewUser":true,"provider":{"avatarUrl":null,"baseUrl":"b","billingAuthenticated":true,
    "configured":true,"expiresAt":null,"identities":[{"displayName":null,"lastLoginAt":null,"provider":"dingtalk",
    "verifiedAt":null}],"points":null,"username":"u"},"providerName":"p"})");
  OrderedJson ordered = order_reply(OrderedJson(exchange), shape_of("dingtalk_oauth_ticket_exchange"));
  EXPECT_EQ(keys_of(ordered), (Keys{"isNewUser", "providerName", "provider"}));
  EXPECT_EQ(keys_of(ordered["provider"]), kProviderStatus);
  // Reached through the reply, the provider record and the identities list, so the shapes must be
  // applied at every level on the way.
  EXPECT_EQ(keys_of(ordered["provider"]["identities"][0]), (Keys{"provider", "displayName", "verifiedAt", "lastLoginAt"}));

  Json sessions = Json::parse(R"([{"cwd":"c","id":"a","name":null,"path":"p","preview":"","sessionId":"s","updatedAt":1},
    {"cwd":"c","id":"b","name":"n","path":"q","preview":"","sessionId":"t","updatedAt":2}])");
  // The reply itself is a list here, and the shape describes one element of it rather than the
  // list.
  OrderedJson listed = order_reply(OrderedJson(sessions), shape_of("pi_session_list"));
  // Every element is checked, because ordering only the first one would leave the second in its
  // sorted order.
  for (auto const& session : listed) {
    EXPECT_EQ(keys_of(session), (Keys{"id", "sessionId", "name", "preview", "cwd", "updatedAt", "path"}));
  }
}

TEST(ReplyOrder, UndeclaredMembersFollowAndOtherRepliesStayAsTheyAre) {
  // An absent member stays absent; one the declaration does not name keeps its place after the declared ones.
  OrderedJson info = order_reply(OrderedJson::parse(R"({"playbackUrl":"","extra":1,"token":"t","name":"n"})"),
                                 shape_of("register_video_source"));
  // The input starts with playbackUrl and extra. The declared keys that are present come first in
  // declared order, mimeType, size and lastModified are not filled in, and extra goes to the end.
  EXPECT_EQ(keys_of(info), (Keys{"token", "name", "playbackUrl", "extra"}));
  // The account service's documents travel as they came, and a null goal stays null.
  OrderedJson document = OrderedJson::parse(R"({"success":true,"data":{"z":1,"a":2}})");
  // Comparing the dumped text makes the member order count: z has to stay before a, and success
  // before data. This command has no entry in kSpecifiedOrder, so its shape declares no members.
  EXPECT_EQ(order_reply(document, shape_of("billing_points")).dump(), document.dump());
  EXPECT_TRUE(order_reply(OrderedJson(nullptr), shape_of("goal_get")).is_null());
  // A map of the durable state keeps its keys as the body gave them.
  OrderedJson snapshot = OrderedJson::parse(R"({"values":{"b":"1","a":"2"},"revision":3,"version":1})");
  // The three outer members are put in declared order, so version moves from last to first. Inside
  // values the keys are data and not declared members, so b stays before a.
  EXPECT_EQ(order_reply(snapshot, shape_of("durable_workspace_state_load")).dump(),
            R"({"version":1,"revision":3,"values":{"b":"1","a":"2"}})");
}

}  // namespace
}  // namespace orv
