/*
 * Installs a public skill from the account service into the agent home's skills folder. The
 * command claims the skill id, then runs install_public_skill as a blocking job, which validates
 * its input, returns early when the installed copy already matches, and otherwise prepares a
 * staging folder and a package file beside the target. download_public_skill_package fills both:
 * it streams the archive to disk under a size limit, hashes the file, unpacks it, writes the
 * marker and swaps the folder in. The swap comes last, so a failure before it leaves the installed
 * folder untouched.
 */
#include "skills/skill_market_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "account_service/authorized_request.h"
#include "agent_runtime/runtime_paths.h"
#include "command/command_call.h"
#include "command/http_clients.h"
#include "skills/commands.gen.h"
#include "skills/skill_dir_replace.h"
#include "skills/skill_manifest.h"
#include "skills/skill_market_catalog.h"
#include "skills/skill_package.h"
#include "skills/skill_removal.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLarge = "公开 Skill 下载包超过 50MB";
constexpr auto kConnectTimeLimit = std::chrono::seconds(15);
constexpr auto kTransferTimeLimit = std::chrono::seconds(300);
constexpr std::size_t kHashReadBytes = 65536;

// 64 hex digits are the 32 bytes of a SHA-256; both letter cases pass, so a comparison with a
// computed digest has to lower the case first.
bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, is_hex_digit);
}

// Visible ASCII, spaces and tabs: a header value that can be compared as text.
bool is_plain_header_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e); });
}

std::string io_error_text(std::error_code const& error) { return os_error_text(error.value()); }

// Reads the file back from disk, so the digest covers what was stored and will be unpacked, not
// what arrived over the network. A read interrupted by a signal is repeated; any other read error
// ends the hash without a result.
Result<std::string> file_sha256(fs::path const& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error_text());
  Sha256 hash;
  std::array<char, kHashReadBytes> buffer{};
  while (true) {
    auto const got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_os_error_text());
    if (got == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  auto const digest = hash.finish();
  return hex_lower(digest);
}

// Whether the declared length is above the limit; a missing or unreadable one is judged by the stream.
bool declares_too_much(HttpResponseHead const& head) {
  auto const length = find_http_header(head.headers, "Content-Length");
  if (!length) return false;
  auto const text = trim_ascii_whitespace(*length);
  // Only bare digits are parsed, so a text such as "-1" or "12 MB" cannot make std::stoull throw
  // or be misread; the count kept while streaming decides instead.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // Longer than any length under the limit can be written.
  if (text.size() > 18) return true;
  // At most 18 digits are left here, which fit into 64 bits, so the conversion cannot overflow. A
  // declared 52428800 passes and 52428801 is refused.
  return std::stoull(std::string(text)) > kMaxMarketplacePackageBytes;
}

}  // namespace

OrderedJson to_json(MarketplaceInstallResult const& result) {
  OrderedJson out = OrderedJson::object();
  out["id"] = result.id;
  out["name"] = result.name;
  out["path"] = result.path;
  out["sha256"] = result.sha256;
  out["downloaded"] = result.downloaded;
  return out;
}

Result<MarketplaceDownloadGuard> begin_marketplace_download(MarketplaceDownloadState const& state, std::string_view id) {
  auto running = state.running->lock();
  // The set stays locked through the insert, which is test and claim in one step: of two calls for
  // the same id only one sees `second` as true.
  if (!running) return fail("公开 Skill 下载状态不可用");
  if (!(*running)->insert(std::string(id)).second) return fail("这个 Skill 正在下载，请稍候");
  return MarketplaceDownloadGuard(state.running, std::string(id));
}

// Each step relies on the one before: the declared size and digest can refuse early, the file must
// be complete and closed before it is hashed, and nothing is unpacked until the hash matches. The
// caller provides an existing `staging` folder and cleans up both paths.
Status download_public_skill_package(std::string_view id, std::string_view sha256, fs::path const& package,
                                     fs::path const& staging, std::string_view name, fs::path const& installed) {
  HttpClientOptions options;
  options.connect_time_limit = kConnectTimeLimit;
  options.time_limit = kTransferTimeLimit;
  auto client = build_dedicated_http_client(std::move(options));
  if (!client) return fail(std::move(client.error()));
  auto request = HttpRequest::get(account_service_request_url(fmt::format("/api/public-skills/{}/download", id)));
  request.header("User-Agent", "Orvendale Skill marketplace");
  request.answer_time_limit = kTransferTimeLimit;
  auto stream = client->open(std::move(request));
  if (!stream) return fail("公开 Skill 下载网络异常，请稍后重试");
  auto const& head = stream->head();
  if (head.status < 200 || head.status > 299) return fail(fmt::format("公开 Skill 下载失败（HTTP {}）", head.status));
  if (declares_too_much(head)) return fail(std::string(kTooLarge));
  // This header only allows an earlier refusal. When it is missing or not plain text the download
  // goes on, because the digest of the stored file is checked in any case.
  if (auto declared = find_http_header(head.headers, "X-Content-SHA256"); declared && is_plain_header_text(*declared)) {
    if (!equals_ignore_ascii_case(*declared, sha256)) return fail("公开 Skill 下载校验信息不一致");
  }

  {
    // The braces around this part close the file before it is hashed. O_TRUNC drops what an
    // earlier run may have left under this name, and O_NOFOLLOW refuses a link in its place.
    UniqueFd out(::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.valid()) return fail(last_os_error_text());
    std::uint64_t copied = 0;
    // `<=` lets the loop run once more at exactly the limit, to see whether the stream ends there.
    // With 52428800 bytes copied, `room` is 1: a further 10-byte chunk is cut to one byte,
    // `copied` becomes 52428801 and the package is refused, while an ending stream is accepted.
    while (copied <= kMaxMarketplacePackageBytes) {
      auto chunk = stream->next_chunk();
      if (!chunk) return fail(fmt::format("公开 Skill 下载失败：{}", chunk.error().message));
      if (!*chunk) break;
      // One byte over the limit is enough to know; the rest is never written.
      auto const room = kMaxMarketplacePackageBytes + 1 - copied;
      std::string_view piece(**chunk);
      if (piece.size() > room) piece = piece.substr(0, room);
      if (auto written = write_all(out.get(), piece); !written) {
        return fail(fmt::format("公开 Skill 下载失败：{}", written.error()));
      }
      copied += piece.size();
    }
    if (copied > kMaxMarketplacePackageBytes) return fail(std::string(kTooLarge));
  }

  auto digest = file_sha256(package);
  if (!digest) return fail(std::move(digest.error()));
  // file_sha256 yields lower case, so the expected value is lowered to match.
  if (*digest != ascii_lowercase(sha256)) return fail("公开 Skill 下载包校验失败，已停止安装");
  ORV_TRY(extract_public_skill_package(package, staging, name));
  // Written into staging before the swap, so the folder that goes live already has its marker. The
  // text is stored as received, since install_public_skill compares it byte for byte.
  ORV_TRY(write_file_atomic(staging / kMarketplaceMarkerFile, sha256));
  return replace_skill_dir(staging, installed);
}

Result<MarketplaceInstallResult> install_public_skill(AppHandle& app, std::string_view id, std::string_view name,
                                                      std::string_view sha256) {
  // The id becomes part of the request address and of three names in the skills folder, so it is
  // checked before any of them is formed.
  if (!is_valid_marketplace_skill_id(id)) return fail("公开 Skill 编号无效");
  if (!is_sha256_text(sha256)) return fail("公开 Skill 校验值无效");
  auto home = resolve_omp_home(app);
  if (!home) return fail(std::move(home.error()));
  auto const skills = *home / "skills";
  std::error_code error;
  fs::create_directories(skills, error);
  if (error) return fail(io_error_text(error));
  auto const installed = skills / fmt::format("orvendale-market-{}", id);
  MarketplaceInstallResult result{std::string(id), std::string(name), utf8_lossy(installed.string()),
                                  std::string(sha256), false};

  // A matching marker over a damaged folder downloads again: such a folder could otherwise be neither
  // repaired nor removed (removal checks the folder too).
  if (auto marker = read_file_capped(installed / kMarketplaceMarkerFile, 4096);
      marker && is_valid_utf8(*marker) && *marker == sha256 && read_skill_manifest_text(installed, false)) {
    return result;
  }

  // The process id keeps two processes apart; within one process the claim taken by
  // install_marketplace_skill_command does so for each id.
  auto const staging_name = fmt::format(".market-{}-{}", id, ::getpid());
  auto const staging = skills / staging_name;
  auto const package = skills / (staging_name + ".tar.gz");
  // symlink_status looks at the name itself, so a leftover link counts as present even when its
  // target is gone, and is cleared before the folder is created.
  if (fs::symlink_status(staging, error).type() != fs::file_type::not_found) {
    if (auto removed = remove_skill_tree(staging); !removed) return fail(std::move(removed.error()));
  }
  fs::create_directories(staging, error);
  if (error) return fail(io_error_text(error));
  auto downloaded = download_public_skill_package(id, sha256, package, staging, name, installed);
  // The package file has served its purpose whether or not the installation worked. A failed
  // removal is ignored and does not change the outcome.
  fs::remove(package, error);
  if (!downloaded) {
    (void)remove_skill_tree(staging);
    return fail(std::move(downloaded.error()));
  }
  result.downloaded = true;
  return result;
}

Result<OrderedJson> install_marketplace_skill_command(CommandCall& call, InstallMarketplaceSkillArgs& args) {
  auto state = ORV_TRY(call.state<MarketplaceDownloadState>("state"));
  // The claim is taken before the job starts and kept in a local until after it ends, so a second
  // request for this id is turned away meanwhile.
  auto guard = ORV_TRY(begin_marketplace_download(*state, args.id));
  auto& app = call.app();
  auto outcome = run_blocking<Result<MarketplaceInstallResult>>([&app, &args] {
    return Result<Result<MarketplaceInstallResult>>(std::in_place, install_public_skill(app, args.id, args.name, args.sha256));
  });
  if (!outcome) return fail(fmt::format(fmt::runtime(kSkillJobFailedFormat), outcome.error()));
  return record_reply(std::move(*outcome));
}

}  // namespace orv
