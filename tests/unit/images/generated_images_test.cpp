/*
 * Exercises the life of generated images on disk: whether a file name belongs to a thread, listing
 * and deleting a thread's images, and loading one as a data URL for preview. The fixture writes
 * files under the names that generated_image_file_name gives, with fixed times, so the tests
 * control both ownership and age. The last test goes through the application's data folder instead
 * and ends with a session deletion that removes the image.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "images/generated_images.h"
#include "images/image_data_url.h"
#include "images/image_files.h"
#include "sessions/session_commands.h"
#include "support/base64.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/hex.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The length is passed because the literal holds NUL bytes: 8 signature bytes, 4 length bytes and
// `IHDR` make 16. Without it the string would end after the signature.
std::string const kGeneratedPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
std::string const kGeneratedJpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

// Sets the last-write time of `path` (not following links) to `seconds` past the epoch.
void set_mtime(fs::path const& path, long seconds) {
  // Both the access and the write time are set. A failed ASSERT leaves this helper alone, not the
  // test that called it.
  timespec const times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Drops the folders and keeps the order, so a listing can be compared with bare file names.
std::vector<std::string> names(std::vector<std::string> const& paths) {
  std::vector<std::string> out;
  for (auto const& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

// Ownership is read from the name, so `/images` need not exist. A matching name is a slug, a dash,
// 16 lower-case hex digits and `.png`; the cases break one part at a time.
TEST(GeneratedImageNames, BelongsToThread) {
  fs::path const folder = "/images";
  std::string const own = generated_image_file_name("A", "call-1");
  // `call-1-` takes the first 7 characters, and the 16 hex digits of the hash follow.
  std::string const hash = own.substr(7, 16);
  std::string upper = hash;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // The second form: the hash over the raw source "host:abc", the slug of it "hostabc".
  std::string const host_hash = hex_lower(sha256(std::string("A\0host:abc", 10))).substr(0, 16);

  struct Case {
    std::string name;
    std::string thread;
    bool belongs;
  } const cases[] = {
      {own, "A", true},
      {own, "B", false},
      {"call-1-" + upper + ".png", "A", false},
      {"call-1-" + hash.substr(0, 15) + ".png", "A", false},
      {"call-1-" + hash + "0.png", "A", false},
      {"call-1-" + hash + ".PNG", "A", false},
      {"call-1" + hash + ".png", "A", false},
      {"hostabc-" + host_hash + ".png", "A", true},
      {"hostabc-" + host_hash + ".png", "B", false},
      {".image-0b6f3e1c-46d4-4e0e-9f55-0f3f6a0c2b11.tmp", "A", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(generated_image_belongs_to_thread(folder, folder / c.name, c.thread), c.belongs) << c.name << " " << c.thread;
  }
}

class GeneratedImageFolder : public ::testing::Test {
 protected:
  // The default time of 1000 keeps tests that are not about age independent of the clock.
  fs::path image(std::string const& thread, std::string const& call, std::string const& content, long mtime = 1000) {
    fs::path const path = dir_.write(generated_image_file_name(thread, call), content);
    // Set after the write, which would otherwise stamp the file with the current time.
    set_mtime(path, mtime);
    return path;
  }
  fs::path folder() const { return dir_.path(); }

  testing::TempDir dir_;
};

// Sixty images of thread A compete for fifty places, while thread B's single image, older than all
// of them, must still be listed for B.
TEST_F(GeneratedImageFolder, ListsTheFiftyNewestOldestFirst) {
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    // Written newest first, so the listing order is not the answer's order.
    long const mtime = 100000 - i * 10;
    image("A", "c" + std::to_string(i), kGeneratedPng, mtime);
    // The times fall from 100000 for c0 to 99410 for c59, so c0 to c49 are the fifty newest.
    // Inserting at the front turns them round: c49 (99510) comes first and c0 last.
    if (i < 50) expected.insert(expected.begin(), generated_image_file_name("A", "c" + std::to_string(i)));
  }
  image("B", "other", kGeneratedPng);
  auto const listed = list_generated_images_job(folder(), "A");
  EXPECT_EQ(names(listed), expected);
  // The answer holds full paths; the name comparison above would not notice a missing folder.
  EXPECT_EQ(listed.front(), (folder() / expected.front()).string());
  EXPECT_EQ(names(list_generated_images_job(folder(), "B")), std::vector<std::string>{generated_image_file_name("B", "other")});
  EXPECT_TRUE(list_generated_images_job(folder(), "C").empty());
}

TEST_F(GeneratedImageFolder, OnlyRegularPngFilesAreListedButDeletionTakesEveryMatch) {
  fs::path const good = image("A", "good", kGeneratedPng);
  image("A", "empty", "");
  // One byte short of the 8-byte PNG signature.
  image("A", "seven", kGeneratedPng.substr(0, 7));
  image("A", "jpeg", kGeneratedJpeg);
  fs::path const big = image("A", "big", kGeneratedPng);
  // One byte over the limit with the signature intact, so size alone keeps it out of the list.
  fs::resize_file(big, kImageMaxBytes + 1);  // sparse
  // A valid PNG, so following the link made next would put a second image in the list.
  fs::path const other = dir_.write("elsewhere/real.png", kGeneratedPng);
  fs::create_symlink(other, folder() / generated_image_file_name("A", "link"));
  fs::create_directory(folder() / generated_image_file_name("A", "folder"));
  image("B", "kept", kGeneratedPng);

  EXPECT_EQ(list_generated_images_job(folder(), "A"), std::vector<std::string>{good.string()});
  // The five are good, empty, seven, jpeg and big. The link and the folder carry matching names
  // too but are not regular files, so they stay.
  EXPECT_EQ(delete_thread_generated_images_job(folder(), "A"), Result<std::size_t>(5));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_symlink(folder() / generated_image_file_name("A", "link")));
  EXPECT_TRUE(fs::is_directory(folder() / generated_image_file_name("A", "folder")));
  EXPECT_EQ(list_generated_images_job(folder(), "B").size(), 1u);
}

// With six matching files and a cap of 4, listing returns four and deletion removes four. The last
// listing runs with the default cap and finds the remaining two.
TEST_F(GeneratedImageFolder, WalksExamineAtMostTheCapOfEntries) {
  for (int i = 0; i < 6; ++i) image("A", "c" + std::to_string(i), kGeneratedPng);
  EXPECT_EQ(list_generated_images_job(folder(), "A", 4).size(), 4u);
  EXPECT_EQ(delete_thread_generated_images_job(folder(), "A", 4), Result<std::size_t>(4));
  EXPECT_EQ(list_generated_images_job(folder(), "A").size(), 2u);
}

// An absent folder counts as an empty one: deletion succeeds with 0 rather than failing.
TEST(GeneratedImageFolderMissing, ListsNothingAndRemovesNothing) {
  testing::TempDir dir;
  EXPECT_TRUE(list_generated_images_job(dir.path() / "absent", "A").empty());
  EXPECT_EQ(delete_thread_generated_images_job(dir.path() / "absent", "A"), Result<std::size_t>(0));
}

// Replaces the process's file operations while it lives and makes removals fail; the other
// operations are inherited. Its destructor puts back the default, not whatever was set before, so
// two of these must not be nested.
class RefusingRemovals final : public FileOperations {
 public:
  RefusingRemovals() { set_file_operations_for_testing(this); }
  ~RefusingRemovals() override { set_file_operations_for_testing(nullptr); }
  Status remove_file(fs::path const&) override { return fail("refused"); }
};

TEST_F(GeneratedImageFolder, FailedRemovalStopsTheDeletion) {
  image("A", "one", kGeneratedPng);
  RefusingRemovals refuse;
  EXPECT_EQ(delete_thread_generated_images_job(folder(), "A").error(), "无法删除任务生成图片");
}

// The failures fall into three groups: nothing at the path, something there that may not be
// previewed, and a permitted file whose content is not a PNG.
TEST_F(GeneratedImageFolder, PreviewChecks) {
  // A subfolder, so that `outside.png` can exist next to the images folder and be refused for its
  // place, not for being absent.
  fs::path const images = folder() / "generated-images";
  fs::create_directory(images);
  fs::path const good = images / "a-0123456789abcdef.png";
  ASSERT_TRUE(write_file(good, kGeneratedPng));
  ASSERT_TRUE(write_file(images / "caps.PNG", kGeneratedPng));
  ASSERT_TRUE(write_file(images / "empty.png", ""));
  ASSERT_TRUE(write_file(images / "jpeg.png", kGeneratedJpeg));
  ASSERT_TRUE(write_file(folder() / "outside.png", kGeneratedPng));
  // Its target is a valid image inside the folder, so the refusal below is due to the link itself.
  fs::create_symlink(good, images / "link.png");

  // `expected` is the data URL on success and the error text on failure. The path with `..` leads
  // back into the folder and is accepted, so the place it resolves to counts, not its spelling.
  struct Case {
    fs::path path;
    std::string expected;
  } const cases[] = {
      {good, "data:image/png;base64," + base64_encode(kGeneratedPng)},
      {images / ".." / "generated-images" / good.filename(), "data:image/png;base64," + base64_encode(kGeneratedPng)},
      {folder() / "outside.png", "图片预览文件不可用"},
      {images / "link.png", "图片预览文件不可用"},
      {images / "caps.PNG", "图片预览文件不可用"},
      {images, "图片预览文件不可用"},
      {"", "图片预览文件不存在或已被清理"},
      {images / "absent.png", "图片预览文件不存在或已被清理"},
      {images / "empty.png", "图片预览文件已损坏"},
      {images / "jpeg.png", "图片预览文件已损坏"},
  };
  for (auto const& c : cases) {
    auto loaded = load_generated_image_preview(images, c.path);
    EXPECT_EQ(loaded ? *loaded : loaded.error(), c.expected) << c.path;
  }
  // The image itself exists here; the missing images folder is enough to fail.
  EXPECT_EQ(load_generated_image_preview(folder() / "absent", good).error(), "图片预览文件不存在或已被清理");
}

TEST(GeneratedImageCommands, ThroughTheApplicationDataFolder) {
  testing::TempDir dir;
  HeadlessApp app(HeadlessApp::Paths{.app_data_dir = dir.path(), .app_log_dir = dir.path() / "logs", .resource_dir = dir.path()});
  EXPECT_EQ(list_generated_images(app, " \t").error(), "图片任务标识无效");
  // Nothing has created the images folder yet, and the answer is an empty list, not an error.
  EXPECT_EQ(list_generated_images(app, "t1"), Result<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(generated_images_dir(app), std::optional<fs::path>(dir.path() / "generated-images"));

  fs::path const saved = dir.path() / "generated-images" / generated_image_file_name("t1", "call");
  ASSERT_TRUE(save_generated_image(saved, {reinterpret_cast<std::uint8_t const*>(kGeneratedPng.data()), kGeneratedPng.size()}));
  auto listed = list_generated_images(app, " t1 ");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{saved.string()});
  // Blanks around the path are trimmed, as they are around the thread id above.
  EXPECT_EQ(load_generated_image(app, " " + listed->front() + " "), Result<std::string>("data:image/png;base64," + base64_encode(kGeneratedPng)));

  // The session deletion removes the thread's images through the managed hook.
  manage_thread_image_cleanup(app);
  // No session `t1` was created in this test, yet the deletion answers true and the image goes
  // with it.
  EXPECT_EQ(pi_session_delete(app, "t1"), Result<Json>(Json(true)));
  EXPECT_FALSE(fs::exists(saved));

  // An empty data folder leaves no images folder to derive, and the two commands report that with
  // different texts.
  HeadlessApp no_data(HeadlessApp::Paths{.app_data_dir = {}, .app_log_dir = dir.path(), .resource_dir = dir.path()});
  EXPECT_EQ(generated_images_dir(no_data), std::nullopt);
  EXPECT_EQ(list_generated_images(no_data, "t1").error(), "无法读取应用数据目录");
  EXPECT_EQ(load_generated_image(no_data, "x").error(), "图片预览目录不可用");
}

}  // namespace
}  // namespace orv
