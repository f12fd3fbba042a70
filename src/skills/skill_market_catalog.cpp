/*
 * Fetches one page of the public skill directory, with the user's token or without one, as the
 * viewer flag says. Both ways send the same query; the one without a token sends the request and
 * checks the answer here. The command handler runs the fetch as a blocking job and unwraps its
 * result.
 */
#include "skills/skill_market_catalog.h"

#include <algorithm>

#include <fmt/format.h>

#include "account_service/api_response.h"
#include "account_service/authorized_request.h"
#include "command/command_call.h"
#include "command/http_clients.h"
#include "skills/commands.gen.h"
#include "support/thread_pool.h"

namespace orv {

namespace {

constexpr std::string_view kDirectoryLabel = "公开 Skill 目录";
constexpr std::string_view kDirectoryPath = "/api/public-skills";

}  // namespace

Result<Json> fetch_public_skill_directory(AppHandle& app, std::uint32_t page, std::uint32_t limit,
                                          std::optional<std::string> const& search, bool viewer) {
  // Page 0 becomes 1 and the limit is held to 1 to 100. Without a search text the parameter is
  // still sent, empty.
  FormPairs const query = {{"page", std::to_string(page == 0 ? 1 : page)},
                           {"limit", std::to_string(std::clamp<std::uint32_t>(limit, 1, 100))},
                           {"search", search.value_or("")}};
  if (viewer) {
    return authorized_request(app, kDirectoryLabel, [query](HttpClient const&, std::string_view token) {
      return build_url_get_request(token, kDirectoryPath, query);
    });
  }
  auto client = account_http_client();
  if (!client) return fail(std::move(client.error()));
  auto sent = client->send(HttpRequest::get(account_service_request_url(kDirectoryPath, query)));
  // Without a response head there is no status to judge, so this is a network error. If the body
  // broke off after the head, the status and the body's error both go to read_api_json.
  if (!sent && !sent.error().response_head_received) return fail(api_network_error(kDirectoryLabel));
  auto const status = static_cast<std::uint16_t>(sent ? sent->status : sent.error().status);
  auto const body = sent ? Result<std::string>(std::move(sent->body)) : Result<std::string>(fail(sent.error().message));
  auto answer = read_api_json(status, body, kDirectoryLabel);
  if (!answer) return fail(std::move(answer.error()));
  return check_api_envelope(answer->status, std::move(answer->value), kDirectoryLabel);
}

Result<OrderedJson> skill_market_public_list_command(CommandCall& call, SkillMarketPublicListArgs& args) {
  auto& app = call.app();
  auto outcome = run_blocking<Result<Json>>(
      [&app, page = args.page, limit = args.limit, search = std::move(args.search), viewer = args.viewer.value_or(false)] {
        // The inner result keeps a failed fetch apart from a job that could not run.
        return Result<Result<Json>>(std::in_place, fetch_public_skill_directory(app, page, limit, search, viewer));
      });
  if (!outcome) return fail(fmt::format(fmt::runtime(kSkillJobFailedFormat), outcome.error()));
  return std::move(*outcome);
}

}  // namespace orv
