/*
 * Covers how generated images are named and how image bytes reach the disk. Names combine a slug
 * with a hash, and the pinned values hold that scheme in place. The save tests check that a target
 * is replaced whole or left as it was, with no staged file remaining, by looking for atomic-write
 * temporaries beside it. Saving a copy adds checks of the destination and the data URL in front of
 * the write.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/image_files.h"
#include "support/base64.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

std::string const kPngFile("\x89PNG\r\n\x1a\nrest", 12);

// The span does not own its bytes. A temporary made from a literal lives until the end of the full
// expression, which covers the save call it is passed to.
std::span<std::uint8_t const> bytes_of(std::string const& text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

// A file that cannot be read yields a marker text, so the comparison fails with a readable
// message.
std::string read(fs::path const& path) { return read_file_text(path).value_or("<unreadable>"); }

// Looks at the given folder alone, not below it, so callers pass the target's parent.
std::vector<std::string> staged_files(fs::path const& folder) {
  std::vector<std::string> found;
  for (auto const& entry : fs::directory_iterator(folder)) {
    auto const name = entry.path().filename().string();
    if (is_atomic_write_temporary(name)) found.push_back(name);
  }
  return found;
}

// Characters other than ASCII letters, digits and dashes are dropped, the rest is cut to 40, and
// `image` stands in when nothing remains.
TEST(ImageFileName, Slug) {
  EXPECT_EQ(image_name_slug(std::string(50, 'a')), std::string(40, 'a'));
  EXPECT_EQ(image_name_slug("调用编号"), "image");
  EXPECT_EQ(image_name_slug(""), "image");
  EXPECT_EQ(image_name_slug("call_1 / Ab-9é!"), "call1Ab-9");
}

// Saved files are found again by recomputing their names, so a change to this scheme would lose
// sight of existing images. The hash part is the first 16 hex digits.
TEST(ImageFileName, PinnedNames) {
  // printf 'thread\0slug' | sha256sum -> 9b995fdaf9d3d26e...
  EXPECT_EQ(generated_image_file_name("thread", "slug"), "slug-9b995fdaf9d3d26e.png");
  // printf 't1\0call-1' | sha256sum -> 8ad266c96d6f04e3...; printf 't2\0call-1' | sha256sum -> b567aef161b51371...
  EXPECT_EQ(generated_image_file_name("t1", "call-1"), "call-1-8ad266c96d6f04e3.png");
  // The same slug under another thread gives another name, so threads cannot overwrite each
  // other's images.
  EXPECT_EQ(generated_image_file_name("t2", "call-1"), "call-1-b567aef161b51371.png");
  // printf '\0image' | sha256sum -> 4ecf51b08043b82f...: the hash covers the slug, not the source text.
  EXPECT_EQ(generated_image_file_name("", "调用"), "image-4ecf51b08043b82f.png");
}

TEST(SaveGeneratedImage, CreatesParentsAndReplacesAnExistingFile) {
  testing::TempDir dir;
  fs::path const target = dir.path() / "a" / "b" / "c.png";
  ASSERT_TRUE(save_generated_image(target, bytes_of(kPngFile)));
  EXPECT_EQ(read(target), kPngFile);
  ASSERT_TRUE(save_generated_image(target, bytes_of("new")));
  EXPECT_EQ(read(target), "new");
  EXPECT_TRUE(staged_files(target.parent_path()).empty());
}

TEST(SaveGeneratedImage, PathWithoutParentIsRefused) {
  // std::filesystem gives `/` as the parent of `/`, so a test for an empty parent would not be
  // enough to refuse it.
  EXPECT_EQ(save_generated_image("/", bytes_of(kPngFile)).error(), "图片保存路径无效");
  EXPECT_EQ(save_generated_image("", bytes_of(kPngFile)).error(), "图片保存路径无效");
}

TEST(SaveGeneratedImage, FolderInTheWayKeepsItAndLeavesNoStagedFile) {
  testing::TempDir dir;
  // Writing a file inside makes `target.png` a non-empty folder, which a file cannot replace.
  dir.write("target.png/inside", "kept");
  EXPECT_EQ(save_generated_image(dir.path() / "target.png", bytes_of(kPngFile)).error(), "无法保存生成的图片");
  EXPECT_EQ(read(dir.path() / "target.png" / "inside"), "kept");
  EXPECT_TRUE(staged_files(dir.path()).empty());
}

// Makes renames fail while it lives; staging still works, so the failure comes at the step that
// would replace the target.
class FailingRenames final : public FileOperations {
 public:
  FailingRenames() { set_file_operations_for_testing(this); }
  ~FailingRenames() override { set_file_operations_for_testing(nullptr); }
  Status rename(fs::path const&, fs::path const&) override { return fail("refused"); }
};

TEST(SaveGeneratedImage, FailedRenameKeepsTheOldTarget) {
  testing::TempDir dir;
  // Written before the renames are made to fail, so the old content is in place whatever the write
  // uses.
  fs::path const target = dir.write("old.png", "old");
  FailingRenames refuse;
  EXPECT_EQ(save_generated_image(target, bytes_of(kPngFile)).error(), "无法保存生成的图片");
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(staged_files(dir.path()).empty());
}

TEST(SaveImageCopy, Messages) {
  testing::TempDir dir;
  std::string const url = "data:image/png;base64," + base64_encode(kPngFile);
  // A blank destination is refused before the data URL is looked at.
  EXPECT_EQ(save_image_copy("garbage", " \t ").error(), "未选择保存位置");
  EXPECT_EQ(save_image_copy("garbage", (dir.path() / "x.png").string()).error(), "图片数据无效");
  EXPECT_EQ(save_image_copy(url, "/").error(), "无法保存图片，请检查目标位置权限");
  // A regular file where a folder is needed, so the path below it cannot be created.
  dir.write("file", "");
  EXPECT_EQ(save_image_copy(url, (dir.path() / "file" / "x.png").string()).error(), "无法保存图片，请检查目标位置权限");

  // Trimmed; written as decoded whatever the extension says.
  ASSERT_TRUE(save_image_copy(url, "  " + (dir.path() / "copy.jpg").string() + "\n"));
  EXPECT_EQ(read(dir.path() / "copy.jpg"), kPngFile);
}

}  // namespace
}  // namespace orv
