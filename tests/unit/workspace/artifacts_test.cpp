/*
 * Tests how artifact files named by a task are found, opened, copied and shown, and how text is
 * saved. Paths are resolved against two roots, the project and the generated-images folder, and
 * whatever leads out of them must be refused. The fixture builds both roots and an outside folder
 * in a temporary directory, and hands the code a launcher that records command lines without
 * starting anything. Tests then compare exact error texts, look at the recorded commands and check
 * the disk for changes. The last test goes through the command dispatcher with JSON arguments.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "host/headless_app.h"
#include "shell/artifact_wiring.h"
#include "shell/desktop_launcher.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/workspace/workspace_command_harness.h"
#include "workspace/artifacts.h"
#include "workspace/pi_workspace.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;

// A 1 x 1 PNG as far as its header goes: the preview reads the size from IHDR only.
std::string const kTinyPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// Stands in for the desktop: keeps the argument lists in order, under a mutex, and answers with
// fixed results. run and start_detached have separate lists, so a test can tell a call that waits
// for an exit status from one that does not.
class RecordingLauncher final : public DesktopLauncher {
 public:
  Result<ExitStatus> run(std::vector<std::string> const& argv, std::chrono::milliseconds) override {
    std::lock_guard lock(mutex);
    runs.push_back(argv);
    // No file manager on the bus: the folder goes to the opener.
    return ExitStatus{.code = argv.front() == "xdg-open" ? 0 : 1, .signal = std::nullopt};
  }
  Status start_detached(std::vector<std::string> const& argv) override {
    std::lock_guard lock(mutex);
    // Recorded before the result is returned, so a start that is set to fail is listed as well.
    starts.push_back(argv);
    return start_result;
  }
  std::mutex mutex;
  Status start_result = ok();
  std::vector<std::vector<std::string>> runs;
  std::vector<std::vector<std::string>> starts;
};

// A project, a folder outside it, and the generated-images folder of the data folder.
class ArtifactTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so temp already has its directory here.
  ArtifactTest() {
    fs::create_directories(project());
    fs::create_directories(images());
    fs::create_directories(temp.path() / "outside");
  }
  fs::path project() const { return temp.path() / "project"; }
  fs::path images() const { return temp.path() / "data" / "generated-images"; }
  fs::path write(fs::path const& relative, std::string_view content = "x") const { return temp.write(relative, content); }
  Result<fs::path> resolve(std::string_view path, std::size_t limit = kArtifactSearchEntryLimit) const {
    return resolve_project_artifact(project(), images(), path, limit);
  }
  fs::path canonical(fs::path const& path) const { return fs::canonical(path); }

  // Must stay the first member: app takes its folders from it, and as members are destroyed in
  // reverse order the directory outlives the rest.
  TempDir temp;
  HeadlessApp app{HeadlessApp::Paths{.app_data_dir = temp.path() / "data", .app_log_dir = temp.path() / "logs", .resource_dir = {}}};
  // Shared between the services and the test, which reads the recorded commands through this
  // pointer.
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  ArtifactServices services = artifact_services(launcher);
};

// The prefix says that the artifact file does not exist; the detail is either the system's reason
// or the ambiguity text.
std::string not_found(std::string_view detail) { return std::string("成果文件不存在：") + std::string(detail); }
constexpr std::string_view kNoEntry = "No such file or directory (os error 2)";

// Covers the order of attempts: first the path as given, then a search by file name inside the
// project. The name search has to find exactly one file.
TEST_F(ArtifactTest, ResolvesPathsAndNamesInsideTheTwoRoots) {
  write("project/report.pdf");
  write("project/docs/guide.pdf");
  write("project/docs/dup.pdf");
  write("project/out/dup.pdf");
  write("project/old/notes.pdf");
  write("outside/hidden.pdf");
  write("outside/secret.txt");
  write("data/generated-images/cat.png");
  // Gives the project a way out through a link, used below both by direct path and by bare name.
  fs::create_directory_symlink(temp.path() / "outside", project() / "linked");

  struct Case {
    std::string path;
    Result<fs::path> expected;
  };
  // Surrounding white space, U+3000 included, is trimmed. dup.pdf exists in docs and in out, so
  // the name alone is refused. A path that exists but lies outside, like ../outside/secret.txt, is
  // an error at once and does not fall back to the search. A folder gets the same refusal, as does
  // the empty path.
  for (auto const& [path, expected] : std::vector<Case>{
           {" \treport.pdf\u3000", canonical(project() / "report.pdf")},
           {"guide.pdf", canonical(project() / "docs/guide.pdf")},
           {"dup.pdf", fail(not_found(kArtifactNameAmbiguousText))},
           // The direct path is gone; the last component is searched for.
           {"docs/notes.pdf", canonical(project() / "old/notes.pdf")},
           // Behind a link only: the search never follows it, the direct attempt's error stays.
           {"hidden.pdf", fail(not_found(kNoEntry))},
           {"linked/hidden.pdf", fail(std::string(kArtifactOutsideText))},
           {"docs", fail(std::string(kArtifactOutsideText))},
           {"", fail(std::string(kArtifactOutsideText))},
           {(temp.path() / "outside/secret.txt").string(), fail(std::string(kArtifactOutsideText))},
           {"../outside/secret.txt", fail(std::string(kArtifactOutsideText))},
           {(images() / "cat.png").string(), canonical(images() / "cat.png")},
           {"missing/..", fail(not_found(kNoEntry))},
           {"absent.pdf", fail(not_found(kNoEntry))},
       }) {
    EXPECT_EQ(resolve(path), expected) << path;
  }
  // Without a data folder there is no second root (an empty one would hold every path).
  EXPECT_EQ(resolve_project_artifact(project(), std::nullopt, (images() / "cat.png").string()),
            Result<fs::path>(fail(std::string(kArtifactOutsideText))));
  // A root that does not exist reports the system's reason; a root that is a file, tested next,
  // has no such reason and gets the bare text.
  EXPECT_EQ(resolve_project_artifact(temp.path() / "nowhere", images(), "report.pdf"),
            Result<fs::path>(fail(std::string("项目目录不可用：") + std::string(kNoEntry))));
  EXPECT_EQ(resolve_project_artifact(project() / "report.pdf", images(), "report.pdf"),
            Result<fs::path>(fail("项目目录不可用")));
}

TEST_F(ArtifactTest, NameSearchStopsAtItsEntryBudget) {
  write("project/bulk/wanted.pdf");
  // "bulk" is the first entry counted, "wanted.pdf" the second.
  EXPECT_EQ(resolve("wanted.pdf", 2), Result<fs::path>(canonical(project() / "bulk/wanted.pdf")));
  // The single entry allowed is spent on the folder bulk, so the file inside it is never reached
  // and the answer is the same as for an absent file.
  EXPECT_EQ(resolve("wanted.pdf", 1), Result<fs::path>(fail(not_found(kNoEntry))));

  // The shared counter: a search that has used up the budget lists nothing more.
  std::vector<fs::path> matches;
  // Two entries are left, just enough for bulk and the file in it; the counter ends exactly on the
  // limit.
  std::size_t counter = kArtifactSearchEntryLimit - 2;
  find_files_by_name(project(), "wanted.pdf", counter, matches);
  EXPECT_EQ(matches, std::vector<fs::path>{project() / "bulk/wanted.pdf"});
  EXPECT_EQ(counter, kArtifactSearchEntryLimit);
  matches.clear();
  // One entry less, and the search stops after bulk without a match.
  counter = kArtifactSearchEntryLimit - 1;
  find_files_by_name(project(), "wanted.pdf", counter, matches);
  EXPECT_TRUE(matches.empty());
}

TEST_F(ArtifactTest, RootComesFromTheWorkspaceElseTheTaskFolder) {
  auto const standalone = temp.path() / "data/omp-home/standalone-workspaces/t1";
  write("data/omp-home/standalone-workspaces/t1/out.txt");
  // The workspace wins although the folder of t1 exists too, and the spaces around it are trimmed.
  EXPECT_EQ(choose_artifact_root(app, "  " + project().string() + " ", "t1"), Result<fs::path>(project()));
  EXPECT_EQ(choose_artifact_root(app, " ", "t1"), Result<fs::path>(canonical(standalone)));
  // Blank strings count as missing, so neither a workspace nor a task is left to take a root from.
  EXPECT_EQ(open_workspace_file(app, services, " ", " ", "out.txt"), Status(fail("成果文件未关联任务")));
  ASSERT_TRUE(open_workspace_file(app, services, "", "t1", "out.txt"));
  EXPECT_EQ(launcher->starts,
            (std::vector<std::vector<std::string>>{{"xdg-open", canonical(standalone / "out.txt").string()}}));
}

TEST_F(ArtifactTest, OpeningStartsTheOpenerWithoutWaiting) {
  write("project/report.pdf");
  // A name that cannot be resolved must fail before the launcher is touched.
  EXPECT_EQ(open_workspace_file(app, services, project().string(), "", "secret"),
            Status(fail(not_found(kNoEntry))));
  EXPECT_TRUE(launcher->starts.empty());
  launcher->start_result = fail("No such file or directory (os error 2)");
  EXPECT_EQ(open_workspace_file(app, services, project().string(), "", "report.pdf"),
            Status(fail("打开成果文件失败：No such file or directory (os error 2)")));
  // One entry: the failed start was attempted once, with the canonical path, and was not repeated.
  EXPECT_EQ(launcher->starts,
            (std::vector<std::vector<std::string>>{{"xdg-open", canonical(project() / "report.pdf").string()}}));
  // Nothing went through run, which would have waited for the opener to exit.
  EXPECT_TRUE(launcher->runs.empty());
}

TEST_F(ArtifactTest, SavingACopyChecksTheDestinationFirst) {
  auto const source = write("project/report.pdf", "report");
  fs::create_directories(temp.path() / "dest/folder");
  // The link's target does not exist. Writing through the link would create it, which the check
  // after the loop looks for.
  fs::create_symlink(temp.path() / "outside/x", temp.path() / "dest/link");
  auto copy = [&](std::string destination) {
    return save_workspace_file_copy(app, services, project().string(), "", "report.pdf", destination);
  };
  struct Case {
    std::string destination;
    Status expected;
  };
  // "/" has no file name and "copy.pdf" is not absolute, so both are invalid; a missing parent
  // folder has its own text. A folder and a link are refused by kind, whatever the link points to.
  for (auto const& [destination, expected] : std::vector<Case>{
           {" \u3000", fail("请选择保存位置")},
           {"/", fail("保存位置无效")},
           {"copy.pdf", fail("保存位置无效")},
           {(temp.path() / "missing/copy.pdf").string(), fail("保存目录不存在")},
           {(temp.path() / "dest/folder").string(), fail("不能覆盖文件夹或符号链接")},
           {(temp.path() / "dest/link").string(), fail("不能覆盖文件夹或符号链接")},
       }) {
    EXPECT_EQ(copy(destination), expected) << destination;
  }
  EXPECT_FALSE(fs::exists(temp.path() / "outside/x"));

  // The source itself: nothing written, not even a staged sibling.
  ASSERT_TRUE(copy(canonical(source).string()));
  // Only report.pdf may be there; a temporary file left beside it would make the count two.
  EXPECT_EQ(std::distance(fs::directory_iterator(project()), fs::directory_iterator()), 1);

  // An existing regular file, unlike a folder or a link, may be replaced; the spaces around the
  // path are trimmed.
  temp.write("dest/copy.pdf", "old");
  ASSERT_TRUE(copy(" " + (temp.path() / "dest/copy.pdf").string() + " "));
  EXPECT_EQ(orv::read_file_text(temp.path() / "dest/copy.pdf"), Result<std::string>("report"));

  // Created after the copies that have to succeed, and active until the end of the test. The
  // failed copy must report the system's text and leave no partial file under the destination
  // name.
  orv::testing::FileFaults faults(1, orv::testing::FileFaults::Mode::NoSpace);
  EXPECT_EQ(copy((temp.path() / "dest/other.pdf").string()),
            Status(fail(std::string("保存成果文件失败：") + orv::testing::FileFaults::kNoSpaceText)));
  EXPECT_FALSE(fs::exists(temp.path() / "dest/other.pdf"));
}

TEST_F(ArtifactTest, SavingTextWritesTheBytesUpToFiveMebibytes) {
  fs::create_directories(temp.path() / "dest/folder");
  // Exactly the largest size allowed. One more byte is refused below, while this string itself is
  // saved and its size compared.
  std::string const limit(kSaveTextMaxBytes, 'a');
  struct Case {
    std::string destination;
    std::string contents;
    Status expected;
  };
  // Unlike the file copy, an empty or relative destination is reported here as a missing folder.
  // The oversized text has an empty destination as well, which shows that the size is checked
  // first.
  for (auto const& [destination, contents, expected] : std::vector<Case>{
           {"", "x", fail("保存目录不存在")},
           {"code.py", "x", fail("保存目录不存在")},
           {(temp.path() / "missing/code.py").string(), "x", fail("保存目录不存在")},
           {(temp.path() / "dest/folder").string(), "x", fail("不能覆盖文件夹或符号链接")},
           // Refused whatever the destination, before anything else.
           {"", limit + "b", fail("代码内容超过 5 MB，无法保存")},
       }) {
    EXPECT_EQ(save_text_file(destination, contents), expected) << destination;
  }
  ASSERT_TRUE(save_text_file((temp.path() / "dest/big.txt").string(), limit));
  EXPECT_EQ(fs::file_size(temp.path() / "dest/big.txt"), kSaveTextMaxBytes);
  // Line ends and non-ASCII text have to come back byte for byte, with no newline translation.
  ASSERT_TRUE(save_text_file((temp.path() / "dest/code.py").string(), "print(1)\r\n中文\n"));
  EXPECT_EQ(orv::read_file_text(temp.path() / "dest/code.py"), Result<std::string>("print(1)\r\n中文\n"));
}

// Run as root, a rename over a device node, FIFO or socket would replace it; both "save as" commands refuse
// anything but a regular file and write nothing (the entry stays what it was, no sibling is left).
TEST_F(ArtifactTest, SavingRefusesToReplaceSpecialFiles) {
  write("project/report.pdf", "report");
  auto const dest = temp.path() / "dest";
  fs::create_directories(dest);
  ASSERT_EQ(::mkfifo((dest / "fifo").c_str(), 0600), 0);
  {
    // Binding creates the socket's entry in the file system. The entry stays after the descriptor
    // is closed, so no listener is needed.
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto const socket_path = (dest / "socket").string();
    // sun_path is a fixed array. The strict comparison leaves room for the terminator, which the
    // copy below includes with size() + 1.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  std::vector<std::string> names = {"fifo", "socket"};
  // A character device made here (as root) stands for /dev/zero without touching it.
  if (::mknod((dest / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) names.push_back("zero");
  // Looks at the entry itself without following or opening it, so a FIFO cannot block the test.
  auto kind_of = [](fs::path const& path) { return fs::symlink_status(path).type(); };
  for (auto const& name : names) {
    auto const destination = (dest / name).string();
    auto const kind = kind_of(destination);
    EXPECT_EQ(save_text_file(destination, "x"), Status(fail(std::string(kSaveOverSpecialFileText)))) << name;
    EXPECT_EQ(save_workspace_file_copy(app, services, project().string(), "", "report.pdf", destination),
              Status(fail(std::string(kSaveOverSpecialFileText))))
        << name;
    // A rename over the entry would have turned it into a regular file.
    EXPECT_EQ(kind_of(destination), kind) << name;
  }
  // As many entries as special files made above, two or three depending on whether the device
  // could be created; a leftover temporary file would add one.
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dest), fs::directory_iterator())), names.size());
}

TEST_F(ArtifactTest, TaskFolderStaysInsideTheRegisteredWorkspace) {
  PiWorkspaceRegistry registry;
  fs::create_directories(project() / "a/b");
  write("project/a/file.txt");
  fs::create_directory_symlink(temp.path() / "outside", project() / "out");
  ASSERT_TRUE(registry.insert("t1", project()));
  // The opener is expected to receive resolved paths, so the comparison starts from the canonical
  // root.
  auto const root = canonical(project()).string();
  std::string const relative_error = "打开目录路径必须是当前任务工作区内的相对路径";

  struct Case {
    std::string thread_id;
    std::string relative;
    Status expected;
    std::string opened;  // the folder handed to the opener on success
  };
  // Backslashes count as separators, so a\b opens a/b. Any ".." is refused, even in a/../a, which
  // would stay inside, and so are drive and network forms. 4096 characters pass the length check
  // and fail only because no such folder exists; the é version does too, although it is 8192 bytes
  // long. The task id is matched as given: " t1 " is unknown, while a blank one counts as missing.
  for (auto const& [thread_id, relative, expected, opened] : std::vector<Case>{
           {"t1", "", ok(), root},
           {"t1", " . ", ok(), root},
           {"t1", "a/./b", ok(), root + "/a/b"},
           {"t1", "a\\b", ok(), root + "/a/b"},
           {"t1", "..", fail(relative_error), ""},
           {"t1", "a/../a", fail(relative_error), ""},
           {"t1", "/x", fail(relative_error), ""},
           {"t1", "\\\\server\\share", fail(relative_error), ""},
           {"t1", "C:x", fail(relative_error), ""},
           {"t1", "C:", fail(relative_error), ""},
           {"t1", std::string(4096, 'x'), fail("目标目录不存在或已被移动"), ""},
           // Characters, not bytes, are counted.
           {"t1", [] { std::string text; for (int i = 0; i < 4096; ++i) text += "é"; return text; }(),
            fail("目标目录不存在或已被移动"), ""},
           {"t1", std::string(4097, 'x'), fail("打开目录路径超过长度上限"), ""},
           {"t1", "missing", fail("目标目录不存在或已被移动"), ""},
           {"t1", "a/file.txt", fail("打开目录目标必须是目录"), ""},
           {"t1", "out", fail("目标目录不在当前任务工作区内"), ""},
           {" t1 ", "", fail("Pi 任务尚未创建"), ""},
           {"t2", "", fail("Pi 任务尚未创建"), ""},
           {" \u3000", "", fail("打开目录请求缺少任务标识"), ""},
       }) {
    // The launcher is shared by all the cases, so the commands of the previous one have to go
    // first.
    launcher->runs.clear();
    EXPECT_EQ(open_task_folder(registry, services, thread_id, relative), expected) << relative.substr(0, 20);
    if (expected) {
      ASSERT_FALSE(launcher->runs.empty());
      // Only the last command is compared: the file manager is tried before it, and the recording
      // launcher makes that attempt fail.
      EXPECT_EQ(launcher->runs.back(), (std::vector<std::string>{"xdg-open", opened}));
    } else {
      EXPECT_TRUE(launcher->runs.empty()) << relative.substr(0, 20);
    }
  }
  // The request for t1 that succeeded in the table now has to fail, with a text that differs from
  // the one for an unknown task.
  registry.poison_for_testing();
  EXPECT_EQ(open_task_folder(registry, services, "t1", ""), Status(fail("Pi 任务工作区不可用")));
}

TEST_F(ArtifactTest, TaskFolderOfAWorkspaceThatIsGone) {
  PiWorkspaceRegistry registry;
  // Registering a folder that does not exist succeeds; the loss is noticed when the folder is
  // opened and is blamed on the workspace, not on the target.
  ASSERT_TRUE(registry.insert("t1", temp.path() / "gone"));
  EXPECT_EQ(open_task_folder(registry, services, "t1", ""), Status(fail("当前任务工作区不可用")));
}

TEST(ArtifactCommands, ImagesAndTextsThroughTheDispatcher) {
  TempDir temp;
  temp.write("project/shots/cat.png", kTinyPng);
  auto const generated = temp.write("data/generated-images/dog.png", kTinyPng);
  temp.write("project/notes.txt", "not an image");
  // Uses the same data folder as dog.png, which makes its generated-images folder the second root.
  orv::testing::WorkspaceCommandHarness harness(temp.path() / "data");
  auto const project = (temp.path() / "project").string();
  // The task id is blank, so the root comes from the workspace argument.
  auto image = [&](std::string const& path) {
    return harness.call("load_workspace_image", Json{{"workspace", project}, {"threadId", ""}, {"path", path}});
  };
  auto const url = image("cat.png");
  ASSERT_TRUE(url) << url.error();
  // The base64 text shown is the start of the PNG signature, so this checks that the file's own
  // bytes were encoded.
  EXPECT_TRUE(url->get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo")) << url->dump();
  // Both images hold the same bytes, so the absolute path into the second root must give an
  // identical URL.
  EXPECT_EQ(image(generated.string()), *url);
  // The file is found and read as an artifact but is refused for its content, since the text has
  // no image header.
  EXPECT_EQ(image("notes.txt"), Result<Json>(fail("图片格式不可用")));
  EXPECT_EQ(image("../outside.png"), Result<Json>(fail(not_found(kNoEntry))));

  auto const destination = (temp.path() / "saved.txt").string();
  // A command without a result answers with JSON null.
  EXPECT_EQ(harness.call("save_text_file", Json{{"destination", destination}, {"contents", "a\nb"}}),
            Result<Json>(Json(nullptr)));
  EXPECT_EQ(orv::read_file_text(destination), Result<std::string>("a\nb"));
  // With an argument left out the call has to fail, and the error must name the absent field.
  auto const refused = harness.call("save_text_file", Json{{"destination", destination}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("contents"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace orv
