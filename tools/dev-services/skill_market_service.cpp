/*
 * Serves a skill directory and its submissions from one list of Submission records held in State.
 * The constructor fills the list with packed demo skills; after that the route handlers read and
 * change it under State's mutex. Where an account matters, viewer_of runs first, and an upload
 * then passes read_form, both before the lock is taken. Public answers are built by entry(), the
 * owner's by record(), and page_of cuts lists into pages. The handlers keep a raw pointer to
 * State, so the service must outlive the server's use of them.
 */
#include "tools/dev-services/skill_market_service.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <httplib.h>

#include "skills/skill_package.h"
#include "support/crypto.h"
#include "support/hex.h"
#include "support/text.h"
#include "tools/dev-services/dev_time.h"
#include "tools/dev-services/http_helpers.h"
#include "tools/dev-services/source_dir.h"

namespace orv::dev_services {

namespace fs = std::filesystem;

namespace {

using httplib::Request;
using httplib::Response;

// The owner-only routes compare this with the caller's user id, so demo skills can be changed only
// by an account whose id is this very text.
constexpr std::string_view kOwnerDemo = "demo-catalogue";

// One skill with its package and its place in the approve, unpublish and withdraw cycle. A
// withdrawn submission stays in the list but none of the actions brings it back.
struct Submission {
  std::string id;
  std::string owner;  // user id, or kOwnerDemo for the catalogue's own skills
  std::string name;
  std::string display_name;
  std::string description;
  std::string reason;
  std::string capability_type;
  std::optional<std::string> expert_profile;
  std::string status;  // "approved", "unpublished", "withdrawn"
  // Grows by one with each successful action, so a client holding an older number can be told that
  // its view is stale.
  std::uint64_t lock_version = 1;
  std::string archive;
  std::string sha256;
  std::string created_at;
  std::string updated_at;

  // The directory and the download route both ask this, so a skill that leaves the listing can't
  // be downloaded either.
  bool listed() const { return status == "approved"; }

  // The public shape leaves out status, lock version and creation time. For an upload the reason
  // still shows, because read_form copies it into the description.
  Json entry() const {
    return Json{{"id", id},
                {"name", name},
                {"displayName", display_name},
                {"description", description},
                {"capabilityType", capability_type},
                {"sha256", sha256},
                {"archiveBytes", archive.size()},
                {"updatedAt", updated_at}};
  }
  Json record() const {
    Json out{{"id", id},
             {"name", name},
             {"displayName", display_name},
             {"reason", reason},
             {"capabilityType", capability_type},
             {"status", status},
             {"published", listed()},
             {"lockVersion", lock_version},
             {"sha256", sha256},
             {"archiveBytes", archive.size()},
             {"createdAt", created_at},
             {"updatedAt", updated_at}};
    // The key is left out altogether when no profile was sent, rather than written as null.
    if (expert_profile) out["expertProfile"] = *expert_profile;
    return out;
  }
};

std::uint32_t number_param(Request const& request, char const* key, std::uint32_t fallback) {
  if (!request.has_param(key)) return fallback;
  auto const text = request.get_param_value(key);
  // Nine digits give at most 999999999, which fits 32 bits, so stoul can't throw and the cast
  // loses nothing. A sign, a space or a tenth digit yields the fallback.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  return static_cast<std::uint32_t>(std::stoul(text));
}

Json page_of(std::vector<Json> items, std::uint32_t page, std::uint32_t limit) {
  // Page and limit come from the query and may be 0. Raising page to 1 keeps page - 1 from
  // wrapping round, and the answer reports the adjusted values.
  page = std::max<std::uint32_t>(page, 1);
  limit = std::clamp<std::uint32_t>(limit, 1, 100);
  auto const total = items.size();
  std::vector<Json> slice;
  // The widening cast comes before the multiplication. Page 3 with limit 20 starts at item 40; a
  // page past the end gives an empty list with the true total.
  for (std::size_t i = static_cast<std::size_t>(page - 1) * limit; i < total && slice.size() < limit; ++i) {
    slice.push_back(std::move(items[i]));
  }
  return Json{{"items", slice}, {"total", total}, {"page", page}, {"limit", limit}};
}

// The description line of a demo SKILL.md's front matter and its first heading (the listing name).
std::pair<std::string, std::string> description_and_title(fs::path const& manifest) {
  std::ifstream in(manifest);
  std::string line;
  std::string description;
  std::string title;
  while (std::getline(in, line)) {
    // The first line with text after the key wins, wherever it stands in the file. An unreadable
    // file leaves both strings empty, and the constructor then falls back to the package name for
    // the title.
    if (description.empty() && line.starts_with("description:")) description = trim_ascii_whitespace(line.substr(12));
    if (title.empty() && line.starts_with("# ")) title = trim_ascii_whitespace(line.substr(2));
  }
  return {description, title};
}

}  // namespace

// Shared by all handlers, which may run on several server threads. The account service is held by
// reference and must outlive this object.
struct SkillMarketService::State {
  explicit State(AccountService& owner) : accounts(owner) {}
  AccountService& accounts;
  std::mutex mutex;
  std::vector<Submission> submissions;  // in creation order

  // Call with the mutex held and drop the pointer before releasing it: a push_back from another
  // request may move the vector's elements.
  Submission* find(std::string const& id) {
    auto it = std::ranges::find(submissions, id, &Submission::id);
    return it == submissions.end() ? nullptr : &*it;
  }
};

fs::path demo_skills_dir() { return fs::path(source_dir()) / "demo-skills"; }

SkillMarketService::SkillMarketService(AccountService& accounts, fs::path const& demo_dir)
    : state_(std::make_unique<State>(accounts)) {
  std::error_code error;
  std::vector<fs::path> folders;
  // With the error code passed in, a missing folder leaves the range empty instead of throwing,
  // and the market starts without demo skills.
  for (auto const& entry : fs::directory_iterator(demo_dir, error)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the listing the same from run to run.
  std::ranges::sort(folders);
  auto const now = china_time_text(std::chrono::system_clock::now());
  for (auto const& folder : folders) {
    auto package = prepare_skill_package(folder.string());
    // A folder the packer refuses is skipped, and the others are still listed.
    if (!package) continue;
    Submission demo;
    demo.id = "demo-" + package->name;
    demo.owner = kOwnerDemo;
    demo.name = package->name;
    auto [description, title] = description_and_title(folder / "SKILL.md");
    demo.display_name = title.empty() ? package->name : title;
    demo.description = description;
    demo.capability_type = "skill";
    demo.status = "approved";
    demo.archive.assign(package->archive.begin(), package->archive.end());
    demo.sha256 = package->sha256;
    demo.created_at = demo.updated_at = now;
    state_->submissions.push_back(std::move(demo));
  }
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
SkillMarketService::~SkillMarketService() = default;

void SkillMarketService::register_routes(httplib::Server& server) {
  State* const s = state_.get();

  // The caller's account; false (with the answer written) when the token is missing or not valid.
  auto viewer_of = [s](Request const& request, Response& response, bool required) -> std::optional<std::optional<AccountProfile>> {
    // The outer optional is empty when an answer has been written and the handler must return. The
    // inner one is empty for an anonymous caller, which happens only when required is false.
    auto token = bearer_token(request);
    if (!token) {
      if (required) {
        reply_failure(response, 401, "invalid_access_token", "请先登录");
        return std::nullopt;
      }
      return std::optional<AccountProfile>();
    }
    TokenState state = TokenState::Unknown;
    auto profile = s->accounts.profile_for_access_token(*token, &state);
    // A token that was sent but doesn't resolve is refused even on the public directory, rather
    // than treated as anonymous.
    if (!profile) {
      reply_failure(response, 401, state == TokenState::Expired ? "access_token_expired" : "invalid_access_token",
                    "登录状态无效，请重新登录");
      return std::nullopt;
    }
    return std::optional<AccountProfile>(std::move(*profile));
  };

  server.Get("/api/public-skills", [s, viewer_of](Request const& request, Response& response) {
    auto viewer = viewer_of(request, response, false);
    if (!viewer) return;
    // Only ASCII letters are folded, on both sides, so other scripts must match exactly. A blank
    // search lists everything that is approved.
    auto const search = ascii_lowercase(trim_unicode_whitespace(request.has_param("search") ? request.get_param_value("search") : ""));
    std::lock_guard lock(s->mutex);
    std::vector<Json> items;
    for (auto const& submission : s->submissions) {
      if (!submission.listed()) continue;
      auto const haystack = ascii_lowercase(submission.name + " " + submission.display_name + " " + submission.description);
      if (!search.empty() && haystack.find(search) == std::string::npos) continue;
      items.push_back(submission.entry());
    }
    reply_success(response, page_of(std::move(items), number_param(request, "page", 1), number_param(request, "limit", 20)));
  });

  server.Get(R"(/api/public-skills/([^/]+)/download)", [s](Request const& request, Response& response) {
    std::lock_guard lock(s->mutex);
    auto* submission = s->find(request.matches[1]);
    // An unlisted skill gets the same answer as an unknown id.
    if (submission == nullptr || !submission->listed()) return reply_failure(response, 404, "not_found", "Skill 不存在或已下架");
    response.set_header("X-Content-SHA256", submission->sha256);
    response.set_content(submission->archive, "application/gzip");
  });

  // A submission's multipart form into `target`; false with the answer written when it is not acceptable.
  auto read_form = [](Request const& request, Response& response, Submission& target) {
    for (auto const* key : {"displayName", "reason", "confirmedSafe", "capabilityType", "archive"}) {
      if (!request.has_file(key)) {
        reply_failure(response, 400, "invalid_request", std::string("缺少表单字段 ") + key);
        return false;
      }
    }
    auto const archive = request.get_file_value("archive");
    auto const digest = hex_lower(sha256(archive.content));
    // A missing header reads as an empty string and fails here like a wrong digest; hex digits may
    // be in either case.
    if (!equals_ignore_ascii_case(request.get_header_value("X-Skill-SHA256"), digest)) {
      reply_failure(response, 400, "archive_digest_mismatch", "投稿包校验值与内容不一致");
      return false;
    }
    if (request.get_file_value("confirmedSafe").content != "true") {
      reply_failure(response, 400, "invalid_request", "请先确认 Skill 不含敏感信息");
      return false;
    }
    std::string name = archive.filename;
    // The suffix is 7 characters long, so a file called just ".tar.gz" would leave an empty name.
    if (!name.ends_with(".tar.gz") || name.size() == 7) {
      reply_failure(response, 400, "invalid_request", "投稿包文件名无效");
      return false;
    }
    // The name comes from the upload's file name, not from the archive: "notes.tar.gz" becomes
    // "notes". The target is first written after all checks have passed.
    name.resize(name.size() - 7);
    target.name = name;
    target.display_name = std::string(trim_unicode_whitespace(request.get_file_value("displayName").content));
    target.reason = request.get_file_value("reason").content;
    target.description = std::string(trim_unicode_whitespace(target.reason));
    target.capability_type = request.get_file_value("capabilityType").content;
    target.expert_profile = request.has_file("expertProfile")
                                ? std::optional(request.get_file_value("expertProfile").content)
                                : std::nullopt;
    target.archive = archive.content;
    target.sha256 = digest;
    return true;
  };

  server.Post("/api/skill-submissions", [s, viewer_of, read_form](Request const& request, Response& response) {
    auto viewer = viewer_of(request, response, true);
    if (!viewer) return;
    Submission submission;
    // Hashing the upload happens before the lock, so a large package doesn't hold up other
    // requests.
    if (!read_form(request, response, submission)) return;
    std::lock_guard lock(s->mutex);
    submission.id = random_hex(12);
    submission.owner = (*viewer)->user_id;
    submission.status = "approved";
    submission.created_at = submission.updated_at = china_time_text(std::chrono::system_clock::now());
    // Stored as a copy, since the answer below is still built from the local one.
    s->submissions.push_back(submission);
    reply_success(response, submission.record());
  });

  server.Get("/api/skill-submissions/mine", [s, viewer_of](Request const& request, Response& response) {
    auto viewer = viewer_of(request, response, true);
    if (!viewer) return;
    std::lock_guard lock(s->mutex);
    std::vector<Json> items;
    // Unpublished and withdrawn submissions are included, unlike in the directory.
    for (auto const& submission : s->submissions)
      if (submission.owner == (*viewer)->user_id) items.push_back(submission.record());
    reply_success(response, page_of(std::move(items), number_param(request, "page", 1), number_param(request, "limit", 20)));
  });

  server.Post(R"(/api/skill-submissions/([^/]+)/(resubmit|withdraw|republish|unpublish))",
              [s, viewer_of, read_form](Request const& request, Response& response) {
                auto viewer = viewer_of(request, response, true);
                if (!viewer) return;
                std::string const action = request.matches[2];
                Submission replacement;
                // The form is read before the id is looked up, so a bad form answers 400 even for
                // an unknown submission.
                if (action == "resubmit" && !read_form(request, response, replacement)) return;
                std::lock_guard lock(s->mutex);
                auto* submission = s->find(request.matches[1]);
                // Somebody else's submission answers just like a missing one, so the reply doesn't
                // reveal that the id exists.
                if (submission == nullptr || submission->owner != (*viewer)->user_id)
                  return reply_failure(response, 404, "not_found", "Skill 申请不存在");
                if (action == "republish" || action == "unpublish") {
                  auto body = request_json(request);
                  auto const* version = body && body->is_object() && body->contains("lockVersion") ? &(*body)["lockVersion"] : nullptr;
                  // A negative number, a fraction or a quoted "1" is refused here as well as a
                  // missing field.
                  if (version == nullptr || !version->is_number_unsigned())
                    return reply_failure(response, 400, "invalid_request", "缺少 lockVersion");
                  // If two clients both read version 1 and the first unpublishes, the version
                  // becomes 2 and the second one's request with 1 gets 409.
                  if (version->get<std::uint64_t>() != submission->lock_version)
                    return reply_failure(response, 409, "stale_lock_version", "申请已被修改，请刷新后重试");
                  if (submission->status == "withdrawn")
                    return reply_failure(response, 409, "withdrawn", "已撤回的申请不能上下架");
                  submission->status = action == "republish" ? "approved" : "unpublished";
                } else if (action == "withdraw") {
                  // No version or status is checked, so withdrawing twice succeeds and still
                  // raises the version.
                  submission->status = "withdrawn";
                } else {
                  if (submission->status == "withdrawn")
                    return reply_failure(response, 409, "withdrawn", "已撤回的申请不能再次投稿");
                  // The whole record is replaced below, so whatever must survive is carried over
                  // first. Without the old lock version the count would restart at 1 and stale
                  // numbers could match again. An unpublished submission becomes listed by this.
                  replacement.id = submission->id;
                  replacement.owner = submission->owner;
                  replacement.created_at = submission->created_at;
                  replacement.lock_version = submission->lock_version;
                  replacement.status = "approved";
                  *submission = std::move(replacement);
                }
                // Each refusal has returned by now, so only a successful action counts.
                ++submission->lock_version;
                submission->updated_at = china_time_text(std::chrono::system_clock::now());
                reply_success(response, submission->record());
              });
}

}  // namespace orv::dev_services
