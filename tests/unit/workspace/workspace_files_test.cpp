/*
 * Checks listing, reading and writing of files in a project folder, and above all that none of
 * them reaches outside it. Paths come in as user text, so the tests try dot-dot components,
 * absolute and Windows forms, symbolic links and hard links. The fixture puts an "outside" folder
 * next to the project, and the write tests inspect it after the attempts, because an error alone
 * does not prove that nothing was created. The last test runs the same functions as commands
 * through the dispatcher.
 */
#include "workspace/workspace_commands.h"

#include <fcntl.h>
#include <set>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/workspace/workspace_command_harness.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;
using Paths = std::vector<std::string>;

// A project folder beside a folder outside it, in one temporary folder.
class WorkspaceFilesTest : public ::testing::Test {
 protected:
  // Base classes and members are built before this body runs, so temp already has its folder when
  // project() and outside() derive their paths from it.
  WorkspaceFilesTest() {
    fs::create_directories(project());
    fs::create_directories(outside());
  }
  fs::path project() const { return temp.path() / "project"; }
  fs::path outside() const { return temp.path() / "outside"; }
  std::string workspace() const { return project().string(); }
  fs::path write(std::string const& relative, std::string_view content) const {
    return temp.write(fs::path("project") / relative, content);
  }
  std::string content(fs::path const& path) const { return read_file_text(path).value(); }
  // Walks the whole tree and returns full paths, so a folder created several levels down is
  // noticed too.
  std::set<std::string> outside_entries() const {
    std::set<std::string> names;
    for (auto const& entry : fs::recursive_directory_iterator(outside())) names.insert(entry.path().string());
    return names;
  }
  TempDir temp;
};

TEST_F(WorkspaceFilesTest, ListingSkipsBuildFoldersAndLinks) {
  // These names are near misses and must be listed: Build differs in case, sub/dist is a file and
  // not a folder, and node_modules.md merely begins like a skipped name.
  for (std::string name : {"a.txt", "src/main.c", "Build/out.txt", "sub/dist", "sub/deep/node_modules.md"}) write(name, "");
  // The skipped names count at any depth, as sub/target/t shows.
  for (std::string name : {"node_modules/x/index.js", ".git/HEAD", "build/o.txt", "sub/target/t", "__pycache__/c.pyc",
                           "dist/d", ".next/n", ".venv/v", "venv/v", ".cache/c"}) {
    write(name, "");
  }
  fs::create_symlink(project() / "a.txt", project() / "file-link");
  fs::create_directory_symlink(project() / "src", project() / "folder-link");
  fs::create_directory_symlink(outside(), project() / "sub" / "outside-link");
  temp.write("outside/secret.txt", "");

  // The order is by bytes, so the capital B comes before a.
  EXPECT_EQ(list_workspace_files(workspace()),
            Result<Paths>(Paths{"Build/out.txt", "a.txt", "src/main.c", "sub/deep/node_modules.md", "sub/dist"}));
  // The workspace is resolved before the walk, so a detour through ".." leaves the relative paths
  // unchanged.
  EXPECT_EQ(list_workspace_files(workspace() + "/sub/.."),
            Result<Paths>(Paths{"Build/out.txt", "a.txt", "src/main.c", "sub/deep/node_modules.md", "sub/dist"}));

  EXPECT_EQ(list_workspace_files((project() / "a.txt").string()), Result<Paths>(fail("工作区不是有效目录")));
  auto missing = list_workspace_files((project() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST_F(WorkspaceFilesTest, ListingStopsAt800SortedPaths) {
  std::set<std::string> written;
  // 10 folders with 100 files make 1,000 paths, 200 more than the cap.
  for (int folder = 0; folder < 10; ++folder) {
    for (int file = 0; file < 100; ++file) {
      auto const name = fmt::format("d{}/f{:03}.txt", folder, file);
      write(name, "");
      written.insert(name);
    }
  }
  auto listed = list_workspace_files(workspace());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 800U);
  EXPECT_TRUE(std::ranges::is_sorted(*listed));
  EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()).size(), 800U);
  // Which 800 paths are kept is left open. They must be sorted, distinct and real.
  for (auto const& path : *listed) EXPECT_TRUE(written.contains(path)) << path;
}

TEST_F(WorkspaceFilesTest, ListingStopsWherePathsGetTooLong) {
  // 2,100 nested folders "d": their paths pass PATH_MAX, which only a walk by descriptors could reach. Made
  // and taken down by descriptors too (a path-based removal fails on such paths).
  constexpr int kDepth = 2100;
  write("top.txt", "");
  UniqueFd folder(::open(project().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 1; depth <= kDepth; ++depth) {
    // The kernel sees just the name "d", relative to the open folder, so the length of the full
    // path does not matter here.
    ASSERT_EQ(::mkdirat(folder.get(), "d", 0700), 0);
    // openat uses the old descriptor before the assignment replaces it, so one descriptor moves
    // down the tree.
    folder = UniqueFd(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    // Puts a file "f" at depths 10 and 2,100. The path of the deep one has 2,100 * 2 + 1 = 4,201
    // characters, past Linux's PATH_MAX of 4,096. The temporary UniqueFd closes the new file at
    // the end of the statement.
    if (depth == 10 || depth == kDepth) UniqueFd(::openat(folder.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  auto listed = list_workspace_files(workspace());
  // The tree is taken down before the listing is checked, so a failed check cannot leave it for
  // TempDir to remove. At each level "f" has to go first, since a folder must be empty for
  // AT_REMOVEDIR.
  for (int depth = kDepth; depth >= 1; --depth) {
    if (depth == 10 || depth == kDepth) ::unlinkat(folder.get(), "f", 0);
    folder = UniqueFd(::openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::unlinkat(folder.get(), "d", AT_REMOVEDIR), 0) << depth;
  }
  ASSERT_TRUE(listed) << listed.error();
  // The shallow "f" and top.txt are listed. The walk ends without an error where paths get too
  // long, and the deep "f" is left out.
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ(listed->back(), "top.txt");
  // Ten times "d/" and one "f" make 21 characters.
  EXPECT_EQ(listed->front().size(), 10 * 2 + 1U) << "the shallow file is listed";
}

TEST_F(WorkspaceFilesTest, ReadingTakesSmallTextInsideTheProject) {
  std::string const bom = "\xEF\xBB\xBF" "标题\n";
  std::string const utf16("\xFF\xFE" "a\0b\0", 6);
  // Both texts have 200 characters. Four form feeds are 2 % and pass as text, five are 2.5 % and
  // count as binary.
  std::string const form_feeds_4 = std::string(196, 'x') + "\f\f\f\f";
  std::string const form_feeds_5 = std::string(195, 'x') + "\f\f\f\f\f";
  // The limit is inclusive: 512 * 1,024 = 524,288 bytes are read, and one byte more is refused.
  write("limit.txt", std::string(524'288, 'a'));
  write("over.txt", std::string(524'289, 'a'));
  write("bom.txt", bom);
  write("utf16.txt", utf16);
  write("nul.txt", std::string("text\0more", 9));
  // Five control characters among 105 are about 4.8 %. Each takes two bytes in UTF-8, so a check
  // of single bytes below 0x20 would miss them.
  write("c1.txt", std::string(100, 'x') + "\u0085\u0085\u0085\u0085\u0085");  // U+0085 counts as control
  write("ff4.txt", form_feeds_4);
  write("ff5.txt", form_feeds_5);
  write("sub/inner.txt", "inner");
  temp.write("outside/secret.txt", "secret");
  // The folder name begins with "project", so comparing paths as plain text prefixes would take
  // this file for one inside the project.
  temp.write("project-sibling/x.txt", "sibling");
  fs::create_symlink(outside() / "secret.txt", project() / "out-link.txt");
  fs::create_symlink(project() / "bom.txt", project() / "in-link.txt");

  struct Case {
    std::string path;
    Result<std::string> expected;
  };
  std::string const outside_text = "只能引用当前项目中的文件";
  std::string const binary = "暂不支持引用二进制文件";
  // Links are judged by where they lead: in-link.txt is read, out-link.txt is refused. A folder
  // and the empty path, which stands for the project itself, get the same refusal as a file
  // outside. The byte order mark is kept in the returned text.
  for (auto const& [path, expected] : std::vector<Case>{
           {"limit.txt", std::string(524'288, 'a')},
           {"over.txt", fail("引用文件不能超过 512KB")},
           {" bom.txt\n", bom},
           {"in-link.txt", bom},
           {"sub/../sub/inner.txt", std::string("inner")},
           {"utf16.txt", fail(binary)},
           {"nul.txt", fail(binary)},
           {"c1.txt", fail(binary)},
           {"ff4.txt", form_feeds_4},
           {"ff5.txt", fail(binary)},
           {"../outside/secret.txt", fail(outside_text)},
           {"../project-sibling/x.txt", fail(outside_text)},
           {(outside() / "secret.txt").string(), fail(outside_text)},
           {"out-link.txt", fail(outside_text)},
           {"sub", fail(outside_text)},
           {"", fail(outside_text)},
       }) {
    EXPECT_EQ(read_workspace_file(workspace(), path), expected) << path;
  }
  // A file that does not exist reports the system's error and not the refusal for paths outside.
  auto missing = read_workspace_file(workspace(), "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST_F(WorkspaceFilesTest, WritingCreatesFoldersAndRefusesEscapes) {
  ASSERT_TRUE(write_workspace_file(workspace(), "new/dir/file.txt", "created"));
  EXPECT_EQ(content(project() / "new/dir/file.txt"), "created");
  ASSERT_TRUE(write_workspace_file(workspace(), " ./notes.txt ", "notes"));
  EXPECT_EQ(content(project() / "notes.txt"), "notes");
  // Writing empty text over "notes" must shorten the file to zero bytes.
  ASSERT_TRUE(write_workspace_file(workspace(), "notes.txt", ""));
  EXPECT_EQ(content(project() / "notes.txt"), "") << "truncated";
  // The limit is inclusive: 4 * 1,048,576 = 4,194,304 bytes are written. One byte more is refused,
  // and no file is left behind.
  ASSERT_TRUE(write_workspace_file(workspace(), "limit.bin", std::string(4'194'304, 'x')));
  EXPECT_EQ(fs::file_size(project() / "limit.bin"), 4'194'304U);
  EXPECT_EQ(write_workspace_file(workspace(), "over.bin", std::string(4'194'305, 'x')),
            Status(fail("写入文件不能超过 4MB")));
  EXPECT_FALSE(fs::exists(project() / "over.bin"));

  // Drive letters and backslashes are refused on this platform too, where they would be ordinary
  // characters in a name. The entry with a NUL is 11 bytes long and would end at "a" in a system
  // call, so the checked path and the used path would differ. "new" is the folder made by the
  // first write above.
  for (std::string const& path : std::vector<std::string>{"", "  ", ".", "./", "../x.txt", "a/../../x.txt", "a/..", "/tmp/x.txt",
                           (outside() / "x.txt").string(), "C:\\x.txt", "C:x.txt", "\\x.txt", "sub\\x.txt",
                           std::string("a\0/../x.txt", 11), "new"}) {
    EXPECT_EQ(write_workspace_file(workspace(), path, "x"), Status(fail("只能写入当前项目目录"))) << path;
  }
  EXPECT_FALSE(fs::exists(temp.path() / "x.txt"));
  // "a/../../x.txt" must be refused before folders are made, or "a" would remain.
  EXPECT_FALSE(fs::exists(project() / "a"));
  EXPECT_TRUE(outside_entries().empty());
}

TEST_F(WorkspaceFilesTest, WritingNeverLeavesTheProjectThroughLinks) {
  write("real.md", "old");
  fs::create_symlink(project() / "real.md", project() / "link.md");
  // fs::exists reports false for a dangling link, so this name looks free. Treating it as a new
  // file, or creating the parents of the link's target, would lead outside.
  fs::create_symlink(outside() / "autostart" / "x.desktop", project() / "notes.md");  // dangling, outside
  temp.write("outside/kept.txt", "kept");
  fs::create_symlink(outside() / "kept.txt", project() / "kept-link.txt");
  fs::create_directory_symlink(outside(), project() / "linked-out");
  fs::create_directories(project() / "inner");
  fs::create_directory_symlink(project() / "inner", project() / "linked-in");
  // Taken after the setup, so the comparison below sees just what the writes did.
  auto const before = outside_entries();

  // A link to a file inside is written through.
  ASSERT_TRUE(write_workspace_file(workspace(), "link.md", "new"));
  EXPECT_EQ(content(project() / "real.md"), "new");
  EXPECT_TRUE(fs::is_symlink(project() / "link.md"));
  // A linked folder inside takes new folders below it.
  ASSERT_TRUE(write_workspace_file(workspace(), "linked-in/a/b.txt", "b"));
  EXPECT_EQ(content(project() / "inner/a/b.txt"), "b");

  // The loop asks for a refusal of any wording and leaves the text open, while the check after it
  // fixes the message for new folders below a link that leads out.
  for (std::string path : {"notes.md", "kept-link.txt", "linked-out/new/dir/x.txt", "linked-out/x.txt",
                           "linked-out/kept.txt"}) {
    EXPECT_FALSE(write_workspace_file(workspace(), path, "payload")) << path;
  }
  EXPECT_EQ(write_workspace_file(workspace(), "linked-out/new/dir/x.txt", "payload"),
            Status(fail("只能写入当前项目目录")));
  EXPECT_EQ(outside_entries(), before) << "nothing created outside";
  EXPECT_EQ(content(outside() / "kept.txt"), "kept");
  EXPECT_TRUE(fs::is_symlink(project() / "notes.md"));
  EXPECT_EQ(write_workspace_file(workspace(), "inner", "x"), Status(fail("只能写入当前项目目录"))) << "a folder";
  // real.md is a file, so no folder can be made in its place to hold x.txt.
  auto under_file = write_workspace_file(workspace(), "real.md/x.txt", "x");
  EXPECT_FALSE(under_file);
}

// A hard link in the project names the same file as its other name outside: neither written in place nor
// read, as a symbolic link out of the project is not.
TEST_F(WorkspaceFilesTest, HardLinksAreNeitherWrittenNorRead) {
  auto const secret = temp.write("outside/id_key", "secret");
  // key.txt is a regular file whose resolved path lies in the project, so checks on paths and
  // symbolic links cannot tell that it shares its content with outside/id_key.
  ASSERT_EQ(::link(secret.c_str(), (project() / "key.txt").c_str()), 0);
  EXPECT_EQ(write_workspace_file(workspace(), "key.txt", "payload"), Status(fail("只能写入当前项目目录")));
  EXPECT_EQ(content(secret), "secret");
  EXPECT_EQ(read_workspace_file(workspace(), "key.txt"), Result<std::string>(fail("只能引用当前项目中的文件")));

  // Once the other name is gone the file is the project's own again.
  fs::remove(secret);
  ASSERT_TRUE(write_workspace_file(workspace(), "key.txt", "mine"));
  EXPECT_EQ(read_workspace_file(workspace(), "key.txt"), Result<std::string>("mine"));
}

TEST_F(WorkspaceFilesTest, CommandsAnswerThroughTheDispatcher) {
  orv::testing::WorkspaceCommandHarness harness(temp.path() / "data");
  // A write has nothing to return, so the command's success is JSON null. The calls below depend
  // on the file it creates.
  EXPECT_EQ(harness.call("workspace_write_file", {{"workspace", workspace()}, {"path", "a/b.txt"}, {"content", "文本"}}),
            Result<Json>(Json(nullptr)));
  EXPECT_EQ(harness.call("workspace_files", {{"workspace", workspace()}}), Result<Json>(Json::array({"a/b.txt"})));
  EXPECT_EQ(harness.call("workspace_read_file", {{"workspace", workspace()}, {"path", "a/b.txt"}}),
            Result<Json>(Json("文本")));
  EXPECT_EQ(harness.call("workspace_read_file", {{"workspace", workspace()}, {"path", "../outside"}}),
            Result<Json>(fail("只能引用当前项目中的文件")));
  // Without "content" the call is refused while its arguments are decoded. An absent key must not
  // pass for empty text, which would truncate an existing file.
  auto refused = harness.call("workspace_write_file", {{"workspace", workspace()}, {"path", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid args `content` for command `workspace_write_file`: command workspace_write_file missing required key content")
      << refused.error();
}

}  // namespace
}  // namespace orv
