#include "skills/skill_market_catalog.h"

#include <algorithm>

#include <fmt/format.h>

#include "account_service/api_response.h"
#include "account_service/authorized_request.h"
#include "command/command_call.h"
#include "command/http_clients.h"
#include "layout/data_folder_layout.h"
#include "skills/commands.gen.h"
#include "skills/skill_manifest.h"
#include "skills/skill_market_download.h"
#include "skills/skill_removal.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {

namespace {

constexpr std::string_view kDirectoryLabel = "公开 Skill 目录";
constexpr std::string_view kDirectoryPath = "/api/public-skills";

// The marker's digest when it is one (64 hexadecimal digits), else nothing.
std::optional<std::string> installed_digest(std::filesystem::path const& folder) {
  auto marker = read_file_capped(folder / kMarketplaceMarkerFile, 4096);
  if (!marker || marker->size() != 64 || !std::ranges::all_of(*marker, is_hex_digit)) return std::nullopt;
  return std::move(*marker);
}

}  // namespace

void describe_installed_marketplace_skills(Json& page, std::filesystem::path const& skills_folder) {
  if (!page.is_object() || !page.contains("data") || !page["data"].is_object()) return;
  Json& data = page["data"];
  if (!data.contains("items") || !data["items"].is_array()) return;
  for (Json& item : data["items"]) {
    if (!item.is_object()) continue;
    Json installed = nullptr;
    bool current = false;
    auto const id = item.find("id");
    if (id != item.end() && id->is_string() && is_valid_marketplace_skill_id(id->get_ref<std::string const&>())) {
      auto const folder = skills_folder / fmt::format("orvendale-market-{}", id->get_ref<std::string const&>());
      if (auto digest = installed_digest(folder)) {
        auto const wanted = item.find("sha256");
        current = wanted != item.end() && wanted->is_string() &&
                  *digest == wanted->get_ref<std::string const&>() &&
                  read_skill_manifest_text(folder, false).has_value();
        installed = std::move(*digest);
      }
    }
    item["installedSha256"] = std::move(installed);
    item["installedCurrent"] = current;
  }
}

Result<Json> fetch_public_skill_directory(AppHandle& app, std::uint32_t page, std::uint32_t limit,
                                          std::optional<std::string> const& search, bool viewer) {
  FormPairs const query = {{"page", std::to_string(page == 0 ? 1 : page)},
                           {"limit", std::to_string(std::clamp<std::uint32_t>(limit, 1, 100))},
                           {"search", search.value_or("")}};
  if (viewer) {
    return authorized_request(app, kDirectoryLabel, [query](HttpClient const&, std::string_view token) {
      return build_url_get_request(token, kDirectoryPath, query);
    });
  }
  auto client = ORV_TRY(account_http_client());
  auto sent = client.send(HttpRequest::get(account_service_request_url(kDirectoryPath, query)));
  if (!sent && !sent.error().response_head_received) return fail(api_network_error(kDirectoryLabel));
  auto const status = static_cast<std::uint16_t>(sent ? sent->status : sent.error().status);
  auto const body = sent ? Result<std::string>(std::move(sent->body)) : Result<std::string>(fail(sent.error().message));
  auto answer = ORV_TRY(read_api_json(status, body, kDirectoryLabel));
  return check_api_envelope(answer.status, std::move(answer.value), kDirectoryLabel);
}

Result<OrderedJson> skill_market_public_list_command(CommandCall& call, SkillMarketPublicListArgs& args) {
  auto& app = call.app();
  auto outcome = run_blocking<Result<Json>>(
      [&app, page = args.page, limit = args.limit, search = std::move(args.search), viewer = args.viewer.value_or(false)] {
        return Result<Result<Json>>(std::in_place, fetch_public_skill_directory(app, page, limit, search, viewer));
      });
  if (!outcome) return fail(fmt::format(fmt::runtime(kSkillJobFailedFormat), outcome.error()));
  if (*outcome) {
    // Without a data folder nothing is installed to compare with.
    if (auto folder = resolve_data_folder(app)) describe_installed_marketplace_skills(**outcome, folder->agent_skills());
  }
  return std::move(*outcome);
}

}  // namespace orv
