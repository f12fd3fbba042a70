/*
 * Tests the images kept for task recovery: data URLs are checked, written as files into a recovery
 * folder and answered with short references, which a later load turns back into data URLs.
 * Checking needs no folder; caching, loading, deleting and pruning work on the one below the app's
 * data folder. The tests also refuse a rename, swap file contents and set file times, to show that
 * a failed call takes back its own files and that files a week old are removed.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "images/recovery_images.h"
#include "support/base64.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The signature alone passes as a picture here, since the leading bytes are what is held against
// the declared format.
std::string const kRecoveryPng("\x89PNG\r\n\x1a\n", 8);
std::string const kRecoveryJpeg("\xFF\xD8\xFF\xE0", 4);

std::string png_of_size(std::size_t size) {
  std::string bytes = kRecoveryPng;
  // The signature stays in front and the rest is filler. A size below 8 would cut into the
  // signature.
  bytes.resize(size, 'x');
  return bytes;
}
std::string url(std::string_view header, std::string const& bytes) { return std::string(header) + "," + base64_encode(bytes); }
std::string png_url(std::string const& bytes = kRecoveryPng) { return url("data:image/png;base64", bytes); }
std::string reference(std::string const& name) { return "orvendale-recovery-image:" + name; }

TEST(RecoveryReference, OnlyShortPlainNames) {
  EXPECT_EQ(parse_recovery_reference(reference("a.png")), "a.png");
  EXPECT_EQ(parse_recovery_reference(reference(std::string(79, 'a'))), std::string(79, 'a'));
  // 79 characters pass and 80 do not. A slash is refused, so a reference cannot name something in
  // a subfolder, and the prefix must match in case.
  for (auto const& text : {reference(std::string(80, 'a')), reference(""), reference("a_b.png"), reference("a/b.png"), reference("a b"), reference("é.png"),
                           std::string("Orvendale-recovery-image:a.png")}) {
    EXPECT_EQ(parse_recovery_reference(text), std::nullopt) << text;
  }
  // The extension is judged apart from the reference: a name without a dot parses as a reference
  // but has no image type.
  EXPECT_EQ(recovery_image_type("x.jpg")->media_type, "image/jpeg");
  for (auto const* name : {"x.jpeg", "x.PNG", ".png", "png"}) EXPECT_EQ(recovery_image_type(name), std::nullopt) << name;
}

TEST(RecoveryCache, Checks) {
  // An image of exactly the maximum is accepted. Two of them make 20,971,520 bytes and still pass
  // the total, while a third image of just 8 bytes does not.
  std::string const big = png_of_size(kRecoveryMaxImageBytes);
  // 8 bytes encode to 12 characters, the last one a padding sign, so dropping the final character
  // gives the case without padding.
  std::string const png64 = base64_encode(kRecoveryPng);
  struct Case {
    std::string name;
    std::vector<std::string> images;
    std::string expected;  // the failure text, or "" when accepted
  } const cases[] = {
      {"nine", std::vector<std::string>(9, png_url()), ""},
      {"ten", std::vector<std::string>(10, "garbage"), "单次最多保存 9 张任务图片"},
      {"jpg header", {url("data:image/jpg;base64", kRecoveryJpeg)}, ""},
      {"other case", {url("data:image/JPEG;base64", kRecoveryJpeg)}, "任务恢复仅支持 PNG、JPEG 和 WebP 图片"},
      {"parameter", {url("data:image/png;charset=x;base64", kRecoveryPng)}, "任务恢复仅支持 PNG、JPEG 和 WebP 图片"},
      {"missing padding", {"data:image/png;base64," + png64.substr(0, png64.size() - 1)}, "任务图片 Base64 内容无效"},
      {"line break", {"data:image/png;base64," + png64.substr(0, 4) + "\n" + png64.substr(4)}, "任务图片 Base64 内容无效"},
      {"png header, jpeg bytes", {url("data:image/png;base64", kRecoveryJpeg)}, "任务图片内容与声明格式不一致"},
      {"empty payload", {"data:image/png;base64,"}, "单张任务图片为空或超过 10 MB"},
      {"no comma", {"data:image/png;base64"}, "任务图片不是有效的数据地址"},
      {"not a data url", {"hello"}, "任务图片恢复引用无效，请重新选择图片"},
      {"80-character name", {reference(std::string(80, 'a'))}, "任务图片恢复引用无效，请重新选择图片"},
      {"underscore name", {reference("a_b.png")}, "任务图片恢复引用无效，请重新选择图片"},
      {"reference of a missing file", {reference("gone.png")}, ""},
      {"10 MiB", {png_url(big)}, ""},
      // 10 MiB + 1 bytes encode to 13,981,016 characters: within the payload limit, refused by decoded size.
      {"10 MiB + 1", {png_url(png_of_size(kRecoveryMaxImageBytes + 1))}, "单张任务图片为空或超过 10 MB"},
      {"payload too long", {"data:image/png;base64," + std::string(kRecoveryMaxPayloadChars + 1, '!')},
       "单张任务图片超过 10 MB，无法写入恢复记录"},
      {"20 MiB in two", {png_url(big), png_url(big)}, ""},
      {"20 MiB + 1", {png_url(big), png_url(big), png_url(png_of_size(8))}, "单次任务图片总大小超过 20 MB"},
  };
  for (auto const& c : cases) {
    // The texts show the order of the checks: ten items are refused by count before their content
    // matters, and an overlong payload of exclamation marks by length before decoding. A reference
    // to a missing file passes, as this step does not require the file.
    auto checked = check_recovery_images(c.images);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.expected) << c.name;
  }
}

class RecoveryFolder : public ::testing::Test {
 protected:
  RecoveryFolder() : app_(HeadlessApp::Paths{.app_data_dir = dir_.path(), .app_log_dir = dir_.path() / "logs", .resource_dir = dir_.path()}) {}
  fs::path folder() const { return dir_.path() / "recovery-images"; }
  // Counts whatever lies in the folder, temporary files and subfolders included.
  std::size_t file_count() const {
    std::size_t count = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(folder())) ++count;
    return count;
  }

  // dir_ must stay ahead of app_: members are built in this order, and the app takes its paths
  // from dir_.
  testing::TempDir dir_;
  HeadlessApp app_;
};

TEST_F(RecoveryFolder, CacheLoadAndDelete) {
  EXPECT_EQ(load_recovery_images(app_, {}), Result<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(cache_recovery_images(app_, {}), Result<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_TRUE(fs::is_directory(folder()));

  std::string const jpeg_url = url("data:image/jpg;base64", kRecoveryJpeg);
  // The reference is answered as it came although no kept.png exists, and the answers keep the
  // order of the input.
  auto cached = cache_recovery_images(app_, {png_url(), reference("kept.png"), jpeg_url});
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 3u);
  EXPECT_EQ((*cached)[1], reference("kept.png"));
  EXPECT_TRUE((*cached)[2].ends_with(".jpg"));
  // A generated name has 40 characters with its extension, well within the 79 a reference allows.
  EXPECT_EQ((*cached)[0].size(), reference("").size() + 40);

  // Input order; data URLs pass through; "jpg" comes back as image/jpeg.
  auto loaded = load_recovery_images(app_, {(*cached)[2], "data:x", (*cached)[0]});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (std::vector<std::string>{url("data:image/jpeg;base64", kRecoveryJpeg), "data:x", png_url()}));

  EXPECT_EQ(load_recovery_images(app_, std::vector<std::string>(10, "x")).error(), "单次最多恢复 9 张任务图片");
  EXPECT_EQ(load_recovery_images(app_, {reference("0b6f3e1c.jpeg")}).error(), "任务图片恢复引用的扩展名无效");
  EXPECT_EQ(load_recovery_images(app_, {reference("gone.png")}).error(), "任务图片恢复文件不存在，请重新选择图片");
  ASSERT_TRUE(write_file(folder() / (*cached)[2].substr(reference("").size()), kRecoveryPng));  // overwritten with another format
  // The extension sets the expected format, so PNG bytes under a .jpg name count as damage.
  EXPECT_EQ(load_recovery_images(app_, {(*cached)[2]}).error(), "任务图片恢复文件已损坏，请重新选择图片");
  // The link points to a good image and is still refused, so the entry itself is judged and not
  // its target.
  fs::create_symlink(folder() / (*cached)[0].substr(reference("").size()), folder() / "link.png");
  EXPECT_EQ(load_recovery_images(app_, {reference("link.png")}).error(), "任务图片恢复文件类型或大小无效");
  // A plain blocking open of a FIFO without a writer would hang, so this case also shows that load
  // returns at all.
  ASSERT_EQ(::mkfifo((folder() / "fifo.png").c_str(), 0600), 0);
  EXPECT_EQ(load_recovery_images(app_, {reference("fifo.png")}).error(), "任务图片恢复文件类型或大小无效");

  // Missing files, bad references and plain text are passed over without failing the call. For
  // link.png it is the link itself that goes.
  ASSERT_TRUE(delete_recovery_images(app_, {(*cached)[0], reference("gone.png"), reference("a_b.png"), "text", reference("link.png")}));
  EXPECT_FALSE(fs::exists(folder() / (*cached)[0].substr(reference("").size())));
  EXPECT_FALSE(fs::is_symlink(folder() / "link.png"));

  HeadlessApp no_data(HeadlessApp::Paths{.app_data_dir = {}, .app_log_dir = dir_.path(), .resource_dir = dir_.path()});
  // Even an empty list fails without a data folder, so locating the folder is not skipped when
  // there is nothing to load.
  EXPECT_TRUE(load_recovery_images(no_data, {}).error().starts_with("无法定位任务图片恢复目录："));
}

// Fails the rename of the third commit.
class ThirdRenameFails final : public FileOperations {
 public:
  ThirdRenameFails() { set_file_operations_for_testing(this); }
  ~ThirdRenameFails() override { set_file_operations_for_testing(nullptr); }
  Status rename(fs::path const& from, fs::path const& to) override {
    // The first two renames go through and the third is refused; the counter then moves on, so
    // later ones would pass again.
    if (++renames == 3) return fail("refused");
    return FileOperations::rename(from, to);
  }
  int renames = 0;
};

TEST_F(RecoveryFolder, FailedCommitRemovesTheCallsEarlierFiles) {
  fs::create_directories(folder());
  ASSERT_TRUE(write_file(folder() / "older.png", kRecoveryPng));
  // Installed after older.png is written, so that write cannot use up one of the counted renames.
  ThirdRenameFails failing;
  EXPECT_EQ(cache_recovery_images(app_, std::vector<std::string>(5, png_url())).error(), "无法提交任务图片恢复文件：refused");
  // Two files were already in place when the third rename failed, and both are taken back.
  // Temporary files would be counted too, so none of those stay either.
  EXPECT_EQ(file_count(), 1u);  // only the file of an earlier call
}

void set_age(fs::path const& path, std::chrono::system_clock::time_point now, seconds age) {
  auto const when = std::chrono::duration_cast<seconds>((now - age).time_since_epoch()).count();
  timespec const times[2] = {{when, 0}, {when, 0}};
  // NOFOLLOW sets the time of a link itself; without it, ageing old-link.png would age young.png,
  // its target, instead.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(RecoveryFolder, PruneByAgeKeepsFoldersAndRenewsPassedThroughReferences) {
  fs::create_directories(folder() / "sub");
  // set_age drops fractions of a second, so now is rounded down as well; otherwise ages one second
  // apart would not be exact.
  auto const now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  for (auto const* name : {"young.png", "old.png", ".x.tmp", "sub/inner.png"}) ASSERT_TRUE(write_file(folder() / name, kRecoveryPng));
  fs::create_symlink(folder() / "young.png", folder() / "old-link.png");
  set_age(folder() / "young.png", now, seconds(604'799));
  // A week is 7 x 86,400 = 604,800 seconds: a file of exactly that age goes, while young.png, one
  // second younger, stays.
  set_age(folder() / "old.png", now, seconds(604'800));
  set_age(folder() / ".x.tmp", now, seconds(900'000));
  // Set after inner.png was written, because adding a file renews the folder's own time. Despite
  // its age the folder stays, with its content.
  set_age(folder() / "sub", now, seconds(900'000));
  set_age(folder() / "old-link.png", now, seconds(900'000));
  prune_recovery_images(folder(), now);
  EXPECT_TRUE(fs::exists(folder() / "young.png"));
  EXPECT_FALSE(fs::exists(folder() / "old.png"));
  EXPECT_FALSE(fs::exists(folder() / ".x.tmp"));
  EXPECT_FALSE(fs::is_symlink(folder() / "old-link.png"));
  EXPECT_TRUE(fs::exists(folder() / "sub" / "inner.png"));

  // A week-old file whose reference a cache call answers again survives that call.
  set_age(folder() / "young.png", std::chrono::system_clock::now(), seconds(700'000));
  // The call takes no time argument, so the age above is set against the real clock. At 700,000
  // seconds the file is past the week and would be pruned if the call did not spare the references
  // it is given.
  EXPECT_EQ(cache_recovery_images(app_, {reference("young.png")}), Result<std::vector<std::string>>(std::vector<std::string>{reference("young.png")}));
  EXPECT_TRUE(fs::exists(folder() / "young.png"));
}

}  // namespace
}  // namespace orv
