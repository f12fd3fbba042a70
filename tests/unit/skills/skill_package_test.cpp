/*
 * Packs a skill folder into a gzip-compressed tar and unpacks such archives, checking the limits
 * and refusals on both sides. The writer tests build folders on disk, walk them with
 * collect_skill_package_files, and pack them through prepare_skill_package or, with a file list
 * already in hand, write_skill_package. The reader tests assemble tar streams byte by byte, so
 * they can hold entries an ordinary tool would not produce, and pass them to
 * extract_public_skill_package. The last test joins the halves by unpacking the writer's own
 * archive.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "skills/skill_package.h"
#include "support/crypto.h"
#include "support/file_orderings.h"
#include "support/files.h"
#include "support/hex.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The name goes in unquoted, and the text's length is part of the source byte totals expected
// below.
std::string manifest(std::string_view name) { return fmt::format("---\nname: {}\ndescription: d\n---\n", name); }

// Built from a range, so zero bytes inside an archive survive the trip into a file.
std::string bytes_text(std::vector<std::uint8_t> const& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs a shell command line and answers its standard output (tests only run fixed tools on temp paths).
std::string run(std::string const& command) {
  // Only standard output is captured, which is why callers add 2>&1 when they want a tool's
  // complaints too. A failing status is appended to the text, so comparing with an empty string
  // checks both silence and success.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (auto got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  // This is the raw wait status, so on Linux a tool that exits with 1 shows as 256.
  int const status = ::pclose(pipe);
  if (status != 0) out += fmt::format("\n[exit {}]", status);
  return out;
}

// Sets the access and the modification time to the same whole second, with no nanoseconds.
void set_mtime(fs::path const& path, time_t seconds) {
  struct timespec const times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(SkillPackageOrder, EntryNamesCompareAsBytes) {
  std::vector<std::string> names = {"assets", "SKILL.md", "file2.txt", "README.md", "file10.txt", "a", "ab", "a.md", "B.md"};
  // Upper case sorts before lower case, a prefix before its longer forms, and digits one by one:
  // "file10.txt" precedes "file2.txt" because '1' is less than '2'.
  std::ranges::stable_sort(names, entry_name_less);
  EXPECT_EQ(names, (std::vector<std::string>{"B.md", "README.md", "SKILL.md", "a", "a.md", "ab", "assets",
                                             "file10.txt", "file2.txt"}));
}

class SkillPackageWriter : public ::testing::Test {
 protected:
  // The folder's name can vary while the manifest keeps declaring "demo".
  fs::path skill(std::string const& folder = "demo") {
    temp_.write(fs::path(folder) / "SKILL.md", manifest("demo"));
    return temp_.path() / folder;
  }
  TempDir temp_;
};

TEST_F(SkillPackageWriter, PacksAStableGnuTarGzipInEntryNameOrder) {
  auto const folder = skill();
  temp_.write("demo/B.md", "upper");
  temp_.write("demo/a/inner.txt", "inner");
  temp_.write("demo/a.md", "a-md");
  temp_.write("demo/ab", "ab");
  // Folders without files add nothing: they are missing from the listing and from the count of 7
  // below.
  fs::create_directories(folder / "empty/deeper");
  // A tar header's name field holds 100 bytes, so this name cannot fit and forces the long-name
  // entry looked for below.
  auto const long_name = std::string(140, 'n') + ".txt";  // 150 bytes with "refs/" and more
  temp_.write("demo/refs/" + long_name, "long");
  temp_.write("demo/locked.txt", "ro");
  fs::permissions(folder / "locked.txt", fs::perms::owner_write, fs::perm_options::remove);
  // Times are fixed after the last write, since a write would refresh them. Both packings then see
  // the same times, and the listing has a known date.
  for (auto const& entry : fs::recursive_directory_iterator(folder)) set_mtime(entry.path(), 1700000000);

  // Blanks around the path are tolerated, and naming the folder or its SKILL.md must lead to the
  // same bytes.
  auto const first = prepare_skill_package("  " + folder.string() + "\t");
  ASSERT_TRUE(first) << first.error();
  auto const second = prepare_skill_package((folder / "SKILL.md").string());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->archive, second->archive);
  EXPECT_EQ(first->sha256, hex_lower(sha256(std::span<std::uint8_t const>(first->archive))));
  EXPECT_EQ(first->name, "demo");
  EXPECT_EQ(first->file_count, 7u);
  // The manifest, then "upper", "inner", "a-md", "ab", "long" and "ro": seven files in all.
  EXPECT_EQ(first->source_bytes, manifest("demo").size() + 5 + 5 + 4 + 2 + 4 + 2);
  EXPECT_EQ(first->archive_bytes, first->archive.size());
  // The gzip header's time field must be zero, otherwise the archive's hash would depend on when
  // it was packed.
  EXPECT_EQ(hex_lower(std::span<std::uint8_t const>(first->archive.data(), 10)), "1f8b08000000000000ff");
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(to_ordered_json(skill_package_preflight(*first)).dump(),
            fmt::format(R"({{"name":"demo","fileCount":7,"sourceBytes":{},"archiveBytes":{},"sha256":"{}"}})",
                        first->source_bytes, first->archive_bytes, first->sha256));

  auto const package = temp_.write("demo.tar.gz", bytes_text(first->archive));
  EXPECT_EQ(run("gzip -t " + package.string() + " 2>&1"), "");
  // The order is decided folder by folder, not on whole paths: "a" sorts before "a.md", so
  // a/inner.txt comes first, although '/' is a greater byte than '.'.
  EXPECT_EQ(run("tar -tzf " + package.string() + " 2>&1"),
            "B.md\nSKILL.md\na/inner.txt\na.md\nab\nlocked.txt\nrefs/" + long_name + "\n");
  auto const listing = run("tar --numeric-owner -tzvf " + package.string() + " 2>&1");
  // Owner and group are always listed as 0, whoever runs the test. The 5-byte line fits B.md or
  // a/inner.txt; the read-only 2-byte line can only be locked.txt, because ab is writable.
  EXPECT_NE(listing.find("-rw-r--r-- 0/0               5 2023-11-14"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-r--r--r-- 0/0               2 2023-11-14"), std::string::npos) << listing;
  // The long name travels in a GNU long-name entry ahead of its header.
  auto const tar = run("gzip -dc " + package.string());
  EXPECT_NE(tar.find("././@LongLink"), std::string::npos);
  // GNU tar puts two spaces and a zero byte after "ustar" at offset 257, where POSIX has a zero
  // byte and "00". The explicit length keeps the final zero in the comparison.
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));

  // Moving one file's time by a second, with its content unchanged, is enough to give the package
  // another hash.
  set_mtime(folder / "ab", 1700000001);
  auto const touched = prepare_skill_package(folder.string());
  ASSERT_TRUE(touched);
  EXPECT_NE(touched->sha256, first->sha256);
}

TEST_F(SkillPackageWriter, LocatesOnlyAFolderOrItsManifest) {
  auto const folder = skill();
  struct Case {
    std::string path;
    std::string message;
  };
  // A lower-case manifest name does not count, whether the file itself or its folder is given.
  temp_.write("lower/skill.md", manifest("demo"));
  temp_.write("demo.zip", "PK");
  // Both links lead to a valid skill, so only their being links can explain the refusal.
  fs::create_directory_symlink(folder, temp_.path() / "alias");
  fs::create_symlink(folder / "SKILL.md", temp_.path() / "manifest-link");
  std::vector<Case> const cases = {
      {"   ", "个人 Skill 路径无效或指向符号链接"},
      {(temp_.path() / "alias").string(), "个人 Skill 路径无效或指向符号链接"},
      {(temp_.path() / "manifest-link").string(), "个人 Skill 路径无效或指向符号链接"},
      {(temp_.path() / "missing").string(), "个人 Skill 不存在"},
      {(temp_.path() / "demo.zip").string(), "请选择包含 SKILL.md 的个人 Skill"},
      {(temp_.path() / "lower/skill.md").string(), "请选择包含 SKILL.md 的个人 Skill"},
      {(temp_.path() / "lower").string(), "所选文件夹中没有 SKILL.md"},
  };
  for (auto const& c : cases) EXPECT_EQ(prepare_skill_package(c.path).error(), c.message) << c.path;

  // Here the message names the link relative to the skill folder, while the direct walk in the
  // next test reports the full path.
  fs::create_symlink("/etc/hostname", folder / "leak");
  EXPECT_EQ(prepare_skill_package(folder.string()).error(), "Skill 文件 leak 不能是符号链接");
}

TEST_F(SkillPackageWriter, TheWalkBoundsFilesAndBytesAndRefusesLinks) {
  auto const count_folder = skill("count");
  // 999 empty files and SKILL.md make exactly 1000, the largest count accepted.
  for (int i = 1; i < 1000; ++i) std::ofstream(count_folder / fmt::format("f{:04}", i)).flush();
  std::vector<std::string> files;
  std::uint64_t total = 0;
  EXPECT_TRUE(collect_skill_package_files(count_folder, count_folder, files, total));
  EXPECT_EQ(files.size(), 1000u);
  EXPECT_EQ(files[0], "SKILL.md");
  std::ofstream(count_folder / "one-more").flush();
  files.clear();
  EXPECT_EQ(collect_skill_package_files(count_folder, count_folder, files, total).error(),
            "Skill 文件不能超过 1000 个，总大小不能超过 50MB");

  // Sizes come from the listing: sparse files stand in for 50 MB of content.
  auto const size_folder = temp_.path() / "size";
  fs::create_directories(size_folder / "sub");
  // The file is created and closed first, then stretched to its size without writing any content.
  auto const sized = [](fs::path const& path, std::uint64_t size) {
    std::ofstream(path).flush();
    fs::resize_file(path, size);
  };
  // The limit less 10 bytes plus 10 bytes is exactly the limit and passes; growing the second file
  // to 11 goes one byte over. This folder has no SKILL.md, which the walk does not ask for.
  sized(size_folder / "big", kMaxSkillPackageSourceBytes - 10);
  sized(size_folder / "sub/rest", 10);
  // Both variables are passed by reference and still hold earlier results, so they are reset to
  // make the exact total below meaningful.
  files.clear();
  total = 0;
  EXPECT_TRUE(collect_skill_package_files(size_folder, size_folder, files, total));
  EXPECT_EQ(total, kMaxSkillPackageSourceBytes);
  EXPECT_EQ(files, (std::vector<std::string>{"big", "sub/rest"}));
  sized(size_folder / "sub/rest", 11);
  files.clear();
  total = 0;
  EXPECT_EQ(collect_skill_package_files(size_folder, size_folder, files, total).error(),
            "Skill 文件不能超过 1000 个，总大小不能超过 50MB");

  // The folder is still one byte over the limit, so the expected text also settles that the link
  // is reported and not the size.
  fs::create_directory_symlink("/etc", size_folder / "sub/etc");
  files.clear();
  total = 0;
  EXPECT_EQ(collect_skill_package_files(size_folder, size_folder, files, total).error(),
            "Skill 中不能包含符号链接：" + (size_folder / "sub/etc").string());
}

TEST_F(SkillPackageWriter, TheProgramsMarkersAreNeitherCountedNorPacked) {
  // An installed skill of 1000 entries: SKILL.md, 997 files, a folder and a file in it that carries a
  // marker's name (the skill's own, so it counts and travels); beside them both markers of the program.
  auto const folder = skill();
  for (int i = 1; i <= 997; ++i) std::ofstream(folder / fmt::format("f{:04}", i)).flush();
  // The marker names are special only directly in the skill folder; one level down the file is
  // ordinary content.
  temp_.write("demo/sub/.orvendale-capability-type", "mine");
  temp_.write("demo/.orvendale-capability-type", "expert_team");
  temp_.write("demo/.orvendale-market-sha256", std::string(64, 'a'));

  auto const package = prepare_skill_package(folder.string());
  ASSERT_TRUE(package) << package.error();
  // The 1000 entries include the folder "sub", which is not a file: SKILL.md, 997 files and sub's
  // one file make 999.
  EXPECT_EQ(package->file_count, 999u);
  // The numbered files are empty, so only the manifest and the 4 bytes of "mine" count.
  EXPECT_EQ(package->source_bytes, manifest("demo").size() + 4);
  auto const archive = temp_.write("demo.tar.gz", bytes_text(package->archive));
  auto const listing = run("tar -tzf " + archive.string() + " 2>&1");
  EXPECT_EQ(listing.find("\n.orvendale-"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\nsub/.orvendale-capability-type\n"), std::string::npos) << listing;

  // One more entry of the skill's own is one too many.
  std::ofstream(folder / "f0998").flush();
  // There are now exactly 1000 files, a number the walk accepts; the folder "sub" brings the
  // entries to 1001. That is why this message speaks of the count alone.
  EXPECT_EQ(prepare_skill_package(folder.string()).error(), "Skill 文件不能超过 1000 个");
}

TEST_F(SkillPackageWriter, AFileSwappedForALinkAfterTheWalkIsNotPacked) {
  auto const folder = skill();
  temp_.write("demo/notes/todo.md", "todo");
  temp_.write("private.txt", "secret");
  std::vector<std::string> files;
  std::uint64_t total = 0;
  // This list is kept and goes stale on purpose: each write below meets something other than what
  // the walk saw.
  ASSERT_TRUE(collect_skill_package_files(folder, folder, files, total));

  fs::remove(folder / "notes/todo.md");
  // The link's target is readable, so a writer that followed it would succeed and pack "secret".
  fs::create_symlink(temp_.path() / "private.txt", folder / "notes/todo.md");
  auto const swapped_file = write_skill_package(folder, files);
  ASSERT_FALSE(swapped_file);
  // Only the prefix and the path are compared, leaving the reason after them open.
  EXPECT_TRUE(swapped_file.error().starts_with("无法打包 Skill：notes/todo.md: ")) << swapped_file.error();

  // A folder on the way swapped for a link is refused the same way.
  fs::remove_all(folder / "notes");
  fs::create_directories(temp_.path() / "elsewhere");
  temp_.write("elsewhere/todo.md", "secret");
  fs::create_directory_symlink(temp_.path() / "elsewhere", folder / "notes");
  EXPECT_FALSE(write_skill_package(folder, files));

  // A FIFO in a file's place is refused by its kind, without hanging.
  fs::remove(folder / "notes");
  fs::create_directories(folder / "notes");
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((folder / "notes/todo.md").c_str(), 0644), 0);
  EXPECT_EQ(write_skill_package(folder, files).error(), "无法打包 Skill：notes/todo.md 不是普通文件");
}

// ---- reader -------------------------------------------------------------------------------------------------

struct TarEntry {
  TarEntry(std::string name_, char type_ = '0', unsigned mode_ = 0644, std::string content_ = "",
           std::string link_ = "")
      : name(std::move(name_)), type(type_), mode(mode_), content(std::move(content_)), link(std::move(link_)) {}
  std::string name;
  // The tar type flag: '0' is a file, '1' a hard link, '2' a symbolic link, '3' a character
  // device, '5' a folder and '6' a FIFO.
  char type;
  unsigned mode;
  std::string content;
  std::string link;
};

// Writes width - 1 zero-padded octal digits and leaves the field's last byte as the zero it
// already was. With width 8, mode 0644 becomes "0000644" and a zero byte. A value needing more
// digits would lengthen the block and shift the fields after it, so it must fit.
void octal(std::string& block, std::size_t offset, std::size_t width, std::uint64_t value) {
  auto const digits = fmt::format("{:0{}o}", value, width - 1);
  block.replace(offset, width - 1, digits);
}

// A plain ustar stream: the reader takes tar with or without gzip.
std::string tar_stream(std::vector<TarEntry> const& entries) {
  std::string out;
  for (auto const& entry : entries) {
    std::string block(512, '\0');
    // Equal lengths are swapped, so the block stays at 512 bytes. The name must fit the 100-byte
    // field, as no long-name entry is written.
    block.replace(0, entry.name.size(), entry.name);
    octal(block, 100, 8, entry.mode);
    octal(block, 108, 8, 0);
    octal(block, 116, 8, 0);
    octal(block, 124, 12, entry.content.size());
    octal(block, 136, 12, 1700000000);
    block[156] = entry.type;
    block.replace(157, entry.link.size(), entry.link);
    // The literal is split because "\000" would be read as one octal escape and not as a zero byte
    // followed by two digits.
    block.replace(257, 8, std::string("ustar\0" "00", 8));
    // The checksum is defined over the header with its own field filled with spaces, so they must
    // be in place before the bytes are added up.
    block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (char c : block) sum += static_cast<unsigned char>(c);
    // Six digits and a zero byte replace seven of the eight spaces; the last space stays, as the
    // format expects.
    block.replace(148, 7, fmt::format("{:06o}", sum) + '\0');
    out += block;
    out += entry.content;
    // Content is padded to whole blocks: 5 bytes get 507 zeros, while 0 or 512 bytes get none
    // because of the outer remainder.
    out.append((512 - entry.content.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar stream.
  out.append(1024, '\0');
  return out;
}

class SkillPackageReader : public ::testing::Test {
 protected:
  // Each call gets its own package and an empty destination with the same number, so nothing
  // carries over between cases. destination_ stays on the latest one for the test to inspect.
  Status extract(std::vector<TarEntry> const& entries, std::string_view name = "demo") {
    auto const package = temp_.write(fmt::format("package-{}.tar", serial_), tar_stream(entries));
    destination_ = temp_.path() / fmt::format("dest-{}", serial_++);
    fs::create_directories(destination_);
    return extract_public_skill_package(package, destination_, name);
  }
  TempDir temp_;
  fs::path destination_;
  int serial_ = 0;
};

TEST_F(SkillPackageReader, RefusesHostileEntries) {
  std::string const hostile = "Skill 下载包包含越界路径、链接或特殊文件";
  struct Case {
    TarEntry entry;
    std::string message;
  };
  // "a/../x" would stay inside the destination and is refused all the same: a ".." part is enough.
  // The last case is one byte over the size limit.
  std::vector<Case> const cases = {
      {{"../x", '0', 0644, "x"}, hostile},
      {{"/x", '0', 0644, "x"}, hostile},
      {{"a/../../x", '0', 0644, "x"}, hostile},
      {{"a/../x", '0', 0644, "x"}, hostile},
      {{"link", '2', 0777, "", "/etc/passwd"}, hostile},
      {{"hard", '1', 0644, "", "SKILL.md"}, hostile},
      {{"fifo", '6', 0644, ""}, hostile},
      {{"dev", '3', 0644, ""}, hostile},
      {{"big", '0', 0644, std::string(kMaxPublicSkillFileBytes + 1, 'x')}, "Skill 单个资源不能超过 512KB"},
  };
  for (auto const& c : cases) {
    // A valid manifest goes first, so the second entry alone can be the cause of the refusal.
    auto const result = extract({{"SKILL.md", '0', 0644, manifest("demo")}, c.entry});
    EXPECT_EQ(result ? "ok" : result.error(), c.message) << c.entry.name;
  }
  // "../x" and "a/../../x", taken from a destination folder, would both land here.
  EXPECT_FALSE(fs::exists(temp_.path() / "x"));
}

TEST_F(SkillPackageReader, UnpacksPlainFilesKeepingOnlyTheOwnersExecuteBit) {
  // Entries with "." parts are accepted, and max.bin has exactly the largest size allowed. The
  // modes carry set-user-ID, set-group-ID and sticky bits that must not reach the disk.
  auto const result = extract({{"./", '5', 0755, ""},
                               {"./SKILL.md", '0', 04755, manifest("demo")},
                               {"assets/", '5', 01777, ""},
                               {"assets/./max.bin", '0', 06777, std::string(kMaxPublicSkillFileBytes, 'm')},
                               {"assets/shared.txt", '0', 0077, "x"}});
  ASSERT_TRUE(result) << result.error();
  struct stat info{};
  ASSERT_EQ(::stat((destination_ / "SKILL.md").c_str(), &info), 0);
  // The result is 0644 plus the owner's execute bit if the entry had it: 04755 and 06777 become
  // 0744, while 0077 gives the owner nothing and becomes 0644.
  EXPECT_EQ(info.st_mode & 07777, 0744u);
  // The modification time comes from the tar header, not from the moment of unpacking.
  EXPECT_EQ(info.st_mtim.tv_sec, 1700000000);
  ASSERT_EQ(::stat((destination_ / "assets/max.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0744u);
  EXPECT_EQ(info.st_size, static_cast<off_t>(kMaxPublicSkillFileBytes));
  ASSERT_EQ(::stat((destination_ / "assets/shared.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((destination_ / "assets").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07000, 0u);
  // Nothing but the entries: no temporary files are left behind.
  std::vector<std::string> names;
  for (auto const& entry : fs::recursive_directory_iterator(destination_)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "assets", "max.bin", "shared.txt"}));

  // These calls move destination_ to new folders, so they come after the checks on the first one.
  EXPECT_EQ(extract({{"SKILL.md", '0', 0644, manifest("other")}}).error(), "公开目录中的 Skill 名称与下载包不一致");
  EXPECT_EQ(extract({{"README.md", '0', 0644, "x"}}).error(), "所选文件夹中没有 SKILL.md");
}

TEST_F(SkillPackageReader, NeverWritesThroughALinkInTheDestination) {
  auto const outside = temp_.write("outside.txt", "keep");
  fs::create_directories(temp_.path() / "outside-dir");
  auto const package = temp_.write("p.tar", tar_stream({{"SKILL.md", '0', 0644, manifest("demo")},
                                                        {"sub/x", '0', 0644, "overwrite"}}));
  auto const through_file = temp_.path() / "d1";
  fs::create_directories(through_file);
  // The link waits where the manifest will be unpacked; following it would replace "keep".
  fs::create_symlink(outside, through_file / "SKILL.md");
  auto const file_result = extract_public_skill_package(package, through_file, "demo");
  ASSERT_FALSE(file_result);
  EXPECT_TRUE(file_result.error().starts_with("解压 Skill 失败：")) << file_result.error();
  EXPECT_EQ(read_file_text(outside).value(), "keep");

  auto const through_folder = temp_.path() / "d2";
  fs::create_directories(through_folder);
  // Here the file's own name is free, but the folder above it is a link leading outside.
  fs::create_directory_symlink(temp_.path() / "outside-dir", through_folder / "sub");
  EXPECT_TRUE(extract_public_skill_package(package, through_folder, "demo").error().starts_with("解压 Skill 失败："));
  EXPECT_FALSE(fs::exists(temp_.path() / "outside-dir/x"));
}

TEST_F(SkillPackageReader, BoundsTheFileCount) {
  std::vector<TarEntry> entries;
  entries.push_back({"SKILL.md", '0', 0644, manifest("demo")});
  // Counting starts at 1 because SKILL.md is already in the list, which makes the total exactly
  // kMaxPublicSkillFiles.
  for (std::uint64_t i = 1; i < kMaxPublicSkillFiles; ++i) entries.push_back({fmt::format("f/{}", i), '0', 0644, ""});
  // 20,000 files unpack; the skill then fails the folder check of 1000 entries.
  EXPECT_EQ(extract(entries).error(), "Skill 文件不能超过 1000 个");
  entries.push_back({"one-more", '0', 0644, ""});
  // One file more changes the message: the package's own limit now stops it ahead of the folder
  // check.
  EXPECT_EQ(extract(entries).error(), "Skill 下载包超过允许的文件数量或解压大小");
}

TEST_F(SkillPackageReader, DamagedOrMissingPackages) {
  fs::create_directories(temp_.path() / "d");
  EXPECT_TRUE(extract_public_skill_package(temp_.path() / "none.tar.gz", temp_.path() / "d", "demo")
                  .error()
                  .starts_with("无法读取 Skill 下载包："));
  // The header takes 512 bytes and the manifest 34, so a cut at 600 leaves the content whole but
  // breaks off inside its padding.
  auto const truncated = temp_.write("cut.tar", tar_stream({{"SKILL.md", '0', 0644, manifest("demo")}}).substr(0, 600));
  auto const result = extract_public_skill_package(truncated, temp_.path() / "d", "demo");
  EXPECT_TRUE(result.error().starts_with("Skill 下载包损坏：")) << result.error();
}

TEST_F(SkillPackageReader, ReadsTheWritersOwnOutput) {
  temp_.write("src/SKILL.md", manifest("demo"));
  // The folder name alone exceeds the 100-byte name field, so the reader must understand the
  // writer's long-name entry.
  temp_.write("src/" + std::string(120, 'l') + "/deep.txt", "deep");
  temp_.write("src/scripts/run.py", "print(1)");
  fs::permissions(temp_.path() / "src/scripts/run.py", static_cast<fs::perms>(0755));
  auto const prepared = prepare_skill_package((temp_.path() / "src").string());
  ASSERT_TRUE(prepared) << prepared.error();
  auto const package = temp_.write("out.tar.gz", bytes_text(prepared->archive));
  fs::create_directories(temp_.path() / "back");
  auto const result = extract_public_skill_package(package, temp_.path() / "back", "demo");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file_text(temp_.path() / "back/scripts/run.py").value(), "print(1)");
  // 0755 comes back as 0744, since the execute bits of group and others are dropped on the way.
  EXPECT_EQ(fs::status(temp_.path() / "back/scripts/run.py").permissions(), static_cast<fs::perms>(0744));
  EXPECT_EQ(fs::status(temp_.path() / "back/SKILL.md").permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(read_file_text(temp_.path() / "back" / std::string(120, 'l') / "deep.txt").value(), "deep");
}

}  // namespace
}  // namespace orv
