/*
 * Registers local video files and serves their bytes by token. Registration checks the kind of
 * file, its size, its extension and its first bytes, then stores an entry under a fresh UUID;
 * lookups, range reads and release all go by that token. register_video_source adds the loopback
 * endpoint and the playback URL on top. The registry lock covers single map operations and is not
 * held during file access, and each range read opens the stored path anew.
 */
#include "media/video_sources.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/commands.gen.h"
#include "media/video_loopback_server.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/text.h"

namespace orv {

// Constructor and destructor are defined here because the header only forward-declares
// VideoLoopbackServer, and its unique_ptr needs the complete type.
VideoSourceState::VideoSourceState() = default;
VideoSourceState::~VideoSourceState() = default;

namespace {

namespace fs = std::filesystem;

std::optional<std::string_view> mime_type_of_extension(fs::path const& path) {
  std::string const extension = path.extension().string();
  // A size below 2 covers both no extension and a lone dot, as in "clip.", so the substr(1) below
  // is never empty.
  if (extension.size() < 2 || !is_valid_utf8(extension)) return std::nullopt;
  std::string const lowered = ascii_lowercase(std::string_view(extension).substr(1));
  if (lowered == "mp4") return "video/mp4";
  if (lowered == "mov") return "video/quicktime";
  if (lowered == "webm") return "video/webm";
  return std::nullopt;
}

bool content_matches(std::string_view mime_type, unsigned char const* head, std::size_t count) {
  if (mime_type == "video/webm") {
    return count >= 4 && head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3;
  }
  // MP4 and QuickTime share this test of bytes 4 to 7, so the extension alone decides between the
  // two types.
  return count >= 12 && std::string_view(reinterpret_cast<char const*>(head) + 4, 4) == "ftyp";
}

std::uint64_t milliseconds_since_epoch(struct timespec const& time) {
  // A time before 1970 would wrap to a huge value in the unsigned cast below.
  if (time.tv_sec < 0) return 0;
  // For example, 5 s and 250,000,000 ns give 5250.
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

}  // namespace

OrderedJson to_json(VideoSourceInfo const& info) {
  return OrderedJson{{"token", info.token},        {"name", info.name},
                     {"mimeType", info.mime_type}, {"size", info.size},
                     {"lastModified", info.last_modified}, {"playbackUrl", info.playback_url}};
}

Result<VideoSourceInfo> register_video_file(fs::path const& path, VideoSourceState& state) {
  struct stat metadata {};
  // lstat describes a symbolic link itself, where stat would follow it and the link check below
  // could not see it.
  if (::lstat(path.c_str(), &metadata) != 0) return fail("视频文件不存在或不可读取");
  if (S_ISDIR(metadata.st_mode) || S_ISLNK(metadata.st_mode)) return fail("视频必须是普通文件，不能是目录或符号链接");
  auto const size = static_cast<std::uint64_t>(metadata.st_size);
  if (metadata.st_size < 1 || size > kMaxVideoSourceBytes) return fail("视频不能为空且不能超过 2GB");

  auto canonical = canonical_path(path);
  if (!canonical) return fail("无法确认视频文件路径");
  auto const mime_type = mime_type_of_extension(*canonical);
  if (!mime_type) return fail("仅支持 MP4、MOV 和 WebM 视频");

  // O_NONBLOCK: a path swapped for a FIFO after the checks above must not hang the dispatching thread.
  UniqueFd file(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return fail("无法读取视频文件");
  unsigned char head[16] = {};
  ssize_t count;
  do {
    count = ::read(file.get(), head, sizeof head);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return fail("无法读取视频文件");
  file.reset();
  // A file shorter than the buffer gives a smaller count, and content_matches refuses it if the
  // signature does not fit.
  if (!content_matches(*mime_type, head, static_cast<std::size_t>(count))) return fail("视频内容与文件格式不一致");

  std::string name = canonical->filename().string();
  if (name.empty() || !is_valid_utf8(name)) return fail("视频文件名无效");

  auto token = uuid_v4();
  if (!token) return fail(std::move(token.error()));
  RegisteredVideo entry{*canonical, name, std::string(*mime_type), size, milliseconds_since_epoch(metadata.st_mtim)};
  {
    auto entries = state.entries.lock();
    if (!entries) return fail(std::string(kVideoRegistryUnavailableText));
    (*entries)->emplace(*token, entry);
  }
  // The playback URL stays empty here; register_video_source fills it in once the endpoint runs.
  return VideoSourceInfo{*token, std::move(name), entry.mime_type, entry.size, entry.last_modified, {}};
}

// Returns a copy, so the caller can use the entry after the lock is gone and even after another
// thread has released the token.
Result<RegisteredVideo> lookup_video_source(std::string_view token, VideoSourceState& state) {
  auto entries = state.entries.lock();
  if (!entries) return fail(std::string(kVideoRegistryUnavailableText));
  auto found = (*entries)->find(std::string(token));
  if (found == (*entries)->end()) return fail(std::string(kVideoTokenUnknownText));
  return found->second;
}

Result<std::vector<std::uint8_t>> read_video_range(std::string_view token, std::uint64_t offset, std::uint64_t length,
                                                   VideoSourceState& state) {
  auto entry = lookup_video_source(token, state);
  if (!entry) return fail(std::move(entry.error()));
  // Requiring offset < size keeps the subtraction below from wrapping. A length past the end is
  // shortened, not refused: offset 900 and length 500 in a 1000-byte video return 100 bytes.
  if (offset >= entry->size || length < 1 || length > kMaxVideoRangeReadBytes) return fail("视频读取范围无效");
  std::vector<std::uint8_t> bytes(std::min(length, entry->size - offset));

  UniqueFd file(::open(entry->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return fail("视频文件已不可用");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread may return less than asked, so each round continues at offset + done.
    ssize_t const count = ::pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return fail("读取视频片段失败");  // an error, or a file that has become shorter
    done += static_cast<std::size_t>(count);
  }
  return bytes;
}

// Releasing an unknown or already released token succeeds, since erase of a missing key does
// nothing. The video file itself is not touched.
Status release_video_source_entry(std::string_view token, VideoSourceState& state) {
  auto entries = state.entries.lock();
  if (!entries) return fail(std::string(kVideoRegistryUnavailableText));
  (*entries)->erase(std::string(token));
  return {};
}

Result<VideoSourceInfo> register_video_source(fs::path const& path, VideoSourceState& state) {
  auto info = register_video_file(path, state);
  if (!info) return info;
  // The entry is stored before the endpoint is asked for, so a failure here has to undo it.
  auto server = video_loopback_server(state);
  if (!server) {
    // Without the endpoint the video cannot play: take the entry back rather than answer half a success.
    (void)release_video_source_entry(info->token, state);
    return fail(std::move(server.error()));
  }
  info->playback_url = (*server)->url_of(info->token);
  return info;
}

// Goes through register_video_source, not register_video_file, so a successful result carries a
// playback URL.
Result<OrderedJson> register_video_source_command(CommandCall& call, RegisterVideoSourceArgs& args) {
  auto state = ORV_TRY(call.state<VideoSourceState>("state"));
  return record_reply(register_video_source(fs::path(args.path), *state));
}

// Offset and length are passed on as received; read_video_range enforces their limits.
Result<OrderedJson> read_video_source_range_command(CommandCall& call, ReadVideoSourceRangeArgs& args) {
  auto state = ORV_TRY(call.state<VideoSourceState>("state"));
  return Json(ORV_TRY(read_video_range(args.token, args.offset, args.length, *state)));
}

Result<OrderedJson> release_video_source_command(CommandCall& call, ReleaseVideoSourceArgs& args) {
  auto state = ORV_TRY(call.state<VideoSourceState>("state"));
  return unit_reply(release_video_source_entry(args.token, *state));
}

}  // namespace orv
