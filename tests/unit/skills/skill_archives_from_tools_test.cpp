// Skill archives made at test time by tools of other makers: Python's zipfile, Info-ZIP's zip and GNU tar,
// installed or unpacked by the program's own readers.

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "skills/personal_skill_install.h"
#include "skills/skill_manifest.h"
#include "skills/skill_package.h"
#include "skills/skill_zip_import.h"
#include "support/files.h"
#include "support/process.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kManifest = "---\nname: {}\ndescription: d\n---\nRun `./scripts/run.sh`.\n";
// "参考/说明.md" and "脚本" in GBK, as an archiver on Chinese Windows stores them.
constexpr std::string_view kGbkFolder = "\xB2\xCE\xBF\xBC";
constexpr std::string_view kGbkFile = "\xCB\xB5\xC3\xF7.md";
constexpr std::string_view kGbkScripts = "\xBD\xC5\xB1\xBE";

// Runs a tool in `folder` and answers what it printed, or why it failed (the test then says so).
Result<std::string> run_tool(fs::path const& folder, std::string executable, std::vector<std::string> arguments,
                             std::string const& input = {}) {
  SpawnOptions options;
  options.executable = std::move(executable);
  options.arguments = std::move(arguments);
  options.working_directory = folder;
  auto ran = run_and_capture(options, input, std::chrono::milliseconds(60'000));
  if (!ran) return fail(ran.error());
  if (!ran->status.success()) return fail(ran->stderr_text.empty() ? "the tool failed" : ran->stderr_text);
  return ran->stdout_text;
}

unsigned mode_of(fs::path const& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFFu;
}

// Writes zips with Python's zipfile: the entries' modes go into the Unix external attributes as zipfile
// does, and a name given as bytes is stored as those bytes without the UTF-8 flag (or with it when asked).
constexpr char const* kPythonZipWriter = R"(
import struct, sys, zipfile, zlib

class RawName(zipfile.ZipInfo):
    def __init__(self, raw, utf8_flag):
        super().__init__(raw.decode('latin-1'))
        self.raw, self.utf8_flag = raw, utf8_flag
    def _encodeFilenameFlags(self):
        return self.raw, (self.flag_bits | 0x800) if self.utf8_flag else (self.flag_bits & ~0x800)

def unicode_path(raw, name, crc_of=None):
    # Info-ZIP's Unicode Path field, as archivers on Windows add it beside a name in the local code page.
    text = name.encode('utf-8')
    return struct.pack('<HHBI', 0x7075, 5 + len(text), 1, zlib.crc32(crc_of or raw)) + text

def add(archive, name, data, mode=0o100644, utf8_flag=False, extra=b''):
    info = RawName(name, utf8_flag) if isinstance(name, bytes) else zipfile.ZipInfo(name)
    info.external_attr = mode << 16
    info.extra = extra
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)

manifest = '---\nname: py-skill\ndescription: d\n---\nRun `./scripts/run.sh`.\n'
with zipfile.ZipFile('python.zip', 'w') as z:
    add(z, 'py-skill/SKILL.md', manifest)
    add(z, 'py-skill/scripts/run.sh', '#!/bin/sh\necho ran from python zip\n', 0o106777)
    add(z, 'py-skill/notes.txt', 'n', 0o100666)
    add(z, b'py-skill/' + '参考/说明.md'.encode('gbk'), 'gbk')
    add(z, 'py-skill/中文.md', 'utf8')
    add(z, b'py-skill/caf\x82.txt', 'cp437')
    appendix = b'py-skill/' + '附录.md'.encode('gbk')
    add(z, appendix, 'unicode path', extra=unicode_path(appendix, 'py-skill/附录-统一码.md'))
    stale = b'py-skill/' + '旧名.md'.encode('gbk')
    add(z, stale, 'stale field', extra=unicode_path(stale, 'py-skill/不是这个.md', crc_of=b'other'))

def one_bad_name(path, name, utf8_flag=False):
    with zipfile.ZipFile(path, 'w') as z:
        add(z, 'bad/SKILL.md', manifest.replace('py-skill', 'bad'))
        add(z, name, 'x', utf8_flag=utf8_flag)

one_bad_name('declared-utf8.zip', b'bad/\xB2\xCE.md', utf8_flag=True)
one_bad_name('nul.zip', 'bad/aXb.txt')
data = open('nul.zip', 'rb').read()
open('nul.zip', 'wb').write(data.replace(b'bad/aXb.txt', b'bad/a\x00b.txt'))
)";

class SkillArchivesFromTools : public ::testing::Test {
 protected:
  SkillArchivesFromTools() : app_(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", temp_.path() / "res"}) {}

  fs::path skills() const { return temp_.path() / "data/omp-home/skills"; }
  Result<InstalledSkillResult> install(fs::path const& path) {
    return install_skill_job(app_, path.string(), PersonalCapabilityType::Skill);
  }
  // The installed script runs as the agent would run it: by its path, from the skill folder.
  void expect_script_runs(fs::path const& skill, std::string const& printed) {
    auto const ran = run_tool(skill, "./scripts/run.sh", {});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, printed);
  }

  TempDir temp_;
  HeadlessApp app_;
};

TEST_F(SkillArchivesFromTools, PythonZipKeepsTheOwnersExecuteBitAndDecodesNamesByTheirFlag) {
  auto const made = run_tool(temp_.path(), "python3", {"-c", kPythonZipWriter});
  ASSERT_TRUE(made) << made.error();

  auto const installed = install(temp_.path() / "python.zip");
  ASSERT_TRUE(installed) << installed.error();
  auto const skill = skills() / "py-skill";
  EXPECT_EQ(mode_of(skill / "scripts/run.sh"), 0744u);
  EXPECT_EQ(mode_of(skill / "notes.txt"), 0644u);
  EXPECT_EQ(mode_of(skill / "SKILL.md"), 0644u);
  EXPECT_EQ(read_file_text(skill / "参考/说明.md").value(), "gbk");
  EXPECT_EQ(read_file_text(skill / "中文.md").value(), "utf8");
  EXPECT_EQ(read_file_text(skill / "café.txt").value(), "cp437");
  EXPECT_EQ(read_file_text(skill / "附录-统一码.md").value(), "unicode path");
  EXPECT_EQ(read_file_text(skill / "旧名.md").value(), "stale field");
  expect_script_runs(skill, "ran from python zip\n");

  // A name declared UTF-8 that is not is refused (by the archive reader, as inconsistent); a NUL, which the
  // reader would turn into a space, is refused as an unusable name.
  struct Case {
    char const* archive;
    std::string_view expected_start;
  };
  for (auto const& [archive, expected_start] : std::vector<Case>{
           {"declared-utf8.zip", "Skill 压缩包无效："},
           {"nul.zip", "Skill 压缩包包含越界路径"},
       }) {
    auto const out = temp_.path() / "out" / archive;
    auto const imported = import_skill_zip(temp_.path() / archive, out);
    ASSERT_FALSE(imported) << archive;
    EXPECT_TRUE(imported.error().starts_with(expected_start)) << imported.error();
    EXPECT_FALSE(fs::exists(out / "bad/a b.txt"));
  }
}

TEST_F(SkillArchivesFromTools, InfoZipKeepsTheOwnersExecuteBitAndDecodesGbkNames) {
  auto const source = temp_.path() / "made/zip-skill";
  temp_.write("made/zip-skill/SKILL.md", fmt::format(fmt::runtime(kManifest), "zip-skill"));
  temp_.write("made/zip-skill/scripts/run.sh", "#!/bin/sh\necho ran from info-zip\n");
  temp_.write(fs::path("made/zip-skill") / std::string(kGbkFolder) / std::string(kGbkFile), "gbk");
  temp_.write(fs::path("made/zip-skill") / std::string(kGbkScripts), "plain");
  ASSERT_EQ(::chmod((source / "scripts/run.sh").c_str(), 04777), 0);
  ASSERT_EQ(::chmod((source / std::string(kGbkScripts)).c_str(), 0666), 0);
  auto const made = run_tool(temp_.path() / "made", "zip", {"-qr", "../info-zip.zip", "zip-skill"});
  ASSERT_TRUE(made) << made.error();

  auto const installed = install(temp_.path() / "info-zip.zip");
  ASSERT_TRUE(installed) << installed.error();
  auto const skill = skills() / "zip-skill";
  EXPECT_EQ(mode_of(skill / "scripts/run.sh"), 0744u);
  EXPECT_EQ(read_file_text(skill / "参考/说明.md").value(), "gbk");
  EXPECT_EQ(mode_of(skill / "脚本"), 0644u);
  expect_script_runs(skill, "ran from info-zip\n");
}

TEST_F(SkillArchivesFromTools, AFolderInstallKeepsTheOwnersExecuteBit) {
  auto const source = temp_.path() / "src/folder-skill";
  temp_.write("src/folder-skill/SKILL.md", fmt::format(fmt::runtime(kManifest), "folder-skill"));
  temp_.write("src/folder-skill/scripts/run.sh", "#!/bin/sh\necho ran from a folder\n");
  temp_.write("src/folder-skill/scripts/lib.sh", "x");
  ASSERT_EQ(::chmod((source / "scripts/run.sh").c_str(), 06777), 0);
  ASSERT_EQ(::chmod((source / "scripts/lib.sh").c_str(), 0660), 0);

  auto const installed = install(source);
  ASSERT_TRUE(installed) << installed.error();
  auto const skill = skills() / "folder-skill";
  EXPECT_EQ(mode_of(skill / "scripts/run.sh"), 0744u);
  EXPECT_EQ(mode_of(skill / "scripts/lib.sh"), 0644u);
  expect_script_runs(skill, "ran from a folder\n");
}


// Packages as GNU tar writes them: the owner's execute bit comes from the header; a header damaged in any of
// the ways a broken download or a careless tool leaves it is reported as a damaged package.
class SkillPackagesFromGnuTar : public ::testing::Test {
 protected:
  // The skill folder packed by GNU tar (plain, so that its headers can be damaged in place).
  std::string gnu_tar(std::string const& format) {
    temp_.write("pkg/SKILL.md", fmt::format(fmt::runtime(kManifest), "tar-skill"));
    temp_.write("pkg/scripts/run.sh", "#!/bin/sh\necho ran from gnu tar\n");
    temp_.write("pkg/参考/说明.md", "utf8");
    EXPECT_EQ(::chmod((temp_.path() / "pkg/scripts/run.sh").c_str(), 04775), 0);
    auto const made = run_tool(temp_.path() / "pkg", "tar", {"--format=" + format, "-cf", "../p.tar", "."});
    EXPECT_TRUE(made) << made.error();
    return read_file_text(temp_.path() / "p.tar").value_or("");
  }
  Status extract(std::string const& bytes) {
    auto const package = temp_.write(fmt::format("p{}.tar", serial_), bytes);
    destination_ = temp_.path() / fmt::format("dest{}", serial_++);
    fs::create_directories(destination_);
    return extract_public_skill_package(package, destination_, "tar-skill");
  }
  TempDir temp_;
  fs::path destination_;
  int serial_ = 0;
};

TEST_F(SkillPackagesFromGnuTar, KeepsTheOwnersExecuteBitFromTheHeader) {
  for (auto const& format : {"gnu", "posix"}) {
    auto const extracted = extract(gnu_tar(format));
    ASSERT_TRUE(extracted) << format << ": " << extracted.error();
    EXPECT_EQ(mode_of(destination_ / "scripts/run.sh"), 0744u) << format;
    EXPECT_EQ(read_file_text(destination_ / "参考/说明.md").value(), "utf8") << format;
    auto const ran = run_tool(destination_, "./scripts/run.sh", {});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, "ran from gnu tar\n");
  }
}

TEST_F(SkillPackagesFromGnuTar, ADamagedHeaderIsADamagedPackage) {
  auto const tar = gnu_tar("gnu");
  std::size_t header = 0;
  while (header < tar.size() && std::string_view(tar.data() + header) != "./scripts/run.sh") header += 512;
  ASSERT_LT(header, tar.size());
  auto const damaged = [&](std::size_t offset, std::string_view bytes) {
    auto copy = tar;
    copy.replace(header + offset, bytes.size(), bytes);
    return copy;
  };
  struct Case {
    char const* what;
    std::string bytes;
  };
  for (auto const& [what, bytes] : std::vector<Case>{
           {"checksum", damaged(148, "0000000")},
           {"size", damaged(124, "9x9x9x9x9x9")},
           {"magic and checksum", damaged(148, "1234567")},
           {"cut inside a header", tar.substr(0, header + 200)},
       }) {
    auto const extracted = extract(bytes);
    ASSERT_FALSE(extracted) << what;
    EXPECT_TRUE(extracted.error().starts_with("Skill 下载包损坏：")) << what << ": " << extracted.error();
  }
}

}  // namespace
}  // namespace orv
