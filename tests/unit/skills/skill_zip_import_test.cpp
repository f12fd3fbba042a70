/*
 * Builds small zip archives in a temp directory, imports them, and checks the returned skill
 * folder, the files written or the exact refusal text. The fixture numbers its archives and output
 * folders with one shared counter, so each import gets an empty target and out() refers to the
 * latest one. Limits are tested on both sides, with the largest accepted value and one more. Two
 * tests need files the zip writer would not produce, so they edit or create the bytes themselves.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "skills/skill_zip_import.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/skills/skill_zip_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::manifest_text;
using testing::TempDir;
using testing::ZipEntry;
using testing::zip_file;
using testing::zip_folder;
using testing::zip_link;

// Lists everything below root as relative paths with "/" separators. The order of directory
// iteration is unspecified, hence the sort; folders end in "/" so that a stray empty one shows up
// too.
std::vector<std::string> tree(fs::path const& root) {
  std::vector<std::string> out;
  for (auto const& entry : fs::recursive_directory_iterator(root)) {
    out.push_back(entry.path().lexically_relative(root).generic_string() + (entry.is_directory() ? "/" : ""));
  }
  std::ranges::sort(out);
  return out;
}

TEST(SkillZipNames, ResolvesEnclosedNames) {
  struct Case {
    std::string_view name;
    std::optional<std::string> expected;
  };
  // No value means the name is refused, whereas an empty string is the target folder itself. What
  // counts is the depth on the way: "a/../b" goes to 1, back to 0 and ends as "b", while
  // "a/../../x" falls to -1 and is refused. A drive letter is refused only when a separator
  // follows it, so "C:x/y" stays an ordinary name. The name with a zero byte needs its explicit
  // length of 3.
  for (auto const& [name, expected] : std::vector<Case>{
           {"../evil", std::nullopt},
           {"/abs", std::nullopt},
           {"\\abs", std::nullopt},
           {"C:/x", std::nullopt},
           {"c:\\x", std::nullopt},
           {"a/../../x", std::nullopt},
           {std::string_view("a\0b", 3), std::nullopt},
           {"a/../b", "b"},
           {"a\\b\\c.txt", "a/b/c.txt"},
           {"./a//b/./c", "a/b/c"},
           {"a/..", ""},
           {"C:x/y", "C:x/y"},
       }) {
    EXPECT_EQ(enclosed_zip_entry_name(name), expected) << name;
  }
}

class SkillZipImport : public ::testing::Test {
 protected:
  // Each call takes the next number, so earlier archives stay in place. The write is checked with
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  fs::path archive(std::vector<ZipEntry> const& entries) {
    auto const path = temp_.path() / fmt::format("a{}.zip", ++count_);
    EXPECT_TRUE(testing::write_zip(path, entries));
    return path;
  }
  // Follows the counter, so it means the target of the most recent archive and changes with the
  // next import.
  fs::path out() const { return temp_.path() / fmt::format("out{}", count_); }
  Result<fs::path> import(std::vector<ZipEntry> const& entries) {
    // Must come before out(): building the archive advances the counter, and the other order would
    // give the previous import's folder.
    auto const path = archive(entries);
    return import_skill_zip(path, out());
  }

  TempDir temp_;
  int count_ = 0;
};

TEST_F(SkillZipImport, FindsTheSkillAtTheRootOrInItsOneTopFolder) {
  // An archive made on a Mac: its metadata is neither written nor counted.
  auto const mac = import({zip_file("demo/SKILL.md", manifest_text("demo")),
                           zip_file("demo/notes.txt", "n"),
                           zip_file("demo/.DS_Store", "x"),
                           zip_file("__MACOSX/demo/._SKILL.md", "x"),
                           zip_file(".DS_Store", "x")});
  ASSERT_TRUE(mac) << mac.error();
  // The result is the folder that holds SKILL.md, which may lie one level below the target.
  EXPECT_EQ(*mac, out() / "demo");
  EXPECT_EQ(tree(out()), (std::vector<std::string>{"demo/", "demo/SKILL.md", "demo/notes.txt"}));

  // A loose file beside the folder does not stop the search; only folders at the top compete.
  auto const loose = import({zip_file("README.txt", "r"),
                             zip_folder("skill/"),
                             zip_file("skill/SKILL.md", manifest_text("skill"))});
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ(*loose, out() / "skill");

  // "\" separates, ".." is resolved before joining: no stray folder "a", no backslash in a name.
  auto const names = import({zip_file("a/../SKILL.md", manifest_text("x")),
                             zip_file("sub\\inner\\f.txt", "f")});
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, out());
  // Parent folders are created as files need them, since this archive has no folder entries.
  EXPECT_EQ(tree(out()), (std::vector<std::string>{"SKILL.md", "sub/", "sub/inner/", "sub/inner/f.txt"}));

  // Two ways to miss: the manifest lies two levels down, or two top folders each have one and
  // neither can be preferred.
  for (auto const& entries : std::vector<std::vector<ZipEntry>>{
           {zip_file("a/b/SKILL.md", manifest_text("x"))},
           {zip_file("a/SKILL.md", manifest_text("a")), zip_file("b/SKILL.md", manifest_text("b"))},
       }) {
    auto const refused = import(entries);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Skill 压缩包根目录中没有 SKILL.md");
  }
}

TEST_F(SkillZipImport, RefusesHostileEntries) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::string expected;
  };
  std::string const outside = "Skill 压缩包包含越界路径";
  std::string const special = "Skill 压缩包不能包含加密文件、链接或特殊文件";
  // The entry at fault is last in each list, and its name labels a failure. The link follows a
  // valid SKILL.md, so the link alone explains the refusal.
  for (auto const& [entries, expected] : std::vector<Case>{
           {{zip_file("../evil", "x")}, outside},
           {{zip_file("/abs", "x")}, outside},
           {{zip_file("C:/x", "x")}, outside},
           {{zip_file("a/../../x", "x")}, outside},
           {{zip_file("SKILL.md", manifest_text("x")), zip_link("link", "/etc/passwd")},
            special},
       }) {
    auto const refused = import(entries);
    ASSERT_FALSE(refused) << entries.back().name;
    EXPECT_EQ(refused.error(), expected) << entries.back().name;
  }
  // out() is still the target of the last case, the one with the link.
  EXPECT_FALSE(fs::exists(out() / "link"));
  // Where "../evil" would have landed if it had been joined to a target folder as written.
  EXPECT_FALSE(fs::exists(temp_.path() / "evil"));

  // A regular file from a Unix host, and a link from another host, are plain files.
  auto regular = zip_file("SKILL.md", manifest_text("x"));
  // The mode of a regular file with rw-r--r--. Having Unix attributes is not a reason for refusal;
  // the file type within them is.
  regular.unix_mode = 0100644;
  auto const modes = import({regular});
  EXPECT_TRUE(modes) << modes.error();
}

TEST_F(SkillZipImport, RefusesAnEncryptedEntryAtOpening) {
  auto locked = zip_file("SKILL.md", manifest_text("x"));
  locked.encrypted = true;
  auto const refused = import({locked});
  ASSERT_FALSE(refused);
  // The prefix for a damaged archive, not the message about special files, shows that the entry
  // was refused while opening.
  EXPECT_TRUE(refused.error().starts_with("Skill 压缩包损坏：")) << refused.error();
  // Some detail must follow the prefix; its wording is left open.
  EXPECT_GT(refused.error().size(), std::string("Skill 压缩包损坏：").size());
}

TEST_F(SkillZipImport, CountsFilesAndChecksDeclaredSizes) {
  std::vector<ZipEntry> entries = {zip_file("SKILL.md", manifest_text("x"))};
  // Folder entries do not count.
  for (int folder = 0; folder < 7; ++folder) entries.push_back(zip_folder(fmt::format("d{}/", folder)));
  // SKILL.md and f1 to f999 make exactly 1000 files. With the seven folders the archive has 1007
  // entries and is still accepted.
  for (int index = 1; index < 1000; ++index) entries.push_back(zip_file(fmt::format("d{}/f{}", index % 7, index), "x"));
  auto const thousand = import(entries);
  ASSERT_TRUE(thousand) << thousand.error();
  entries.push_back(zip_file("one-more", "x"));
  auto const more = import(entries);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "Skill 文件不能超过 1000 个");
  // The file beyond the limit must not be written.
  EXPECT_FALSE(fs::exists(out() / "one-more"));

  // 512 KB is 524,288 bytes: that size passes, and one byte more is refused.
  auto const exact = import({zip_file("SKILL.md", manifest_text("x")), zip_file("big", std::string(524288, 'a'))});
  EXPECT_TRUE(exact) << exact.error();
  auto const over = import({zip_file("SKILL.md", manifest_text("x")), zip_file("big", std::string(524289, 'a'))});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Skill 单个资源不能超过 512KB");
}

TEST_F(SkillZipImport, StopsAtTheTotalSize) {
  // Zeros compress to almost nothing, so the archive stays far below its own size limit and only
  // the unpacked total can decide.
  std::string const block(524288, '\0');
  std::vector<ZipEntry> entries = {zip_file("SKILL.md", manifest_text("x"))};
  // With the manifest's bytes the total reaches 52,428,800 exactly.
  for (int index = 0; index < 99; ++index) entries.push_back(zip_file(fmt::format("f{}", index), block));
  // Fills up what the manifest leaves: with a manifest of m bytes, m + 99 × 524,288 + (524,288 -
  // m) is 100 × 524,288. No single file exceeds the 512 KB limit.
  entries.push_back(zip_file("last", std::string(524288 - entries.front().data.size(), '\0')));
  auto const exact = import(entries);
  ASSERT_TRUE(exact) << exact.error();
  entries.push_back(zip_file("one-byte", "x"));
  auto const over = import(entries);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Skill 解压后总大小不能超过 50MB");
}

// The size in the headers is a claim, so extraction has to hold to it while inflating. The archive
// says 10 bytes for an entry that really unpacks to 400,000.
TEST_F(SkillZipImport, RefusesAnEntryThatInflatesPastItsDeclaredSize) {
  auto const path = archive({zip_file("SKILL.md", manifest_text("x")), zip_file("big", std::string(400000, 'z'))});
  // Patch the declared size of "big" to 10 in its local header and in the central directory.
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    bytes = all.str();
  }
  // Visits every record that starts with the signature and overwrites the four size bytes where
  // the entry's name begins with "big". The offsets count from the start of the signature.
  auto patch = [&](std::string_view signature, std::size_t name_at, std::size_t size_at) {
    for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
      if (bytes.compare(at + name_at, 3, "big") == 0) {
        std::uint32_t const declared = 10;
        std::memcpy(bytes.data() + at + size_at, &declared, 4);
      }
    }
  };
  // In a local file header the unpacked size is at offset 22 and the name at 30; in a central
  // directory record they are at 24 and 46. Both copies are changed so that they agree.
  patch("PK\x03\x04", 30, 22);
  patch("PK\x01\x02", 46, 24);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // import reads them.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  auto const refused = import_skill_zip(path, out());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("解压 Skill 失败：")) << refused.error();
  // At most one byte beyond the declared 10 may reach the disk, which shows that extraction stops
  // there instead of writing all 400,000.
  EXPECT_LE(fs::file_size(out() / "big"), 11u);
}

TEST_F(SkillZipImport, MeasuresTheArchiveBeforeOpeningIt) {
  auto const path = temp_.path() / "sparse.zip";
  std::ofstream(path).close();
  // Grows the file without writing any data. The size is 50 × 1,048,576 plus one, just over the
  // limit.
  fs::resize_file(path, 52428801);
  auto const over = import_skill_zip(path, temp_.path() / "never");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Skill 压缩包不能超过 50MB");
  // The size check comes before the target folder is created.
  EXPECT_FALSE(fs::exists(temp_.path() / "never"));

  // At exactly the limit the size passes, and the import gets as far as finding that the content
  // is no zip archive. The different message proves which step refused it.
  fs::resize_file(path, 52428800);
  auto const exact = import_skill_zip(path, temp_.path() / "exact");
  ASSERT_FALSE(exact);
  EXPECT_TRUE(exact.error().starts_with("Skill 压缩包无效：")) << exact.error();

  auto const missing = import_skill_zip(temp_.path() / "missing.zip", temp_.path() / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Skill 压缩包不存在");
}

}  // namespace
}  // namespace orv
