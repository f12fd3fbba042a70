/*
 * Checks the import of outside files into a project's .orvendale/references folder. The fixture
 * creates just the project; source() and sparse() make files beside it, import() runs one call,
 * and stored() lists what is in the folder afterwards. Tests compare the answer, which is either
 * project-relative names in source order or a single error text for the whole call, with what
 * remains on disk. They cover the order of checks, numbered names, clean-up after a failure,
 * linked folders and parallel calls, and the last one goes through the command.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "tests/support/file_faults.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/workspace/workspace_command_harness.h"
#include "workspace/reference_import.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;
using Names = std::vector<std::string>;

constexpr std::string_view kNoEntry = "No such file or directory (os error 2)";
constexpr std::string_view kUnsupported = "暂不支持该参考文件格式，视频、音频和其他二进制文件不会导入";
constexpr std::string_view kNotPlain = "只能导入普通文件，暂不支持文件夹或符号链接";

class ReferenceImportTest : public ::testing::Test {
 protected:
  ReferenceImportTest() { fs::create_directories(project()); }
  fs::path project() const { return temp.path() / "project"; }
  fs::path references() const { return project() / ".orvendale/references"; }
  // Writes below "sources", outside the project, and returns the full path. Calling it again with
  // the same name rewrites that file, as some tests do to change its content.
  std::string source(std::string const& relative, std::string_view content = "content") const {
    return temp.write(fs::path("sources") / relative, content).string();
  }
  // A file of `size` bytes that takes no room on disk.
  std::string sparse(std::string const& name, std::uintmax_t size) const {
    auto const path = source(name, "");
    fs::resize_file(path, size);
    return path;
  }
  Result<Names> import(Names const& sources) const { return import_reference_sources(project().string(), sources); }
  std::set<std::string> stored() const {
    std::set<std::string> names;
    // The folder does not exist until an import creates it, and iterating over a missing folder
    // would throw, so absence is reported as an empty set.
    if (!fs::exists(references())) return names;
    for (auto const& entry : fs::directory_iterator(references())) names.insert(entry.path().filename().string());
    return names;
  }

  TempDir temp;
};

// Gives a braced list the Result type, so that it can be compared directly with what import()
// returns.
Result<Names> names(Names list) { return list; }
// The failure text, or the names joined by ", ": readable when a comparison fails.
std::string described(Result<Names> const& result) {
  if (!result) return "error: " + result.error();
  std::string text;
  for (auto const& name : *result) text += (text.empty() ? "" : ", ") + name;
  return text;
}
// Uses the same prefix as described(), so an expected failure and an actual one compare as plain
// strings.
std::string error(std::string_view text) { return "error: " + std::string(text); }

TEST_F(ReferenceImportTest, RefusesBeforeLookingAtTheProject) {
  // An empty list succeeds even though the project is missing, so it is answered before the
  // project is looked at.
  EXPECT_EQ(import_reference_sources((temp.path() / "missing").string(), {}), names({}));
  // The same path eleven times: entries are counted, not distinct files. The count is refused
  // ahead of the missing project, while the single source below gets as far as the project check.
  Names eleven(11, source("a.txt"));
  EXPECT_EQ(import_reference_sources((temp.path() / "missing").string(), eleven),
            Result<Names>(fail("一次最多导入 10 个参考文件")));
  EXPECT_EQ(import_reference_sources((temp.path() / "missing").string(), {source("a.txt")}),
            Result<Names>(fail(std::string("项目目录不可用：") + std::string(kNoEntry))));
  // The path exists but is a file, so there is no system error to append and the text ends after
  // the general part.
  EXPECT_EQ(import_reference_sources(source("a.txt"), {source("a.txt")}), Result<Names>(fail("项目目录不可用")));
  EXPECT_FALSE(fs::exists(project() / ".orvendale"));
}

TEST_F(ReferenceImportTest, EachSourceIsCheckedByKindNameAndSize) {
  // The folder and the link both carry a supported extension, so only the check for plain files
  // can refuse them.
  fs::create_directories(temp.path() / "sources/folder.txt");
  fs::create_symlink(source("real.txt"), temp.path() / "sources/link.txt");
  struct Case {
    std::string source;
    std::string expected;
  };
  // The limit depends on the format: pptx may reach 700 × 1024 × 1024 = 734,003,200 bytes, and one
  // more is refused, while a pdf of exactly that size is already over its 100 MB. The final
  // extension decides, so archive.tar.gz counts as gz. The last two rows show that size is judged
  // before the name: an oversized file whose name is not valid UTF-8 gets the size text with a
  // generic word in place of its name.
  for (auto const& [path, expected] : std::vector<Case>{
           {source("clip.mp4"), std::string(kUnsupported)},
           {source(".env"), std::string(kUnsupported)},
           {source("README"), std::string(kUnsupported)},
           {source("archive.tar.gz"), std::string(kUnsupported)},
           {source("trailing."), std::string(kUnsupported)},
           {(temp.path() / "sources/folder.txt").string(), std::string(kNotPlain)},
           {(temp.path() / "sources/link.txt").string(), std::string(kNotPlain)},
           {(temp.path() / "sources/missing.txt").string(), "参考文件不可用：" + std::string(kNoEntry)},
           {sparse("deck.PPTX", 734'003'201), "deck.PPTX 超过 700MB"},
           {sparse("big.docx", 104'857'601), "big.docx 超过 100MB"},
           {sparse("huge.pdf", 734'003'200), "huge.pdf 超过 100MB"},
           {source("bad\xff.txt"), "参考文件名称无效"},
           {sparse("big\xfe.txt", 104'857'601), "参考文件 超过 100MB"},
       }) {
    EXPECT_EQ(described(import({path})), error(expected)) << path;
  }
  EXPECT_TRUE(stored().empty());

  // Exactly the limit passes the size check (the copy is made to fail rather than write 700 MB).
  auto const deck = sparse("deck.pptx", 734'003'200);
  // Set up after the large file exists, so that the fault meets the import and not the
  // preparation. The expected text comes from the copying step, which is reached only once the
  // size has passed.
  orv::testing::FileFaults faults(1, orv::testing::FileFaults::Mode::NoSpace);
  EXPECT_EQ(import({deck}),
            Result<Names>(fail(std::string("导入 deck.pptx 失败：") + orv::testing::FileFaults::kNoSpaceText)));
}

TEST_F(ReferenceImportTest, CopiesUnderFreeNamesKeepingLetterCase) {
  auto const report = source("Report.PDF", "pdf");
  auto const first = source("a/notes.md", "first");
  auto const second = source("b/notes.md", "second");
  // The number goes between stem and extension and starts at 2, giving Report.PDF, Report-2.PDF
  // and Report-3.PDF. Two sources with the same file name in one call are numbered in the same
  // way, in the order given.
  EXPECT_EQ(import({report}), names({".orvendale/references/Report.PDF"}));
  EXPECT_EQ(import({report}), names({".orvendale/references/Report-2.PDF"}));
  EXPECT_EQ(import({report, first, second}),
            names({".orvendale/references/Report-3.PDF", ".orvendale/references/notes.md",
                   ".orvendale/references/notes-2.md"}));
  EXPECT_EQ(read_file_text(references() / "notes-2.md"), Result<std::string>("second"));
  EXPECT_EQ(read_file_text(fs::path(report)), Result<std::string>("pdf"));
}

TEST_F(ReferenceImportTest, AFailureRemovesThisCallsCopiesOnly) {
  auto const earlier = source("earlier.txt");
  ASSERT_TRUE(import({earlier}));
  // The second source shares its name with the copy from the earlier call, so clean-up by original
  // name would delete the wrong file. Neither this call's one.txt nor a second copy of earlier.txt
  // may remain.
  EXPECT_EQ(import({source("one.txt"), source("earlier.txt"), source("three.mp4")}),
            Result<Names>(fail(std::string(kUnsupported))));
  EXPECT_EQ(stored(), (std::set<std::string>{"earlier.txt"}));
}

TEST_F(ReferenceImportTest, AfterNineHundredNinetyNineNamesTheProcessIdAndNeverAReplacement) {
  fs::create_directories(references());
  temp.write("project/.orvendale/references/data.csv", "");
  // Together with data.csv this takes 999 names, from the plain one to data-999.csv, so no
  // numbered name is left to try.
  for (int n = 2; n <= 999; ++n) temp.write("project/.orvendale/references/data-" + std::to_string(n) + ".csv", "");
  // This last-resort name has no extension, so it cannot collide with the .csv files made above.
  auto const pid_name = "data-" + std::to_string(::getpid());
  auto const data = source("data.csv", "new");
  EXPECT_EQ(import({data}), names({".orvendale/references/" + pid_name}));
  EXPECT_EQ(read_file_text(references() / pid_name), Result<std::string>("new"));

  // A taken stem-<pid> fails the source and the earlier copy under that name survives the clean-up.
  EXPECT_EQ(import({source("first.txt"), source("data.csv", "newer")}),
            Result<Names>(fail("导入 data.csv 失败：File exists (os error 17)")));
  // Still "new" and not "newer": the existing file was neither overwritten nor treated as a copy
  // of the failing call, whereas first.txt, which that call did make, is removed.
  EXPECT_EQ(read_file_text(references() / pid_name), Result<std::string>("new"));
  EXPECT_FALSE(fs::exists(references() / "first.txt"));
}

TEST_F(ReferenceImportTest, LinkedReferenceFoldersReceiveNothing) {
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", project() / ".orvendale");
  // Both links lead to a real folder, yet the answer is "Not a directory", which shows that a link
  // is refused at either level instead of being followed.
  auto const looped = "无法创建参考资料目录：Not a directory (os error 20)";
  EXPECT_EQ(described(import({source("a.txt")})), error(looped));
  // Removes the link itself and leaves the folder it points to in place for the second half.
  fs::remove(project() / ".orvendale");
  fs::create_directories(project() / ".orvendale");
  fs::create_directory_symlink(temp.path() / "elsewhere", project() / ".orvendale/references");
  EXPECT_EQ(described(import({source("a.txt")})), error(looped));
  EXPECT_TRUE(fs::is_empty(temp.path() / "elsewhere"));
}

TEST_F(ReferenceImportTest, ConcurrentImportsOfOneNameKeepEveryCopy) {
  auto const shared = source("shared.txt");
  constexpr int kImports = 8;
  // Sized in advance so that each thread writes its own slot and the vector does not move while
  // they run.
  std::vector<Result<Names>> results(kImports);
  {
    // The threads join when this block ends, so the results are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kImports; ++i) threads.emplace_back([&, i] { results[i] = import({shared}); });
  }
  std::set<std::string> answered;
  for (auto const& result : results) {
    ASSERT_TRUE(result) << result.error();
    answered.insert(result->front());
  }
  // Eight different answers mean that no two calls claimed the same name, and eight stored files
  // mean that no copy replaced another.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kImports));
  EXPECT_EQ(stored().size(), static_cast<std::size_t>(kImports));
}

TEST(ReferenceImportCommand, AnswersTheListOrTheText) {
  TempDir temp;
  auto const source = temp.write("in/plan.pdf", "plan").string();
  fs::create_directories(temp.path() / "project");
  orv::testing::WorkspaceCommandHarness harness(temp.path() / "data");
  auto const workspace = (temp.path() / "project").string();
  EXPECT_EQ(harness.call("import_reference_files", Json{{"workspace", workspace}, {"sources", {source}}}),
            Result<Json>(Json::array({".orvendale/references/plan.pdf"})));
  // The empty list gives an empty array even for a project path that does not exist, matching the
  // direct call tested above.
  EXPECT_EQ(harness.call("import_reference_files", Json{{"workspace", "/nowhere"}, {"sources", Json::array()}}),
            Result<Json>(Json::array()));
  // A string in place of the list is refused with a text that names the argument; the exact
  // wording is left open.
  auto const refused = harness.call("import_reference_files", Json{{"workspace", workspace}, {"sources", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("sources"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace orv
