#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The model catalogue of the account service, fetched conditionally (If-None-Match / 304) and kept in
// "models-catalog.json" in the application data folder, from which the default model is read.
inline constexpr std::string_view kModelsCatalogLabel = "模型目录";
inline constexpr std::string_view kModelsCatalogFileName = "models-catalog.json";

// The reply of models_catalog_fetch: `status`, `etag` and `body`, all always present.
struct ModelsCatalogFetchResult {
  std::uint16_t status = 0;        // 304 or a 2xx status
  std::optional<std::string> etag;  // checked and trimmed; none when absent or unusable
  std::optional<Json> body;         // the parsed body of a 2xx answer (JSON null included); none for 304
};
OrderedJson to_json(ModelsCatalogFetchResult const& result);

// The blocking body of the command: the session's token (renewed first when there is none), one request,
// and on a 401, and only then, one renewal and one resend whose answer is final. A blank tag is no tag.
Result<ModelsCatalogFetchResult> fetch_models_catalog(AppHandle& app, std::optional<std::string> if_none_match);
// An answer whose head has arrived: open for reading its body, or failed while the body was on its way.
using ModelsCatalogAnswer = HttpResult<HttpStream>;
int models_catalog_answer_status(ModelsCatalogAnswer const& answer);

// GET /api/models/catalog with the bearer header and, when given, If-None-Match. Returns once the answer's
// head has arrived; fails with the network text when none did (a tag that is no valid header value included).
Result<ModelsCatalogAnswer> send_models_catalog_request(HttpClient const& client, std::string_view access_token,
                                                        std::optional<std::string_view> if_none_match);
// 304: no body is read. Neither 2xx nor 304: the HTTP failure text. 2xx: the body parsed as JSON.
Result<ModelsCatalogFetchResult> read_models_catalog_response(ModelsCatalogAnswer answer);

// Fails with the folder resolver's text when the application has no data folder.
Result<std::filesystem::path> models_catalog_path(AppHandle& app);
// Replaces the cache with `body` written compactly, through the staged write.
Status save_models_catalog(AppHandle& app, Json const& body);
// The id of the first default model of the cached catalogue other than "auto"; none when there is no cache,
// it cannot be read, or it holds no such entry. Never touches the network.
std::optional<std::string> load_cached_catalog_models(AppHandle& app);

}  // namespace orv
