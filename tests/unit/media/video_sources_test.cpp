/*
 * Tests the registry that maps tokens to video files: which files it accepts, what it records
 * about them, and how range reads behave when a file later changes. Registration yields a token,
 * and lookup, reads and release all go through that token and a shared VideoSourceState. Each test
 * makes its own state and temporary folder. Failures are compared by their exact message, so
 * rewording one in the registry breaks these tests.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/video_sources.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The first bytes of each container: an ISO BMFF "ftyp" box (brand at 8) and the EBML magic of WebM.
std::string const kMp4Head("\0\0\0\x18" "ftypisom\0\0\0\0", 16);
// The length 16 is explicit because the text contains NUL bytes, which would otherwise end it at
// once.
std::string const kQuickTimeHead("\0\0\0\x14" "ftypqt  \0\0\0\0", 16);
std::string const kWebmHead("\x1a\x45\xdf\xa3\x9f\x42\x86\x81", 8);

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return bytes;
}

// `expected` also selects the branch in the loop: a value starting with `video/` means success,
// and other text is the error message.
struct RegistrationCase {
  char const* label;
  char const* name;
  std::string content;
  std::uint64_t sparse_size;  // grown to this size when not 0
  char const* expected;       // a MIME type on success, else the failure text
};

TEST(VideoSourceRegistry, RegistrationChecks) {
  testing::TempDir dir;
  // The MIME type follows the extension, in either case, and not the brand: an MP4 brand in a .mov
  // gives video/quicktime. The limit of 2147483648 bytes is itself allowed. The short contents
  // each stop one byte early: 3 of the 4 WebM signature bytes, and 11 of the 12 bytes that
  // complete an MP4 brand.
  std::vector<RegistrationCase> const cases = {
      {"mp4", "a.mp4", kMp4Head + "rest", 0, "video/mp4"},
      {"upper-case MOV", "b.MOV", kQuickTimeHead, 0, "video/quicktime"},
      {"mov holding an mp4 brand", "c.mov", kMp4Head, 0, "video/quicktime"},
      {"mixed-case webm", "d.WebM", kWebmHead, 0, "video/webm"},
      {"exactly 2 GiB", "big.mp4", kMp4Head, 2'147'483'648ULL, "video/mp4"},
      {"2 GiB and one byte", "bigger.mp4", kMp4Head, 2'147'483'649ULL, "视频不能为空且不能超过 2GB"},
      {"empty", "e.mp4", "", 0, "视频不能为空且不能超过 2GB"},
      {"3-byte webm", "f.webm", kWebmHead.substr(0, 3), 0, "视频内容与文件格式不一致"},
      {"11-byte mp4", "g.mp4", kMp4Head.substr(0, 11), 0, "视频内容与文件格式不一致"},
      {"webm content in an mp4", "h.mp4", kWebmHead + kWebmHead, 0, "视频内容与文件格式不一致"},
      {"other extension", "i.mkv", kWebmHead, 0, "仅支持 MP4、MOV 和 WebM 视频"},
      {"no extension", "mp4", kMp4Head, 0, "仅支持 MP4、MOV 和 WebM 视频"},
      {"dot file", ".mp4", kMp4Head, 0, "仅支持 MP4、MOV 和 WebM 视频"},
      {"trailing dot", "j.", kMp4Head, 0, "仅支持 MP4、MOV 和 WebM 视频"},
      {"name not UTF-8", "k\xff.mp4", kMp4Head, 0, "视频文件名无效"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    // A new state for each row lets the failure branch require an empty registry.
    VideoSourceState state;
    fs::path const file = dir.write(c.name, c.content);
    // Growing the file this way writes no data, so the 2 GiB rows stay cheap where the file system
    // supports sparse files.
    if (c.sparse_size != 0) fs::resize_file(file, c.sparse_size);
    auto info = register_video_file(file, state);
    std::string const expected = c.expected;
    if (expected.starts_with("video/")) {
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(info->mime_type, expected);
      EXPECT_EQ(info->name, c.name);
      EXPECT_EQ(info->size, c.sparse_size != 0 ? c.sparse_size : c.content.size());
      auto entry = lookup_video_source(info->token, state);
      ASSERT_TRUE(entry) << entry.error();
      EXPECT_EQ(entry->path, fs::canonical(file));
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error(), expected);
      // A refused file must leave no entry behind. The lock itself returns a result, since a
      // poisoned registry cannot be opened.
      EXPECT_TRUE(state.entries.lock().value()->empty());
    }
    fs::remove(file);
  }
}

TEST(VideoSourceRegistry, RefusesLinksFoldersAndMissingPaths) {
  testing::TempDir dir;
  VideoSourceState state;
  fs::path const video = dir.write("real.mp4", kMp4Head);
  fs::create_symlink(video, dir.path() / "link.mp4");
  fs::create_directory(dir.path() / "folder.mp4");
  // The link is refused although it points to a video that would register under its real path.
  EXPECT_EQ(register_video_file(dir.path() / "link.mp4", state).error(), "视频必须是普通文件，不能是目录或符号链接");
  EXPECT_EQ(register_video_file(dir.path() / "folder.mp4", state).error(), "视频必须是普通文件，不能是目录或符号链接");
  EXPECT_EQ(register_video_file(dir.path() / "missing.mp4", state).error(), "视频文件不存在或不可读取");
  // A link among the parent folders is resolved, not refused: the entry names the real file.
  fs::create_directory_symlink(dir.path(), dir.path() / "via");
  fs::create_directory(dir.path() / "sub");
  auto info = register_video_file(dir.path() / "via" / "sub" / ".." / "real.mp4", state);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(lookup_video_source(info->token, state)->path, fs::canonical(video));
  // The three refusals above added nothing, so the one entry is from the last call.
  EXPECT_EQ(state.entries.lock().value()->size(), 1u);
}

TEST(VideoSourceRegistry, TokensTimesAndRelease) {
  testing::TempDir dir;
  VideoSourceState state;
  fs::path const video = dir.write("clip.mp4", kMp4Head);
  // Nanoseconds are cut, not rounded, to milliseconds: 987654321 ns becomes 987, giving
  // 1700000000987.
  struct timespec const times[2] = {{1'700'000'000, 987'654'321}, {1'700'000'000, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, video.c_str(), times, 0), 0);

  auto first = register_video_file(video, state);
  auto second = register_video_file(video, state);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->last_modified, 1'700'000'000'987ULL);
  // Registering the same file twice gives independent tokens, so releasing the first below leaves
  // the second readable.
  EXPECT_NE(first->token, second->token);
  EXPECT_EQ(first->token.size(), 36u);
  // In the 36-character UUID form, index 14 holds the version digit.
  EXPECT_EQ(first->token[14], '4');
  EXPECT_EQ(to_json(*first).dump().find("\"token\""), 1u) << "token leads the reply";

  ASSERT_TRUE(release_video_source_entry(first->token, state));
  // Releasing an unknown token succeeds, so callers need not track whether it was registered.
  ASSERT_TRUE(release_video_source_entry("never-registered", state));
  EXPECT_EQ(read_video_range(first->token, 0, 1, state).error(), "视频访问已失效，请重新添加");
  EXPECT_TRUE(read_video_range(second->token, 0, 1, state));
  std::string upper = second->token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(lookup_video_source(upper, state)) << "tokens compare case-sensitively";

  // A time before the epoch is 0.
  struct timespec const old_times[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, video.c_str(), old_times, 0), 0);
  EXPECT_EQ(register_video_file(video, state)->last_modified, 0u);

  // Must stay last: once poisoned, the registry fails registration, lookup and release alike.
  state.entries.poison_for_testing();
  EXPECT_EQ(register_video_file(video, state).error(), "视频注册表不可用");
  EXPECT_EQ(lookup_video_source(second->token, state).error(), "视频注册表不可用");
  EXPECT_EQ(release_video_source_entry(second->token, state).error(), "视频注册表不可用");
}

TEST(VideoSourceRegistry, RangeReads) {
  testing::TempDir dir;
  VideoSourceState state;
  std::string const content = kMp4Head + pattern(200'000);
  fs::path const video = dir.write("range.mp4", content);
  auto info = register_video_file(video, state);
  ASSERT_TRUE(info);
  std::uint64_t const size = content.size();
  auto as_text = [](std::vector<std::uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); };

  // 131072 bytes is the longest read allowed; 131073 is refused below.
  EXPECT_EQ(as_text(read_video_range(info->token, 10, 131'072, state).value()), content.substr(10, 131'072));
  // A read past the end is shortened: 100 bytes asked for at size - 5 return 5.
  EXPECT_EQ(as_text(read_video_range(info->token, size - 5, 100, state).value()), content.substr(size - 5));
  EXPECT_EQ(read_video_range(info->token, size - 1, 1, state)->size(), 1u);
  // Refused are an offset at the end, a length of 0, one byte over the limit, and an offset of
  // 2^64 - 1, where adding the length would wrap round to 0.
  for (auto [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{size, 1}, {0, 0}, {0, 131'073}, {~0ULL, 1}}) {
    EXPECT_EQ(read_video_range(info->token, offset, length, state).error(), "视频读取范围无效") << offset << "+" << length;
  }

  // The registered size bounds the reads: a shrunk file fails, a grown one is read only up to it.
  fs::resize_file(video, 100);
  // Bytes 50-149 lie within the registered size but go past the 100 left on disk.
  EXPECT_EQ(read_video_range(info->token, 50, 100, state).error(), "读取视频片段失败");
  fs::resize_file(video, size + 1000);
  // 1002 bytes now follow this offset, yet only the 2 inside the registered size are returned.
  EXPECT_EQ(read_video_range(info->token, size - 2, 100, state)->size(), 2u);
  fs::remove(video);
  // The token is still registered, so the message concerns the file and differs from the one for a
  // released token.
  EXPECT_EQ(read_video_range(info->token, 0, 1, state).error(), "视频文件已不可用");
}

}  // namespace
}  // namespace orv
