/*
 * Writes SKILL.md files and whole skill folders to a temporary directory and checks what the
 * manifest readers make of them. One table runs the same text through a lenient front matter parse
 * and a strict folder check, so the differences between the two stand side by side. The other
 * tests cover size, presence and encoding, the limits of the folder walk, and the summary built
 * from a folder. Failures are compared by their full message, so rewording one breaks these tests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "skills/skill_manifest.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Puts both values in unquoted and unescaped, so a caller can pass YAML quotes or an illegal name
// and have it reach the parser as typed.
std::string manifest(std::string_view name, std::string_view description) {
  return fmt::format("---\nname: {}\ndescription: {}\n---\nbody\n", name, description);
}

struct ManifestCase {
  std::string label;
  std::string text;
  std::string lenient;  // parse_skill_front_matter: "name|description" or the message
  std::string strict;   // validate_skill_folder: the name or the message
};

// The lenient parse accepts names the strict check refuses: Demo, a_b, -x and 65 letters come back
// as they stand. Both trim the markers, ignore indentation and let a later name replace an earlier
// one. Quote characters are stripped from both ends without unescaping, so 'it''s "x"' becomes
// it''s "x. A block scalar is not interpreted; its description is the bare | sign.
TEST(SkillManifest, BothParsesFollowTheManifestRules) {
  // Under 2048 on its own, but two such description lines make 3000 and are refused, so the limit
  // covers the sum. The block scalar case does the same with lines of 2000 and 100.
  std::string const long_line(1500, 'd');
  std::string const cases_2048(2048, 'x');
  std::string const cases_2049(2049, 'x');
  std::string const name64(64, 'a');
  std::string const name65(65, 'a');
  std::string const invalid_name = "Skill 名称只能包含小写字母、数字和连字符，且不超过 64 个字符";
  std::vector<ManifestCase> const cases = {
      {"plain", manifest("demo", "Does things"), "demo|Does things", "demo"},
      {"bom", "\xEF\xBB\xBF" + manifest("demo", "d"), "SKILL.md 缺少 YAML 元数据区", "SKILL.md 缺少 YAML 元数据区"},
      {"crlf", "---\r\nname: demo\r\ndescription: d\r\n---\r\n", "demo|d", "demo"},
      {"spaced markers", "  ---  \nname: demo\ndescription: d\n --- \n", "demo|d", "demo"},
      {"blank first line", "\n" + manifest("demo", "d"), "SKILL.md 缺少 YAML 元数据区", "SKILL.md 缺少 YAML 元数据区"},
      {"empty text", "", "SKILL.md 缺少 YAML 元数据区", "SKILL.md 缺少 YAML 元数据区"},
      {"quoted", "---\nname: \"demo\"\ndescription: 'it''s \"x\"'\n---\n", "demo|it''s \"x", "demo"},
      {"quote-only name", manifest("\"'\"", "d"), "SKILL.md 缺少 name、description 或结束标记", "SKILL.md 缺少 name"},
      {"space before colon", "---\nname : demo\ndescription: d\n---\n", "SKILL.md 缺少 name、description 或结束标记",
       "SKILL.md 缺少 name"},
      {"capital key", "---\nName: demo\ndescription: d\n---\n", "SKILL.md 缺少 name、description 或结束标记",
       "SKILL.md 缺少 name"},
      {"later indented name", "---\nname: first\nmeta:\n  name: second\ndescription: d\n---\n", "second|d", "second"},
      {"block scalar", "---\nname: demo\ndescription: |\n  line one\n  line two\n---\n", "demo||", "demo"},
      {"no closing marker", "---\nname: demo\ndescription: d\n", "SKILL.md 缺少 name、description 或结束标记",
       "SKILL.md 的 YAML 元数据区没有结束标记"},
      {"no description", "---\nname: demo\n---\n", "SKILL.md 缺少 name、description 或结束标记",
       "SKILL.md 缺少 description"},
      {"two long descriptions",
       "---\nname: demo\ndescription: " + long_line + "\ndescription: " + long_line + "\n---\n",
       "Skill description 不能超过 2048 个字符", "Skill description 不能超过 2048 个字符"},
      {"2048 characters", manifest("demo", cases_2048), "demo|" + cases_2048, "demo"},
      {"2049 characters", manifest("demo", cases_2049), "Skill description 不能超过 2048 个字符",
       "Skill description 不能超过 2048 个字符"},
      {"2048 scalar values", manifest("demo", [] {
         // 字 takes three bytes in UTF-8, so this text is 6144 bytes yet 2048 characters. It passes
         // the strict check, which shows that the limit counts characters and not bytes.
         std::string s;
         for (int i = 0; i < 2048; ++i) s += "字";
         return s;
       }()), "", "demo"},
      {"block lines count", "---\nname: demo\ndescription: >-\n  " + std::string(2000, 'x') + "\n  " +
                                std::string(100, 'y') + "\n---\n",
       "Skill description 不能超过 2048 个字符", "Skill description 不能超过 2048 个字符"},
      {"name of 64", manifest(name64, "d"), name64 + "|d", name64},
      {"name of 65", manifest(name65, "d"), name65 + "|d", invalid_name},
      {"leading hyphen", manifest("-x", "d"), "-x|d", invalid_name},
      {"trailing hyphen", manifest("x-", "d"), "x-|d", invalid_name},
      {"double hyphen", manifest("a--b", "d"), "a--b|d", "a--b"},
      {"leading digit", manifest("1abc", "d"), "1abc|d", "1abc"},
      {"capitals", manifest("Demo", "d"), "Demo|d", invalid_name},
      {"underscore", manifest("a_b", "d"), "a_b|d", invalid_name},
  };
  TempDir temp;
  for (auto const& c : cases) {
    auto const folder = temp.path() / c.label;
    temp.write(fs::path(c.label) / "SKILL.md", c.text);
    auto const lenient = parse_skill_front_matter(folder / "SKILL.md");
    auto const lenient_text = lenient ? lenient->name + "|" + lenient->description : lenient.error();
    // An empty expectation skips the lenient comparison; the 2048 scalar values case uses it and
    // is judged by the strict check alone.
    if (!c.lenient.empty()) {
      EXPECT_EQ(lenient_text, c.lenient) << c.label;
    }
    auto const strict = validate_skill_folder(folder);
    EXPECT_EQ(strict ? *strict : strict.error(), c.strict) << c.label;
  }
}

TEST(SkillManifest, ManifestSizeAndPresence) {
  TempDir temp;
  auto const head = manifest("demo", "d");
  // Pads the body to land exactly on the limit: the head is 39 bytes, so the filler is the limit
  // less 39. The limit is inclusive, since this file is accepted and one more byte is refused.
  auto const exact = head + std::string(kMaxSkillManifestBytes - head.size(), 'x');
  temp.write("exact/SKILL.md", exact);
  EXPECT_EQ(validate_skill_folder(temp.path() / "exact").value_or("?"), "demo");
  EXPECT_TRUE(read_skill_manifest_text(temp.path() / "exact", false));
  EXPECT_TRUE(parse_skill_front_matter(temp.path() / "exact/SKILL.md"));

  temp.write("over/SKILL.md", exact + "x");
  EXPECT_EQ(validate_skill_folder(temp.path() / "over").error(), "SKILL.md 必须是小于 256KB 的文本文件");
  EXPECT_EQ(read_skill_manifest_text(temp.path() / "over", false).error(), "Skill 文件 SKILL.md 超过 256KB 安全上限");

  temp.write("lower/skill.md", head);
  EXPECT_EQ(validate_skill_folder(temp.path() / "lower").error(), "所选文件夹中没有 SKILL.md");
  // A directory named SKILL.md counts as present but not as a text file, hence this message and
  // not the one for a missing manifest.
  fs::create_directories(temp.path() / "dir/SKILL.md");
  EXPECT_EQ(validate_skill_folder(temp.path() / "dir").error(), "SKILL.md 必须是小于 256KB 的文本文件");
  EXPECT_EQ(validate_skill_folder(temp.path() / "missing").error(), "无法读取 Skill 文件夹");

  // 0xE9 opens a three-byte sequence in UTF-8 and the m after it is no continuation byte, so both
  // parses refuse the text.
  temp.write("latin1/SKILL.md", "---\nname: d\xE9mo\ndescription: d\n---\n");
  EXPECT_EQ(validate_skill_folder(temp.path() / "latin1").error(), "SKILL.md 不是有效的 UTF-8 文本");
  EXPECT_EQ(parse_skill_front_matter(temp.path() / "latin1/SKILL.md").error(), "SKILL.md 不是有效的 UTF-8 文本");
}

// A skill folder with `count` empty files in it (the manifest counts as one).
fs::path wide_skill(TempDir const& temp, std::string const& name, int count) {
  temp.write(fs::path(name) / "SKILL.md", manifest("demo", "d"));
  // Starts at 1 because SKILL.md is already there: a count of 1000 adds f1 to f999. Each stream is
  // a temporary that closes at the end of its statement, so the files are never all open together.
  for (int i = 1; i < count; ++i) std::ofstream(temp.path() / name / fmt::format("f{}", i)).flush();
  return temp.path() / name;
}

// Builds a chain of folders, all named d, below the skill folder. They hold no files, so a refusal
// comes from the folders themselves.
fs::path deep_skill(TempDir const& temp, std::string const& name, int depth) {
  temp.write(fs::path(name) / "SKILL.md", manifest("demo", "d"));
  fs::path nested = temp.path() / name;
  for (int i = 0; i < depth; ++i) nested /= "d";
  fs::create_directories(nested);
  return temp.path() / name;
}

TEST(SkillManifest, WalkBoundsEntriesDepthLinksAndSizes) {
  TempDir temp;
  EXPECT_TRUE(read_skill_manifest_text(wide_skill(temp, "wide", 1000), false));
  EXPECT_EQ(read_skill_manifest_text(wide_skill(temp, "wider", 1001), false).error(), "Skill 文件不能超过 1000 个");
  EXPECT_TRUE(read_skill_manifest_text(deep_skill(temp, "deep", 20), false));
  EXPECT_EQ(read_skill_manifest_text(deep_skill(temp, "deeper", 21), false).error(), "Skill 目录层级不能超过 20 层");

  auto const linked = wide_skill(temp, "linked", 1);
  fs::create_directories(linked / "refs/inner");
  // Two folders down, to show that the walk reaches nested entries and reports them relative to
  // the skill folder. The target need not exist for the link to be made.
  fs::create_symlink("/etc/hostname", linked / "refs/inner/leak");
  EXPECT_EQ(read_skill_manifest_text(linked, false).error(), "Skill 文件 refs/inner/leak 不能是符号链接");
  auto const loaded = load_skill_summary(linked, {}, SkillScope::User);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().path, (linked / "SKILL.md").string());
  EXPECT_EQ(loaded.error().message, "Skill 文件 refs/inner/leak 不能是符号链接");

  auto const big = wide_skill(temp, "big", 1);
  temp.write("big/assets/ok.bin", std::string(kMaxSkillFileBytes, 'x'));
  EXPECT_TRUE(read_skill_manifest_text(big, true));
  temp.write("big/assets/font.otf", std::string(kMaxSkillFileBytes + 1, 'x'));
  EXPECT_EQ(read_skill_manifest_text(big, true).error(), "Skill 文件 assets/font.otf 超过 512KB 安全上限");

  auto const nested = wide_skill(temp, "nested", 1);
  // A nested SKILL.md is held to the manifest limit and not to the larger one for other files:
  // 256KB plus one byte would pass a 512KB check.
  temp.write("nested/sub/SKILL.md", std::string(kMaxSkillManifestBytes + 1, 'x'));
  EXPECT_EQ(read_skill_manifest_text(nested, false).error(), "Skill 文件 sub/SKILL.md 超过 256KB 安全上限");

  // The link leads to a folder that was accepted above, so the refusal is due to the link itself.
  fs::create_directory_symlink(temp.path() / "wide", temp.path() / "alias");
  EXPECT_EQ(read_skill_manifest_text(temp.path() / "alias", false).error(), "Skill 文件夹不存在");
  EXPECT_EQ(read_skill_manifest_text(temp.path() / "nowhere", false).error(), "Skill 文件夹不存在");
}

TEST(SkillManifest, SummaryCarriesScopeAndPreference) {
  TempDir temp;
  temp.write("one/SKILL.md", manifest("alpha", "First"));
  // The second argument lists disabled names. alpha is not in {beta}, so it is enabled; with
  // {alpha} further down it is not.
  auto const on = load_skill_summary(temp.path() / "one", {"beta"}, SkillScope::Repo);
  ASSERT_TRUE(on);
  Json const row = *on;
  EXPECT_EQ(row.dump(), fmt::format(R"({{"description":"First","enabled":true,"name":"alpha","path":"{}","scope":"repo"}})",
                                    (temp.path() / "one/SKILL.md").string()));
  EXPECT_FALSE(load_skill_summary(temp.path() / "one", {"alpha"}, SkillScope::System)->enabled);
  EXPECT_TRUE(skill_folder_has_name(temp.path() / "one", "alpha"));
  EXPECT_FALSE(skill_folder_has_name(temp.path() / "one", "Alpha"));
  EXPECT_FALSE(skill_folder_has_name(temp.path() / "none", "alpha"));
}

}  // namespace
}  // namespace orv
