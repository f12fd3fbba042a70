/*
 * Drives the Skill submission commands through a SkillMarketCommands harness whose scripted server
 * records what it receives. A test writes a skill folder under the harness's temp directory,
 * queues replies on a route, calls a command by name, then compares both the answer and the
 * recorded requests. Replies on one route are used up in the order they were queued, so the setup
 * order is part of each scenario. One test skips the commands and builds the multipart form
 * directly, to see its parts in order.
 */
#include <gtest/gtest.h>

#include "skills/skill_market.h"
#include "skills/skill_market_commands.h"
#include "tests/unit/skills/skill_market_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::login_answer;
using testing::SkillMarketCommands;

// Counts pieces, not bytes: 60 times "名" is 60 characters but 180 bytes in UTF-8, so the limits
// tested with it must be counted in characters.
std::string repeat(std::string const& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A skill named demo-skill in a folder called otherwise.
fs::path write_fixture_skill(SkillMarketCommands& commands) {
  // Returns the folder, since that is what sourcePath and prepare_skill_package take. Because the
  // folder is named some-folder, an archive called demo-skill.tar.gz can only have got its name
  // from the front matter.
  return commands.service->temp.write("work/some-folder/SKILL.md", testing::manifest_text("demo-skill")).parent_path();
}

// A complete set of arguments that passes every check, so a test can spoil one field and know what
// caused the refusal. The reason is 12 characters long, inside the 10 to 300 range.
Json submit_args(fs::path const& source) {
  return {{"sourcePath", source.string()}, {"displayName", "演示技能"}, {"reason", "十个字以上的推荐理由说明"},
          {"confirmedSafe", true},          {"capabilityType", "expert"}};
}

TEST(SubmissionValidation, ChecksTheTextsAndTheConfirmationBeforeTheSkillIsRead) {
  struct Case {
    char const* name;
    std::function<void(Json&)> change;
    std::optional<std::string> expected;  // none: accepted
  };
  std::string const name_error = "上榜名称必须为 1～60 个字符";
  std::string const reason_error = "推荐理由必须为 10～300 个字符";
  // The two texts are measured differently. The name counts as given: 59 letters plus a space on
  // each side is 61 and is refused, while three spaces are within range and still refused as
  // blank. The reason counts after trimming: 9 characters with three spaces around them make 12,
  // yet only the 9 count.
  std::vector<Case> const cases = {
      {"60 Chinese characters", [](Json& a) { a["displayName"] = repeat("名", 60); }, std::nullopt},
      {"61 Chinese characters", [](Json& a) { a["displayName"] = repeat("名", 61); }, name_error},
      {"spaces only", [](Json& a) { a["displayName"] = "   "; }, name_error},
      {"59 and a space each side", [](Json& a) { a["displayName"] = " " + repeat("a", 59) + " "; }, name_error},
      {"9 padded to 12", [](Json& a) { a["reason"] = " " + repeat("理", 9) + "  "; }, reason_error},
      {"10", [](Json& a) { a["reason"] = repeat("理", 10); }, std::nullopt},
      {"300", [](Json& a) { a["reason"] = repeat("理", 300); }, std::nullopt},
      {"301", [](Json& a) { a["reason"] = repeat("理", 301); }, reason_error},
      {"not confirmed, no source",
       [](Json& a) {
         // Two things are wrong at once here, the missing confirmation and the missing folder.
         // Getting the confirmation message shows that this check comes before the source is read.
         a["confirmedSafe"] = false;
         a["sourcePath"] = "/nonexistent/skill";
       },
       "请先确认 Skill 不含密钥、账号或客户隐私"},
  };
  SkillMarketCommands commands;
  auto const source = write_fixture_skill(commands);
  // One standing reply serves all accepted cases; the refused ones must never reach it.
  commands.server().on("POST", "/api/skill-submissions").reply(200, R"({"success":true})").always();
  for (auto const& c : cases) {
    // The harness is shared by the cases, so the record is emptied to make the counts below belong
    // to this case alone.
    commands.server().clear_requests();
    // Built anew for each case, so that one case's change does not carry over into the next.
    auto args = submit_args(source);
    c.change(args);
    auto answer = commands.call("skill_market_submit", args);
    if (c.expected) {
      EXPECT_EQ(answer, Result<Json>(fail(*c.expected))) << c.name;
      EXPECT_TRUE(commands.server().requests().empty()) << c.name;
    } else {
      // The streamed part of a gtest assertion runs only when it fails, so error() is not touched
      // on a successful answer.
      EXPECT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(commands.server().requests().size(), 1u) << c.name;
    }
  }
}

// The accepted forms are 1 to 20 decimal digits, or exactly 24 hex digits in either case. Twenty
// nines exceed an unsigned 64-bit integer and still pass, so the digits are limited by length and
// not by value.
TEST(SubmissionIds, AreDigitsOrTwentyFourHexDigitsAndAreRefusedWithoutARequest) {
  std::vector<std::pair<std::string, bool>> const ids = {
      {"0", true},
      {std::string(20, '9'), true},
      {"0123456789abcdef01234567", true},
      {"0123456789ABCDEF01234567", true},
      {std::string(21, '1'), false},
      {std::string(23, 'a'), false},
      {std::string(25, 'a'), false},
      {"", false},
      {" 12", false},
      {"12/3", false},
  };
  SkillMarketCommands commands;
  auto const source = write_fixture_skill(commands);
  for (auto const& [id, valid] : ids) {
    EXPECT_EQ(is_valid_submission_id(id), valid) << id;
    // Valid ids are checked on the predicate only. Sending them would reach the server, which has
    // no route here and must stay without requests.
    if (valid) continue;
    // Every other argument is valid, including the lockVersion of 1 below, so the id is the only
    // possible reason for the refusal.
    auto resubmit = submit_args(source);
    resubmit["submissionId"] = id;
    for (auto const& [command, args] :
         std::vector<std::pair<char const*, Json>>{{"skill_market_resubmit", resubmit},
                                                   {"skill_market_withdraw", {{"submissionId", id}}},
                                                   {"skill_market_republish", {{"submissionId", id}, {"lockVersion", 1}}},
                                                   {"skill_market_unpublish", {{"submissionId", id}, {"lockVersion", 1}}}}) {
      // All four commands must give the same message, whichever of them refuses the id.
      EXPECT_EQ(commands.call(command, args), Result<Json>(fail("Skill 申请编号无效"))) << command << " " << id;
    }
  }
  // Nothing clears the record in the loops, so this one check covers every refused call above.
  EXPECT_TRUE(commands.server().requests().empty());
}

TEST(SubmissionForm, PartsInOrderWithTheProfileLastOnlyWhenGiven) {
  // The values are chosen to show alterations: the archive holds a zero byte, the name has outer
  // spaces, and the hash is 64 letters "a" rather than the archive's digest. The form has to carry
  // them as given, neither trimming nor hashing again.
  SkillSubmission submission{{1, 2, 0, 3}, "demo-skill", " 名称 ", "理由", "expert_team", std::nullopt,
                             "/api/skill-submissions", std::string(64, 'a')};
  auto client = HttpClient::build({});
  ASSERT_TRUE(client);
  // Flattens a form into "name=bytes" strings, so one vector comparison checks the number, order
  // and content of the parts. It uses EXPECT throughout because gtest's ASSERT macros return
  // without a value, which a lambda returning a vector does not allow.
  auto names = [&](SkillSubmission const& s) {
    auto request = build_skill_submission_form(s, *client, "tok");
    EXPECT_EQ(request.method, "POST");
    EXPECT_TRUE(request.url.ends_with("/api/skill-submissions"));
    EXPECT_EQ(find_http_header(request.headers, "Authorization"), "Bearer tok");
    EXPECT_EQ(find_http_header(request.headers, "X-Skill-SHA256"), s.sha256);
    // Uploads get 300,000 ms, that is five minutes, to be answered.
    EXPECT_EQ(request.answer_time_limit, std::chrono::milliseconds(300'000));
    auto const& parts = std::get<HttpMultipartBody>(request.body).parts;
    std::vector<std::string> out;
    for (auto const& part : parts) {
      out.push_back(part.name + "=" + part.bytes);
      // Only the archive goes as a file. The other parts must have neither a filename nor a
      // content type, so that they remain plain form fields.
      if (part.name == "archive") {
        EXPECT_EQ(part.filename, "demo-skill.tar.gz");
        EXPECT_EQ(part.content_type, "application/gzip");
      } else {
        EXPECT_FALSE(part.filename);
        EXPECT_FALSE(part.content_type);
      }
    }
    return out;
  };
  // The length is given explicitly because the constructor without it would stop at the zero byte
  // and keep two of the four bytes.
  std::string const archive("\x01\x02\x00\x03", 4);
  std::vector<std::string> five = {"displayName= 名称 ", "reason=理由", "confirmedSafe=true", "capabilityType=expert_team",
                                   "archive=" + archive};
  EXPECT_EQ(names(submission), five);
  // An empty profile is not the same as none: nullopt leaves the part out, while an empty string
  // still sends it, with no bytes.
  submission.expert_profile = "";
  five.push_back("expertProfile=");
  EXPECT_EQ(names(submission), five);
  submission.expert_profile = "资深";
  five.back() = "expertProfile=资深";
  EXPECT_EQ(names(submission), five);
}

// An expired token is answered with a refresh and a second attempt. The test pins that the retry
// changes the Authorization header and leaves the form and its hash alone.
TEST(SubmissionRequests, ARenewalResendsTheIdenticalFormWithTheNewToken) {
  SkillMarketCommands commands;
  auto const source = write_fixture_skill(commands);
  // Packed separately from the command and compared with what was sent, so the test also depends
  // on the same folder giving the same archive bytes each time.
  auto const package = prepare_skill_package(source.string());
  ASSERT_TRUE(package);
  Json const accepted = {{"id", "0123456789abcdef01234567"}, {"status", "approved"}};
  // The first attempt meets this 401. The second reply queued on the same path, below, answers the
  // attempt made after the refresh.
  commands.server().on("POST", "/api/skill-submissions/42/resubmit").reply(401, R"({"code":"access_token_expired"})");
  commands.server().on("POST", "/api/auth/refresh").reply_json(200, login_answer("alice2"));
  commands.server().on("POST", "/api/skill-submissions/42/resubmit").reply_json(200, accepted);
  auto args = submit_args(source);
  args["submissionId"] = "42";
  // Given but empty, so it must still travel as the sixth part.
  args["expertProfile"] = "";
  auto answer = commands.call("skill_market_resubmit", args);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, accepted);
  auto const sent = commands.server().requests_to("POST", "/api/skill-submissions/42/resubmit");
  // Fatal on a mismatch, because both elements are indexed below.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-alice");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer at-alice2");
  for (auto const& request : sent) {
    EXPECT_EQ(request.header("X-Skill-SHA256"), package->sha256);
    // Five fixed parts plus the profile. The count matters because the lookup below cannot tell an
    // absent part from an empty one.
    EXPECT_EQ(request.parts.size(), 6u);
  }
  // Returns a default part when the name is not found, so two forms that both lack a part would
  // compare equal.
  auto const part = [](testing::ReceivedRequest const& request, std::string const& name) {
    for (auto const& p : request.parts)
      if (p.name == name) return p;
    return testing::ReceivedPart{};
  };
  // Comparing the attempts with each other covers every part; the checks after the loop then tie
  // the second attempt to the expected content.
  for (auto const* name : {"displayName", "reason", "confirmedSafe", "capabilityType", "archive", "expertProfile"}) {
    EXPECT_EQ(part(sent[0], name).bytes, part(sent[1], name).bytes) << name;
  }
  EXPECT_EQ(part(sent[1], "archive").filename, "demo-skill.tar.gz");
  EXPECT_EQ(part(sent[1], "archive").bytes, std::string(package->archive.begin(), package->archive.end()));
  EXPECT_EQ(part(sent[1], "capabilityType").bytes, "expert");
  EXPECT_EQ(part(sent[1], "expertProfile").bytes, "");
}

TEST(SubmissionRequests, ABrokenSkillSendsNothing) {
  SkillMarketCommands commands;
  // The folder and the file both exist, so the refusal comes from the content of SKILL.md and not
  // from a missing path.
  auto const folder = commands.service->temp.write("work/broken/SKILL.md", "no front matter").parent_path();
  auto answer = commands.call("skill_market_submit", submit_args(folder));
  ASSERT_FALSE(answer);
  // The expected text is taken from the packer itself, which pins that the command passes its
  // error on unchanged, whatever the wording.
  EXPECT_EQ(answer.error(), prepare_skill_package(folder.string()).error());
  EXPECT_TRUE(commands.server().requests().empty());
}

// Both commands share one scenario of four calls on one route: a dropped connection, a success, a
// conflict with a message and a conflict without one.
TEST(SubmissionActions, PostTheLockVersionToTheirPathsUnderTheirLabels) {
  struct Case {
    char const* command;
    char const* path;
    char const* label;
  };
  std::vector<Case> const cases = {{"skill_market_republish", "/api/skill-submissions/7/republish", "重新上架 Skill"},
                                   {"skill_market_unpublish", "/api/skill-submissions/7/unpublish", "下架 Skill"}};
  for (auto const& c : cases) {
    // A new harness for each command, so that the drop meets a connection that has not been used
    // before.
    SkillMarketCommands commands;
    auto& route = commands.server().on("POST", c.path);
    // The drop first: a dropped reused connection would be retried by the transport.
    route.drop();
    // These replies are taken in turn by the second, third and fourth calls. Adding or moving one
    // shifts every expectation below.
    route.reply(200, R"({"lockVersion":1})");
    route.reply(409, R"({"message":" 版本已变化 "})");
    route.reply(409, "{}");
    // Zero is a real lock version and must be sent, not mistaken for a missing value.
    Json const args = {{"submissionId", "7"}, {"lockVersion", 0}};
    auto dropped = commands.call(c.command, args);
    EXPECT_EQ(dropped, Result<Json>(fail(std::string(c.label) + "网络异常，请稍后重试"))) << c.command;
    EXPECT_EQ(commands.call(c.command, args), Result<Json>(Json{{"lockVersion", 1}})) << c.command;
    // The server's own message wins when there is one, with its outer spaces trimmed.
    EXPECT_EQ(commands.call(c.command, args), Result<Json>(fail("版本已变化"))) << c.command;
    // With no message in the body, the text is made from the action's label and the HTTP status.
    EXPECT_EQ(commands.call(c.command, args), Result<Json>(fail(std::string(c.label) + "失败（HTTP 409）")));
    auto const sent = commands.server().requests_to("POST", c.path);
    // One request for each call: the dropped one is recorded too, as element 0, and was not sent a
    // second time.
    ASSERT_EQ(sent.size(), 4u);
    // The body holds the lock version alone; the id travels only in the path. Element 1 is the
    // call that succeeded.
    EXPECT_EQ(sent[1].body, R"({"lockVersion":0})");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer at-alice");
    // The lower bound is zero, so -1 is refused, and null does not count as zero.
    EXPECT_FALSE(commands.call(c.command, {{"submissionId", "7"}, {"lockVersion", -1}}));
    EXPECT_FALSE(commands.call(c.command, {{"submissionId", "7"}, {"lockVersion", nullptr}}));
  }
}

TEST(SubmissionRequests, WithdrawAndTheUsersListPassTheAnswerThrough) {
  SkillMarketCommands commands;
  commands.server().on("POST", "/api/skill-submissions/9/withdraw").reply(200, R"({"status":"withdrawn"})");
  commands.server().on("GET", "/api/skill-submissions/mine").reply(200, R"({"items":[]})").always();
  EXPECT_EQ(commands.call("skill_market_withdraw", {{"submissionId", "9"}}), Result<Json>(Json{{"status", "withdrawn"}}));
  auto const withdrawn = commands.server().requests_to("POST", "/api/skill-submissions/9/withdraw");
  ASSERT_EQ(withdrawn.size(), 1u);
  // The id in the path says everything, so withdrawing posts no body.
  EXPECT_TRUE(withdrawn[0].body.empty());
  // Out-of-range paging is clamped rather than refused: page 0 becomes 1, limit 0 becomes 1 and
  // limit 500 becomes 100, while a limit of exactly 100 stays.
  for (auto const& [page, limit, query] : std::vector<std::tuple<int, int, std::string>>{
           {0, 0, "page=1&limit=1"}, {3, 500, "page=3&limit=100"}, {1, 100, "page=1&limit=100"}}) {
    // Emptied so that element 0 below is this round's request and not the first round's.
    commands.server().clear_requests();
    EXPECT_EQ(commands.call("skill_market_my_submissions", {{"page", page}, {"limit", limit}}),
              Result<Json>(Json{{"items", Json::array()}}));
    EXPECT_EQ(commands.server().requests_to("GET", "/api/skill-submissions/mine").at(0).query, query);
  }
  // The harness above has already used its connection, and a drop on a reused one would be
  // retried, so the network error needs a fresh harness.
  SkillMarketCommands fresh;
  fresh.server().on("POST", "/api/skill-submissions/9/withdraw").drop();
  EXPECT_EQ(fresh.call("skill_market_withdraw", {{"submissionId", "9"}}),
            Result<Json>(fail("撤回 Skill 申请网络异常，请稍后重试")));
}

}  // namespace
}  // namespace orv
