#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

inline constexpr std::string_view kCommunityContextLabel = "Lumarel";
inline constexpr std::string_view kCommunityBaseUrlInvalidText = "Lumarel服务地址无效";
inline constexpr std::string_view kCommunityBaseUrlInsecureText = "Lumarel服务必须使用 HTTPS（本机地址除外）";
inline constexpr std::string_view kCommunityPathInvalidText = "Lumarel请求路径无效";
inline constexpr std::string_view kCommunityPathUnsupportedText = "不支持的Lumarel请求路径";

// The community service base URL of this build, checked on every use: it must parse, use https (http only
// for the hosts localhost and 127.0.0.1) and carry neither a query nor a fragment. The answer is the
// configured text itself, trimmed and without trailing slashes.
Result<std::string> community_base_url();

// One path piece of a post or reply id: strictly percent-decoded, valid UTF-8, neither empty nor "." or
// "..", free of "/", "\" and NUL, and at most 128 characters.
bool is_valid_community_id(std::string_view piece);

// The URL of `base` followed directly by `path` (trimmed already), in its normalised form, when the path is
// one of the community service's addresses: overview, me, the posts list (the only one taking a query:
// `kind` and `q`), a post, its replies, its like, one reply and its like.
Result<std::string> community_request_url(std::string_view base, std::string_view path);

// Tests only: replaces the build's configured text for the whole process; nullopt restores it.
void set_community_base_url_for_testing(std::optional<std::string> base_url);

}  // namespace orv
