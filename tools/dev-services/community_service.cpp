/*
 * Serves a small community forum over HTTP, with all posts, replies, likes and pictures held in
 * memory. Request handlers share one State object through a raw pointer, and its mutex is held
 * whenever the posts, pictures or id counter are touched. A request first has its bearer token
 * turned into an optional viewer, then takes the lock, is matched by path and method, and leaves
 * as JSON built by post_json or reply_json. Picture upload and download have handlers of their
 * own. The service must outlive the server it registers on, and the account service must outlive
 * both.
 */
#include "tools/dev-services/community_service.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <httplib.h>

#include "support/text.h"
#include "tools/dev-services/account_service.h"
#include "tools/dev-services/dev_time.h"
#include "tools/dev-services/http_helpers.h"

namespace orv::dev_services {

namespace {

// Inclusive limit: a body of exactly 8388608 bytes is still accepted.
constexpr std::size_t kMaxImageBytes = 8 * 1024 * 1024;
// The text limits count Unicode scalar values rather than bytes, so a Chinese character that takes
// three bytes in UTF-8 uses up one.
constexpr std::size_t kMaxTitleScalars = 100;
constexpr std::size_t kMaxContentScalars = 5000;
constexpr std::size_t kMaxQueryScalars = 40;

// Reply and Post are filled by position in braced lists, so a new or reordered field means
// changing each push_back that builds one. The author is a profile copy taken at writing time, and
// liked_by holds user ids, which keeps a repeated like from counting twice.
struct Reply {
  std::string id;
  std::string content;
  AccountProfile author;
  std::string created_at;
  std::set<std::string> liked_by;
};

struct Post {
  std::string id;
  std::string kind;
  std::string title;
  std::string content;
  std::vector<std::string> images;
  AccountProfile author;
  std::string created_at;
  std::set<std::string> liked_by;
  std::vector<Reply> replies;
};

struct Image {
  std::string media_type;
  std::string bytes;
};

bool is_kind(std::string_view kind) { return kind == "bug" || kind == "help" || kind == "discussion"; }

Json author_json(AccountProfile const& author) {
  return Json{{"id", author.user_id}, {"displayName", author.display_name},
              {"avatarUrl", author.avatar_url ? Json(*author.avatar_url) : Json(nullptr)}};
}

// Empty pieces are dropped, so "/api//community/" gives "api" and "community". When no "/" is
// left, find returns npos, which min cuts to the path's length; the last step then moves past the
// end and stops the loop.
std::vector<std::string> path_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) pieces.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

// Text members of a post or a reply; absent or blank ones give an empty text.
std::string text_member(Json const& body, char const* name) {
  auto value = string_member(body, name);
  return value ? std::string(trim_unicode_whitespace(*value)) : std::string();
}

std::vector<std::string> image_members(Json const& body) {
  std::vector<std::string> images;
  // The order of the tests matters: indexing a const object by a key it lacks is not allowed, so
  // contains has to come before body["images"]. Entries that are not strings are skipped without
  // an error, and the strings are kept as given.
  if (body.is_object() && body.contains("images") && body["images"].is_array())
    for (auto const& image : body["images"])
      if (image.is_string()) images.push_back(image.get<std::string>());
  return images;
}

}  // namespace

// The mutex guards posts, images and next_id. The member functions take no lock themselves, so a
// handler must hold it before calling them.
struct CommunityService::State {
  CommunityServiceOptions options;
  AccountService const& accounts;
  std::mutex mutex;
  std::vector<Post> posts;  // oldest first
  std::map<std::string, Image> images;
  std::size_t next_id = 1;

  State(CommunityServiceOptions options, AccountService const& accounts)
      : options(std::move(options)), accounts(accounts) {}

  // Posts and replies draw from the same counter, so their ids never coincide. Seeding uses "1"
  // and "2" for the posts and "3" for the reply, and the first text written by a client gets "4".
  std::string new_id() { return std::to_string(next_id++); }

  // Entries go in with the older one first (48 hours, then 5), because the listings take the order
  // of the vector as the order of time and never sort by date.
  void seed() {
    AccountProfile const team{"u0", "Orvendale 团队", std::nullopt};
    auto now = std::chrono::system_clock::now();
    posts.push_back({new_id(), "discussion", "欢迎来到 Lumarel 社区", "这里是本地开发服务里的社区，帖子只保存在内存中。",
                     {}, team, china_time_text(now - std::chrono::hours(48)), {}, {}});
    posts.push_back({new_id(), "help", "如何在工程里启用联网搜索？", "在对话输入框旁打开“联网”开关即可。",
                     {}, team, china_time_text(now - std::chrono::hours(5)), {}, {}});
    posts.back().replies.push_back({new_id(), "谢谢，已经可以用了。", team, china_time_text(now - std::chrono::hours(4)), {}});
  }

  // The post's id is passed in because a Reply does not store which post it belongs to. Without a
  // viewer, likedByMe is false.
  Json reply_json(Reply const& reply, std::string const& post_id, std::optional<AccountProfile> const& viewer) const {
    return Json{{"id", reply.id},
                {"postId", post_id},
                {"content", reply.content},
                {"author", author_json(reply.author)},
                {"createdAt", reply.created_at},
                {"likeCount", reply.liked_by.size()},
                {"likedByMe", viewer && reply.liked_by.contains(viewer->user_id)}};
  }

  // Gives the number of replies but not their texts; the handler for a single post adds those
  // itself.
  Json post_json(Post const& post, std::optional<AccountProfile> const& viewer) const {
    return Json{{"id", post.id},
                {"kind", post.kind},
                {"title", post.title},
                {"content", post.content},
                {"images", post.images},
                {"author", author_json(post.author)},
                {"createdAt", post.created_at},
                {"likeCount", post.liked_by.size()},
                {"likedByMe", viewer && post.liked_by.contains(viewer->user_id)},
                {"replyCount", post.replies.size()}};
  }

  // The pointer leads into the vector, so it holds only while the mutex is held and until a post
  // is added or removed.
  Post* find_post(std::string_view id) {
    auto found = std::find_if(posts.begin(), posts.end(), [&](Post const& post) { return post.id == id; });
    return found == posts.end() ? nullptr : &*found;
  }
};

CommunityService::CommunityService(CommunityServiceOptions options, AccountService const& accounts)
    : state_(std::make_unique<State>(std::move(options), accounts)) {
  // Seeding needs no lock, since no route can reach the state before the constructor is done.
  state_->seed();
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
CommunityService::~CommunityService() = default;

// httplib tries the patterns of a method in the order of registration and takes the first that
// matches. The picture route therefore has to come before the general GET pattern, which would
// match its addresses too.
void CommunityService::register_routes(httplib::Server& server) {
  State* const s = state_.get();
  using httplib::Request;
  using httplib::Response;

  server.Get("/dev/health", [](Request const&, Response& response) { reply_success(response, Json{{"service", "community"}}); });

  server.Get(R"(/api/community/images/([0-9a-f]+))", [s](Request const& request, Response& response) {
    // Held until the handler returns, because found points into the map while set_content copies
    // the bytes into the response. No token is asked for here.
    std::lock_guard lock(s->mutex);
    auto found = s->images.find(request.matches[1]);
    if (found == s->images.end()) return reply_failure(response, 404, "not_found", "图片不存在");
    response.set_content(found->second.bytes, found->second.media_type);
  });

  // Every other community address goes through one handler that matches the path piece by piece, so a doubled
  // or trailing "/" reaches the same resource, as the desktop program's path check allows.
  auto handle = [s](Request const& request, Response& response) {
    // A token is needed for writes and for /me; an invalid or expired one is refused everywhere, so that the
    // client renews it.
    std::optional<AccountProfile> viewer;
    // A request without a token goes on with an empty viewer, while one with a bad token ends
    // here, even for a plain read. The account lookup is done before this service's mutex is
    // taken.
    if (auto token = bearer_token(request)) {
      TokenState token_state = TokenState::Unknown;
      viewer = s->accounts.profile_for_access_token(*token, &token_state);
      if (!viewer)
        return reply_failure(response, 401,
                             token_state == TokenState::Expired ? "access_token_expired" : "invalid_access_token",
                             "登录状态无效，请重新登录");
    }
    // Writes the 401 answer itself, so a caller only has to return when it gives false.
    auto require_viewer = [&]() {
      if (!viewer) reply_failure(response, 401, "invalid_access_token", "请先登录");
      return viewer.has_value();
    };

    std::vector<std::string> const pieces = path_pieces(request.path);
    std::string const& method = request.method;
    // Covers the rest of the handler, so the post pointer and reply iterator found below cannot be
    // invalidated by another request.
    std::lock_guard lock(s->mutex);

    if (request.path == "/api/community/overview" && method == "GET") {
      // Each kind starts at 0, so one without posts still appears in the answer, and the increment
      // below finds a number to read. A kind added to is_kind needs an entry here as well, or
      // get<int> would throw on a null.
      Json counts{{"posts", s->posts.size()}, {"replies", 0}, {"bug", 0}, {"help", 0}, {"discussion", 0}};
      std::size_t replies = 0;
      for (auto const& post : s->posts) {
        replies += post.replies.size();
        counts[post.kind] = counts[post.kind].get<int>() + 1;
      }
      counts["replies"] = replies;
      Json latest = Json::array();
      // New posts are appended, so walking backwards gives the newest first; the walk ends after
      // five.
      for (auto post = s->posts.rbegin(); post != s->posts.rend() && latest.size() < 5; ++post)
        latest.push_back(s->post_json(*post, viewer));
      return reply_success(response, Json{{"counts", counts}, {"latestPosts", latest}});
    }
    if (request.path == "/api/community/me" && method == "GET") {
      if (!require_viewer()) return;
      Json posts = Json::array(), replies = Json::array();
      // Looks through the replies of every post, not just the viewer's own, since a user may have
      // answered anyone. Both lists come out oldest first, unlike the other post lists.
      for (auto const& post : s->posts) {
        if (post.author.user_id == viewer->user_id) posts.push_back(s->post_json(post, viewer));
        for (auto const& reply : post.replies)
          if (reply.author.user_id == viewer->user_id) replies.push_back(s->reply_json(reply, post.id, viewer));
      }
      return reply_success(response, Json{{"user", author_json(*viewer)}, {"posts", posts}, {"replies", replies}});
    }
    if (request.path == "/api/community/posts" && method == "GET") {
      // The parameter may be repeated: "kind=bug&kind=help" lists posts of both kinds, and leaving
      // it out lists all of them.
      auto kinds = request.get_param_value_count("kind");
      std::string const query = request.has_param("q") ? request.get_param_value("q") : "";
      // A missing q means no text filter, but a q that is present and empty is an error.
      if (request.has_param("q") && (query.empty() || count_scalar_values(query) > kMaxQueryScalars))
        return reply_failure(response, 400, "invalid_query", "搜索词必须为 1～40 个字");
      Json items = Json::array();
      for (auto post = s->posts.rbegin(); post != s->posts.rend(); ++post) {
        bool kind_ok = kinds == 0;
        for (std::size_t i = 0; i < kinds; ++i) kind_ok = kind_ok || request.get_param_value("kind", i) == post->kind;
        // The line break keeps a query from matching across the end of the title and the start of
        // the content. Only ASCII letters are compared without regard to case.
        std::string const haystack = ascii_lowercase(post->title + "\n" + post->content);
        if (kind_ok && (query.empty() || haystack.find(ascii_lowercase(query)) != std::string::npos))
          items.push_back(s->post_json(*post, viewer));
      }
      // Read before items is moved into the answer, since the moved-from array no longer has a
      // dependable size.
      std::size_t const total = items.size();
      return reply_success(response, Json{{"items", std::move(items)}, {"total", total}});
    }
    if (request.path == "/api/community/posts" && method == "POST") {
      if (!require_viewer()) return;
      auto body = request_json(request);
      // A body that cannot be read becomes a JSON null, and the field checks below then give the
      // error answer.
      Json const input = body ? *body : Json();
      std::string const kind = text_member(input, "kind"), title = text_member(input, "title"),
                        content = text_member(input, "content");
      if (!is_kind(kind)) return reply_failure(response, 400, "invalid_kind", "请选择帖子类型");
      // The limit applies to the trimmed text: a title of 100 characters followed by a space
      // passes.
      if (title.empty() || count_scalar_values(title) > kMaxTitleScalars)
        return reply_failure(response, 400, "invalid_title", "标题必须为 1～100 个字");
      if (content.empty() || count_scalar_values(content) > kMaxContentScalars)
        return reply_failure(response, 400, "invalid_content", "内容必须为 1～5000 个字");
      // The id is drawn only after all checks, so a refused post uses none up. Appending keeps the
      // vector oldest first.
      s->posts.push_back({s->new_id(), kind, title, content, image_members(input), *viewer, china_time_text(std::chrono::system_clock::now()), {}, {}});
      return reply_success(response, s->post_json(s->posts.back(), viewer));
    }

    // /api/community/posts/{postId}[/replies[/{replyId}[/like]] | /like]
    if (pieces.size() < 4 || pieces[0] != "api" || pieces[1] != "community" || pieces[2] != "posts")
      return reply_failure(response, 404, "not_found", "不支持的请求");
    Post* post = s->find_post(pieces[3]);
    if (post == nullptr) return reply_failure(response, 404, "post_not_found", "帖子不存在或已删除");
    // The method decides the outcome, not the current state: POST adds the viewer and DELETE
    // removes them. Repeating either changes nothing, so two POSTs by one user still count as one
    // like.
    auto toggle_like = [&](std::set<std::string>& liked_by) {
      if (!require_viewer()) return;
      if (method == "POST") liked_by.insert(viewer->user_id);
      else liked_by.erase(viewer->user_id);
      reply_success(response, Json{{"liked", method == "POST"}, {"likeCount", liked_by.size()}});
    };

    if (pieces.size() == 4) {
      if (method == "GET") {
        Json replies = Json::array();
        for (auto const& reply : post->replies) replies.push_back(s->reply_json(reply, post->id, viewer));
        Json data = s->post_json(*post, viewer);
        data["replies"] = std::move(replies);
        return reply_success(response, std::move(data));
      }
      if (method == "DELETE") {
        if (!require_viewer()) return;
        if (post->author.user_id != viewer->user_id) return reply_failure(response, 403, "forbidden", "只能删除自己的帖子");
        // Copied first, because post points into the vector that erase_if rearranges; comparing
        // with post->id during the removal would read a moved or destroyed element.
        std::string const id = post->id;
        std::erase_if(s->posts, [&](Post const& p) { return p.id == id; });
        return reply_success(response, Json{{"deleted", true}, {"id", id}});
      }
    } else if (pieces.size() == 5 && pieces[4] == "like" && method != "GET") {
      return toggle_like(post->liked_by);
    } else if (pieces.size() == 5 && pieces[4] == "replies") {
      if (method == "GET") {
        Json replies = Json::array();
        for (auto const& reply : post->replies) replies.push_back(s->reply_json(reply, post->id, viewer));
        // The total comes from the stored replies, not from the local array that is being moved in
        // the same expression.
        return reply_success(response, Json{{"items", std::move(replies)}, {"total", post->replies.size()}});
      }
      if (method == "POST") {
        if (!require_viewer()) return;
        auto body = request_json(request);
        std::string const content = text_member(body ? *body : Json(), "content");
        if (content.empty() || count_scalar_values(content) > kMaxContentScalars)
          return reply_failure(response, 400, "invalid_content", "回复内容必须为 1～5000 个字");
        post->replies.push_back({s->new_id(), content, *viewer, china_time_text(std::chrono::system_clock::now()), {}});
        return reply_success(response, s->reply_json(post->replies.back(), post->id, viewer));
      }
    } else if (pieces.size() >= 6 && pieces.size() <= 7 && pieces[4] == "replies") {
      // The reply is looked up only within this post, so a valid reply id under another post's
      // address gives 404. This comes before the login check, as it does for posts.
      auto reply = std::find_if(post->replies.begin(), post->replies.end(), [&](Reply const& r) { return r.id == pieces[5]; });
      if (reply == post->replies.end()) return reply_failure(response, 404, "reply_not_found", "回复不存在或已删除");
      if (pieces.size() == 7 && pieces[6] == "like" && method != "GET") return toggle_like(reply->liked_by);
      if (pieces.size() == 6 && method == "DELETE") {
        if (!require_viewer()) return;
        if (reply->author.user_id != viewer->user_id) return reply_failure(response, 403, "forbidden", "只能删除自己的回复");
        // The erase invalidates the iterator, so the id for the answer has to be saved before it.
        std::string const id = reply->id;
        post->replies.erase(reply);
        return reply_success(response, Json{{"deleted", true}, {"id", id}});
      }
    }
    // Reached when the post exists but the method or the rest of the path fits no branch, such as
    // DELETE on the whole "replies" list.
    reply_failure(response, 404, "not_found", "不支持的请求");
  };
  // Doubled slashes anywhere, also between "api" and "community".
  server.Get(R"(/+api/+community/.*)", handle);
  // The lookahead leaves the upload address to the handler registered below; without it this
  // earlier pattern would take those requests and answer 404.
  server.Post(R"(/+api/+community/+(?!uploads/images$).*)", handle);
  server.Delete(R"(/+api/+community/.*)", handle);

  // The request body is the picture itself, not a form. Login is checked first, then the type,
  // then the size, and the lock is taken only for storing.
  server.Post("/api/community/uploads/images", [s](Request const& request, Response& response) {
    auto token = bearer_token(request);
    TokenState token_state = TokenState::Unknown;
    auto viewer = token ? s->accounts.profile_for_access_token(*token, &token_state) : std::nullopt;
    if (!viewer)
      return reply_failure(response, 401,
                           token_state == TokenState::Expired ? "access_token_expired" : "invalid_access_token",
                           "请先登录");
    std::string const media_type = request.get_header_value("Content-Type");
    // The header is compared as a whole, so a type with parameters after it, such as "image/png;
    // x=1", is refused.
    if (media_type != "image/png" && media_type != "image/jpeg" && media_type != "image/webp" && media_type != "image/gif")
      return reply_failure(response, 415, "unsupported_media_type", "仅支持 JPEG、PNG、WebP 或 GIF 图片");
    // An empty body gets the same 413 answer as one that is too large.
    if (request.body.empty() || request.body.size() > kMaxImageBytes)
      return reply_failure(response, 413, "image_too_large", "单张图片必须小于 8 MB");
    std::lock_guard lock(s->mutex);
    // The id has to fit the [0-9a-f]+ pattern of the download route, or the address returned below
    // would not lead to the picture.
    std::string const id = random_hex(12);
    s->images[id] = {media_type, request.body};
    reply_success(response, Json{{"id", id},
                                 {"url", s->options.base_url + "/api/community/images/" + id},
                                 {"mediaType", media_type},
                                 {"size", request.body.size()}});
  });
}

}  // namespace orv::dev_services
