#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "support/files.h"
#include "support/text.h"
#include "tests/support/temp_dir.h"
#include "workspace/reference_extraction.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::TempDir;

constexpr std::string_view kExtractionNoEntry = "No such file or directory (os error 2)";

// A final newline adds no extra entry, but an empty line before it is kept: "--query\n\n" gives
// "--query" and "". The argument check below relies on this to see an empty query as an entry of
// its own.
std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  // The process name stands in parentheses and may itself contain ')' or spaces, so the search
  // runs from the end. The state letter follows two characters later: in "12 (sh) Z" the ')' is at
  // index 6 and the 'Z' at 8.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  // Without a /proc entry the stream fails to open, so the read fails as well and the process
  // counts as gone.
  if (!std::getline(stat, content)) return true;
  auto const close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] == 'Z';
}

// A resource folder whose document runtime runs its script with /bin/sh, so each test's parser is a small
// shell script; a project; and a temporary root watched for leftovers.
class ReferenceExtractionTest : public ::testing::Test {
 protected:
  ReferenceExtractionTest() {
    // Forwards its arguments to the shell, so in a test's script $0 is the script path, $1 the
    // reference file and $3 the output path. Because of exec the shell takes over the started
    // process instead of becoming a child of it.
    auto python = temp.write("resources/artifact-runtime/python3", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
    fs::permissions(python, fs::perms::owner_all);
    // Empty files are enough because their presence is what matters here; removing python3 from
    // this folder later produces the missing-runtime text.
    for (auto const name : {"orvendale-skill", "python", "python3", "run_skill_script.py", "python_proxy.py",
                            "skill_runtime.py"}) {
      temp.write(fs::path("resources/skill-runtime") / name, "");
    }
    fs::create_directories(project());
    fs::create_directories(temporary_root());
    // Records each call in order and answers with kind "text", so "ok: text" in a table shows that
    // this route was taken. It captures the fixture, and copies of options still write to the same
    // local_calls.
    options.extract_local = [this](std::string const& workspace, std::string const& path) -> Result<ExtractedReference> {
      local_calls.emplace_back(workspace, path);
      return ExtractedReference{.path = path, .kind = "text", .text = "local"};
    };
    // Generous, so that a slow machine does not turn an ordinary case into a timeout; the
    // time-limit test lowers it.
    options.parser_time_limit = 20s;
    options.temporary_root = temporary_root();
  }
  fs::path resources() const { return temp.path() / "resources"; }
  fs::path project() const { return temp.path() / "project"; }
  fs::path temporary_root() const { return temp.path() / "tmp"; }
  void parser(std::string_view body) const {
    temp.write(resources() / kReferenceParserScript, body);
  }
  Result<ExtractedReference> extract(std::string const& path, std::optional<std::string> const& query = std::nullopt) {
    return parse_reference_file(app, project().string(), path, query, options);
  }
  // Folds success into "ok: <kind>", which lets one table hold accepted and refused paths and
  // makes an unexpected success show up as a readable mismatch.
  std::string failure(std::string const& path) {
    auto result = extract(path);
    return result ? "ok: " + result->kind : result.error();
  }

  // Must stay the first member: the initialiser of app uses temp.path(), and members are
  // initialised in declaration order and destroyed in reverse.
  TempDir temp;
  HeadlessApp app{HeadlessApp::Paths{.app_data_dir = temp.path() / "data", .app_log_dir = temp.path() / "logs",
                                     .resource_dir = temp.path() / "resources"}};
  ReferenceExtractionOptions options;
  std::vector<std::pair<std::string, std::string>> local_calls;
};

TEST_F(ReferenceExtractionTest, ChecksThePathThenPicksTheExtractor) {
  parser("printf '{\"text\":\"parsed\"}'\n");
  temp.write("project/REPORT.PDF", "%PDF");
  temp.write("project/notes.txt", "notes");
  temp.write("project/README", "readme");
  temp.write("project/docs/inner.docx", "zip");
  temp.write("outside/secret.pdf", "%PDF");
  // The target is a valid file of the project, so a refusal can come only from the link itself.
  // The folder link on the next line is different: its path looks internal but resolves to a place
  // outside.
  fs::create_symlink(project() / "REPORT.PDF", project() / "alias.pdf");
  fs::create_directory_symlink(temp.path() / "outside", project() / "linked");
  // One byte over 100 × 1024 × 1024 = 104,857,600. Resizing an empty file sets the length without
  // writing the content.
  fs::resize_file(temp.write("project/big.pdf", ""), 104'857'601);

  struct Case {
    std::string path;
    std::string expected;
  };
  // Dot segments are accepted while the result stays inside the project, so
  // docs/../docs/inner.docx is parsed. Climbing out with "..", passing through the linked folder
  // and naming an outside file absolutely all give one and the same text. REPORT.PDF shows that
  // the extension is matched without regard to case.
  for (auto const& [path, expected] : std::vector<Case>{
           {"REPORT.PDF", "ok: pdf"},
           {"docs/../docs/inner.docx", "ok: docx"},
           {"notes.txt", "ok: text"},
           {"README", "ok: text"},
           {"missing.pdf", "参考文件不可用：" + std::string(kExtractionNoEntry)},
           {"alias.pdf", "参考文件不能是符号链接"},
           {"../outside/secret.pdf", "只能解析当前项目中的参考文件"},
           {"linked/secret.pdf", "只能解析当前项目中的参考文件"},
           {(temp.path() / "outside/secret.pdf").string(), "只能解析当前项目中的参考文件"},
           {"docs", "只能引用文件，不支持目录或符号链接"},
           {"big.pdf", "参考文件超过 100MB"},
       }) {
    EXPECT_EQ(failure(path), expected) << path;
  }
  // The local extractor gets the arguments exactly as received.
  EXPECT_EQ(local_calls, (std::vector<std::pair<std::string, std::string>>{{project().string(), "notes.txt"},
                                                                            {project().string(), "README"}}));
  auto const no_project = parse_reference_file(app, (temp.path() / "nowhere").string(), "a.pdf", std::nullopt, options);
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error(), "项目目录不可用：" + std::string(kExtractionNoEntry));
}

TEST_F(ReferenceExtractionTest, ParserSeesItsArgumentsAndEnvironment) {
  ::setenv("PYTHONHOME", "/opt/elsewhere", 1);
  ::setenv("PYTHONPATH", "/opt/elsewhere/lib", 1);
  auto const record = temp.path() / "record";
  // The doubled braces are fmt escapes and reach the script as single ones. The folder's mode has
  // to be noted while the script runs, since the folder that holds the output path is gone once
  // extraction returns.
  parser(fmt::format(
      "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '{0}/argv'\n"
      "env > '{0}/env'\n"
      "stat -c %a \"$(dirname \"$3\")\" > '{0}/mode'\n"
      "printf '{{\"text\":\"hello\",\"warnings\":[\"w1\",3,\"w2\"]}}'\n",
      record.string()));
  // The script's redirections do not create folders, so this one must exist before the parser
  // runs.
  fs::create_directories(record);
  temp.write("project/sheet.xlsx", "zip");
  // The two variables set above belong to this process, from which a child would normally inherit
  // them. They are unset before the first ASSERT, because its early return would otherwise leave
  // them set for later tests.
  auto result = extract("sheet.xlsx");
  ::unsetenv("PYTHONHOME");
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->kind, "xlsx");
  EXPECT_EQ(result->text, "hello");
  // The number between the two strings is dropped without failing the whole result.
  EXPECT_EQ(result->warnings, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_FALSE(result->truncated);
  EXPECT_EQ(result->image_data_url, std::nullopt);

  auto const argv = lines_of(testing::file_text(record / "argv"));
  // Fatal on a mismatch, because the lines below index up to argv[5].
  ASSERT_EQ(argv.size(), 6u) << testing::file_text(record / "argv");
  EXPECT_EQ(argv[0], (resources() / kReferenceParserScript).string());
  EXPECT_EQ(argv[1], fs::canonical(project() / "sheet.xlsx").string());
  EXPECT_EQ(argv[2], "--output");
  auto const output = fs::path(argv[3]);
  // The output file sits in a folder of its own directly below the temporary root, hence two
  // parent steps.
  EXPECT_EQ(output.parent_path().parent_path(), temporary_root());
  EXPECT_TRUE(output.parent_path().filename().string().starts_with("orvendale-reference-"));
  EXPECT_TRUE(output.filename().string().starts_with(fmt::format("orvendale-reference-{}-", ::getpid())));
  EXPECT_TRUE(output.filename().string().ends_with(".md"));
  EXPECT_EQ(argv[4], "--query");
  EXPECT_EQ(argv[5], "");  // no query: the pair is still passed
  // Only the owner may enter the folder that receives the extracted text.
  EXPECT_EQ(testing::file_text(record / "mode"), "700\n");
  EXPECT_TRUE(fs::is_empty(temporary_root()));

  auto const env = lines_of(testing::file_text(record / "env"));
  auto has = [&](std::string const& line) { return std::ranges::find(env, line) != env.end(); };
  auto const runtime = resources() / "artifact-runtime";
  for (auto const& line : {"ORVENDALE_ARTIFACT_RUNTIME=" + runtime.string(),
                           "ORVENDALE_ARTIFACT_PYTHON=" + (runtime / "python3").string(),
                           "ORVENDALE_SKILL_RUNTIME=" + (resources() / "skill-runtime").string(),
                           std::string("PYTHONNOUSERSITE=1"), std::string("PYTHONUTF8=1"),
                           std::string("PYTHONIOENCODING=utf-8"), std::string("PYTHONDONTWRITEBYTECODE=1")}) {
    EXPECT_TRUE(has(line)) << line;
  }
  EXPECT_FALSE(std::ranges::any_of(env, [](auto const& line) { return line.starts_with("PYTHONHOME="); }));
  EXPECT_FALSE(std::ranges::any_of(env, [](auto const& line) { return line.starts_with("PYTHONPATH="); }));
  auto const path_line = std::ranges::find_if(env, [](auto const& line) { return line.starts_with("PATH="); });
  ASSERT_NE(path_line, env.end());
  // The skill runtime must come before the artifact runtime in the search order, and the closing
  // ':' requires the list to go on after both.
  EXPECT_TRUE(path_line->starts_with("PATH=" + (resources() / "skill-runtime").string() + ":" + runtime.string() + ":"))
      << *path_line;

  // The second run overwrites the recorded arguments, so the last line is now this query. It
  // arrives as one argument despite its space and non-ASCII characters.
  ASSERT_TRUE(extract("sheet.xlsx", "预算 2024"));
  EXPECT_EQ(lines_of(testing::file_text(record / "argv")).back(), "预算 2024");
}

TEST_F(ReferenceExtractionTest, ParserFailuresAnswerTheirTexts) {
  temp.write("project/a.csv", "a,b");
  struct Case {
    std::string script;
    std::string expected;
  };
  // An "error" member wins even with exit code 0, beside a "text" member or when it is empty.
  // After a failing exit, output that is JSON as a whole yields the bare error, while a JSON line
  // among other lines is trimmed and quoted behind the general prefix. With no output, trimmed
  // stderr follows the prefix, and a parser killed by a signal leaves the prefix alone.
  for (auto const& [script, expected] : std::vector<Case>{
           {"printf '{\"error\":\"\"}'", ""},
           {"printf '{\"error\":\"文件已加密\",\"text\":\"x\"}'; exit 0", "文件已加密"},
           {"exit 0", "参考文件解析结果无效：EOF while parsing a value at line 1 column 0"},
           {"echo loading; echo '  {\"error\":\"bad\"}'; echo done; exit 1", "Python 参考文件解析失败：{\"error\":\"bad\"}"},
           {"printf '{\"error\":\"whole\"}\\n'; exit 1", "whole"},
           {"exit 2", "Python 参考文件解析失败："},
           {"echo ' Traceback: boom ' >&2; exit 3", "Python 参考文件解析失败：Traceback: boom"},
           {"kill -9 $$", "Python 参考文件解析失败："},
       }) {
    parser(script);
    EXPECT_EQ(failure("a.csv"), expected) << script;
  }
  EXPECT_TRUE(fs::is_empty(temporary_root()));

  fs::remove(resources() / kReferenceParserScript);
  EXPECT_EQ(failure("a.csv"), "内置参考文件解析器缺失，请重新安装 Orvendale");
  // The parser script is still missing at this point, so the changed text shows that a missing
  // runtime takes precedence over a missing parser.
  fs::remove(resources() / "skill-runtime/python3");
  EXPECT_EQ(failure("a.csv"), "内置文档运行时或 Skill 运行桥接缺失，请重新安装 Orvendale");
}

TEST_F(ReferenceExtractionTest, TimeLimitEndsTheWholeGroupAndItsFolder) {
  auto const record = temp.path() / "record";
  fs::create_directories(record);
  // The grandchild keeps both pipes open after the child's end would have closed them.
  parser(fmt::format("sleep 30 &\necho $! > '{0}/grandchild'\necho $$ > '{0}/child'\nsleep 30\n", record.string()));
  temp.write("project/slow.pdf", "%PDF");
  // Long enough for the script to write both process ids, yet far below its 30-second sleeps.
  // Finishing within 10 seconds therefore proves that nobody waited for them.
  options.parser_time_limit = 1s;
  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure("slow.pdf"), kReferenceParserTimeoutText);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(fs::is_empty(temporary_root()));
  for (auto const name : {"child", "grandchild"}) {
    auto const pid = static_cast<pid_t>(std::stoi(testing::file_text(record / name)));
    // A killed process may take a moment to disappear, so its state is polled for up to five
    // seconds rather than checked once.
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_gone(pid)) << name;
  }
}

// Feeds text to the reader as if the parser had exited with 0 and an empty stderr. It uses EXPECT
// because ASSERT cannot be used in a function that returns a value; on failure the caller gets an
// empty record.
ExtractedReference read_output(std::string const& stdout_text) {
  auto result = read_reference_parser_output("in/a.pdf", "pdf", ExitStatus{.code = 0, .signal = {}}, stdout_text, "");
  EXPECT_TRUE(result) << result.error();
  return result ? *result : ExtractedReference{};
}

TEST(ReferenceExtractionOutput, TextIsCappedAtAMillionCharacters) {
  // 500,000 pairs make exactly 1,000,000 characters but 2,000,000 bytes, as "中" takes three bytes
  // in UTF-8. A limit counted in bytes would cut this text.
  std::string const million = [] {
    std::string text;
    for (int i = 0; i < 500'000; ++i) text += "中a";
    return text;
  }();
  auto const whole = read_output(Json{{"text", million}, {"warnings", {"own"}}}.dump());
  EXPECT_EQ(whole.text, million);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.warnings, std::vector<std::string>{"own"});

  // One character over the limit: the first million stay, the marker is added behind them, and the
  // notice follows the parser's own warnings.
  auto const cut = read_output(Json{{"text", million + "尾"}, {"warnings", {"own"}}}.dump());
  EXPECT_EQ(cut.text, million + "\n…[truncated]");
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.warnings, (std::vector<std::string>{"own", "提取文本超过 1000000 字符，已截断"}));

  // When the parser itself reports truncation the marker is added, but no notice about the limit,
  // since the text is short.
  auto const reported = read_output(R"({"text":"short","truncated":true})");
  EXPECT_EQ(reported.text, "short\n…[truncated]");
  EXPECT_TRUE(reported.truncated);
  EXPECT_TRUE(reported.warnings.empty());

  // Only true counts; missing or mistyped members are empty.
  auto const loose = read_output(R"( {"text":5,"truncated":"yes","warnings":"w","imageDataUrl":"x"} )");
  EXPECT_EQ(loose.text, "");
  EXPECT_FALSE(loose.truncated);
  EXPECT_TRUE(loose.warnings.empty());
  EXPECT_EQ(loose.path, "in/a.pdf");
  EXPECT_EQ(loose.image_data_url, std::nullopt);
}

// A line qualifies by its braces and not by being valid JSON, so "{1}" is accepted and "[1]" is
// not. The last match wins, blank lines after it are skipped, and the view keeps leading spaces
// but drops the "\r".
TEST(ReferenceExtractionOutput, LastJsonLine) {
  EXPECT_EQ(last_json_line("a\n {\"x\":1}\r\nb\n"), std::optional<std::string_view>(" {\"x\":1}"));
  EXPECT_EQ(last_json_line("{1}\n{2}"), std::optional<std::string_view>("{2}"));
  EXPECT_EQ(last_json_line("{1}\n\n"), std::optional<std::string_view>("{1}"));
  EXPECT_EQ(last_json_line("plain\n[1]\n"), std::nullopt);
  EXPECT_EQ(last_json_line(""), std::nullopt);
}

TEST_F(ReferenceExtractionTest, CommandAnswersTheRecord) {
  parser("printf '{\"text\":\"页一\"}'\n");
  temp.write("project/a.pdf", "%PDF");
  DispatcherOptions dispatcher_options;
  // The app state receives a copy, so changes made to options after this line would not reach it.
  app.state().manage(std::make_shared<ReferenceExtractionOptions>(options));
  register_all_commands(dispatcher_options.handlers);
  dispatcher_options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  CommandDispatcher dispatcher(app, std::move(dispatcher_options));
  auto call = [&](Json body) {
    // The callback holds this promise by reference, and the blocking get() below keeps it in scope
    // until the detached thread has answered.
    std::promise<Result<Json>> promise;
    auto answer = promise.get_future();
    dispatcher.handle({"extract_reference_text", std::move(body), "main", "app://localhost"},
                      [&promise](Result<Json> result) { promise.set_value(std::move(result)); });
    return answer.get();
  };
  // Empty members are still present in the answer: warnings as an empty array and a missing image
  // as null.
  Json const expected{{"path", "a.pdf"}, {"kind", "pdf"}, {"text", "页一"}, {"truncated", false},
                      {"warnings", Json::array()}, {"imageDataUrl", nullptr}};
  EXPECT_EQ(call(Json{{"workspace", project().string()}, {"path", "a.pdf"}}), Result<Json>(expected));
  // A null query counts as an absent one, whereas the number in the next call is refused with a
  // text that names the argument.
  EXPECT_EQ(call(Json{{"workspace", project().string()}, {"path", "a.pdf"}, {"query", nullptr}}), Result<Json>(expected));
  auto const refused = call(Json{{"workspace", project().string()}, {"path", "a.pdf"}, {"query", 3}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("query"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace orv
