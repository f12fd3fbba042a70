/*
 * Fetches the model catalogue with a bearer token, keeps the parsed body in a cache file and reads
 * the default model back from it. The command runs fetch_models_catalog as a blocking job, which
 * settles tag, client and token, sends, renews once on a 401 and hands the answer to the reader; a
 * second job then saves the body. Failure texts of the fetch reach the caller unchanged. Reading
 * the cached default is a separate path that shares only the file and turns its failures into
 * none.
 */
#include "account_service/models_catalog.h"

#include <fmt/format.h>

#include "account_service/api_response.h"
#include "account_service/authorized_request.h"
#include "account_service/commands.gen.h"
#include "account_service/service_address.h"
#include "account_service/token_source.h"
#include "command/command_call.h"
#include "command/http_clients.h"
#include "host/app_handle.h"
#include "support/files.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "workspace/staged_write.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

std::string catalog_text(std::string_view format) {
  return fmt::format(fmt::runtime(format), kModelsCatalogLabel);
}

// The first ETag header, kept only when every byte is visible ASCII or a tab; trimmed, and none when blank.
std::optional<std::string> usable_etag(HttpHeaders const& headers) {
  auto tag = find_http_header(headers, "ETag");
  if (!tag) return std::nullopt;
  // One bad byte drops the whole tag instead of being cut out: `W/"a1"` is kept, a tag holding the
  // byte 0xE9 is not.
  for (unsigned char const c : *tag) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto const trimmed = trim_unicode_whitespace(*tag);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The model list of a cached catalogue, by the first shape that applies.
Json const* catalog_model_list(Json const& catalog) {
  if (catalog.is_array()) return &catalog;
  if (!catalog.is_object()) return nullptr;
  // A `models` member that is no array does not end the search: {"models":{},"data":[]} still
  // yields the `data` array. The pointer returned points into `catalog`, which must outlive it.
  if (auto models = catalog.find("models"); models != catalog.end() && models->is_array()) return &*models;
  auto data = catalog.find("data");
  if (data == catalog.end()) return nullptr;
  if (data->is_object()) {
    if (auto models = data->find("models"); models != data->end() && models->is_array()) return &*models;
  }
  if (data->is_array()) return &*data;
  return nullptr;
}

// The id of an entry that names the default model; `modelId`, when present, is the only id looked at.
std::optional<std::string> default_entry_id(Json const& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto is_default = entry.find("isDefault");
  if (is_default == entry.end() || !is_default->is_boolean() || !is_default->get<bool>()) return std::nullopt;
  auto id = entry.find("modelId");
  if (id == entry.end()) id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  auto text = id->get<std::string>();
  // Answering none here lets the caller's loop go on to a later default entry.
  if (text == "auto") return std::nullopt;
  return text;
}

}  // namespace

Result<OrderedJson> models_catalog_fetch_command(CommandCall& call, ModelsCatalogFetchArgs& args) {
  AppHandle& app = call.app();
  auto fetched = run_blocking<Result<ModelsCatalogFetchResult>>(
      [&app, tag = std::move(args.if_none_match)]() mutable -> Result<Result<ModelsCatalogFetchResult>> {
        // Two layers: the outer Result tells whether the job ran, the inner one how the fetch
        // went. Building in place wraps even a failed fetch as a finished job, so its own text
        // survives and the general text below is left for the job itself.
        return Result<Result<ModelsCatalogFetchResult>>(std::in_place, fetch_models_catalog(app, std::move(tag)));
      });
  if (!fetched) return fail(catalog_text("{}请求执行失败"));
  auto const result = ORV_TRY(std::move(*fetched));
  // A 304 carries no body and leaves the cached file as it was. The job gets a copy because the
  // reply still needs the body.
  if (result.body) {
    // The cache is a convenience: a failed write changes nothing in the reply.
    (void)run_blocking<bool>([&app, body = *result.body]() -> Result<bool> {
      ORV_TRY(save_models_catalog(app, body));
      return true;
    });
  }
  return to_json(result);
}

OrderedJson to_json(ModelsCatalogFetchResult const& result) {
  OrderedJson out = OrderedJson::object();
  out["status"] = result.status;
  out["etag"] = result.etag ? OrderedJson(*result.etag) : OrderedJson(nullptr);
  // A 304 and a 200 whose JSON is null both show null here; `status` tells them apart.
  out["body"] = result.body ? OrderedJson(*result.body) : OrderedJson(nullptr);
  return out;
}

int models_catalog_answer_status(ModelsCatalogAnswer const& answer) {
  // When the body failed after the head came, the error carries the status, so a 401 is noticed in
  // either form.
  return answer ? answer->head().status : answer.error().status;
}

Result<ModelsCatalogAnswer> send_models_catalog_request(HttpClient const& client, std::string_view access_token,
                                                        std::optional<std::string_view> if_none_match) {
  auto request = HttpRequest::get(account_service_url("/api/models/catalog"));
  request.header("Authorization", bearer_authorization(access_token));
  if (if_none_match) request.header("If-None-Match", std::string(*if_none_match));
  auto opened = client.open(std::move(request));
  // Only a missing head fails here; an answer that broke later is passed on inside a successful
  // result, so that its status can still be judged.
  if (!opened && !opened.error().response_head_received) return fail(catalog_text("{}网络异常，请稍后重试"));
  return ModelsCatalogAnswer(std::move(opened));
}

Result<ModelsCatalogFetchResult> read_models_catalog_response(ModelsCatalogAnswer answer) {
  auto const status = models_catalog_answer_status(answer);
  ModelsCatalogFetchResult result;
  result.status = static_cast<std::uint16_t>(status);
  if (answer) result.etag = usable_etag(answer->head().headers);
  if (status == 304) return result;
  // The status is judged before the body is touched: a 500 whose body broke off is reported as
  // HTTP 500, not as a read failure.
  if (status < 200 || status > 299) {
    return fail(fmt::format("{}请求失败（HTTP {}），请稍后重试或重新登录", kModelsCatalogLabel, status));
  }
  auto body = answer ? answer->read_all() : HttpResult<std::string>(std::unexpected(answer.error()));
  if (!body) return fail(catalog_text("{}响应读取失败"));
  auto parsed = parse_json(*body, JsonReadOptions{.allow_duplicate_keys = true});
  if (!parsed) return fail(catalog_text("{}返回了无法识别的数据"));
  result.body = std::move(*parsed);
  return result;
}

Result<ModelsCatalogFetchResult> fetch_models_catalog(AppHandle& app, std::optional<std::string> if_none_match) {
  std::optional<std::string> tag;
  if (if_none_match) {
    auto const trimmed = trim_unicode_whitespace(*if_none_match);
    if (!trimmed.empty()) tag = std::string(trimmed);
  }
  auto client = account_http_client();
  if (!client) return fail(client.error());
  auto token = current_access_token(app);
  if (!token) {
    token = refresh_access_token(app, std::nullopt);
    if (!token) return fail(token.error());
  }

  auto answer = send_models_catalog_request(*client, *token, tag);
  if (!answer) return fail(answer.error());
  // Only a 401 renews: a 403 or an error code in the body is answered as it is.
  if (models_catalog_answer_status(*answer) == 401) {
    // The refused token goes along as `stale`, so a token renewed meanwhile by another call can
    // serve without a new renewal. The tag is sent again, so the second answer may be a 304; a
    // second 401 ends in the reader's HTTP failure.
    auto renewed = refresh_access_token(app, *token);
    if (!renewed) return fail(renewed.error());
    answer = send_models_catalog_request(*client, *renewed, tag);
    if (!answer) return fail(answer.error());
  }
  return read_models_catalog_response(std::move(*answer));
}

Result<fs::path> models_catalog_path(AppHandle& app) {
  auto const dir = app.app_data_dir();
  // An empty folder joined with the file name would give a relative path, resolved against the
  // working directory.
  if (dir.empty()) return fail("unknown path");
  return dir / kModelsCatalogFileName;
}

Status save_models_catalog(AppHandle& app, Json const& body) {
  auto const path = models_catalog_path(app);
  if (!path) return fail(path.error());
  if (auto created = create_directories_with_mode(path->parent_path(), 0755); !created) return created;
  return write_file_staged(*path, to_compact_json(body));
}

std::optional<std::string> load_cached_catalog_models(AppHandle& app) {
  auto const path = models_catalog_path(app);
  if (!path) return std::nullopt;
  auto text = read_file_text(*path);
  if (!text) return std::nullopt;
  auto catalog = parse_json(*text, JsonReadOptions{.allow_duplicate_keys = true});
  if (!catalog) return std::nullopt;
  auto const* models = catalog_model_list(*catalog);
  if (models == nullptr) return std::nullopt;
  for (auto const& entry : *models) {
    // The first match in list order wins; entries without a usable id are passed over.
    if (auto id = default_entry_id(entry)) return id;
  }
  return std::nullopt;
}


}  // namespace orv
