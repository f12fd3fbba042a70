/*
 * Builds the product headers that accompany requests, either appended to a header list or as a
 * JSON object in text form. The client headers are the common base, and the conversation variant
 * adds counts to them.
 */
#include "chat/product_headers.h"

#include "support/json.h"

namespace orv {

// Appends without looking for existing entries, so a second call on the same list would add the
// headers twice.
HeaderList& apply_client_headers(HeaderList& request, std::string_view app_version, std::string_view mode) {
  request.emplace_back("X-Orvendale-Version", app_version);
  request.emplace_back("X-Orvendale-Mode", mode);
  request.emplace_back("X-Orvendale-Engine-Version", kEngineVersion);
  request.emplace_back("X-Orvendale-Context-Guard", kContextGuard);
  return request;
}

HeaderList& apply_conversation_headers(HeaderList& request, std::string_view app_version, std::string_view mode,
                                       std::optional<ConversationStats> const& stats) {
  apply_client_headers(request, app_version, mode);
  // Without statistics the four count headers are absent rather than sent as zero.
  if (stats) {
    request.emplace_back("X-Orvendale-Message-Count", std::to_string(stats->message_count));
    request.emplace_back("X-Orvendale-Text-Chars", std::to_string(stats->text_chars));
    request.emplace_back("X-Orvendale-Image-Count", std::to_string(stats->image_count));
    request.emplace_back("X-Orvendale-Image-Bytes", std::to_string(stats->image_bytes));
  }
  return request;
}

std::string pi_request_headers_json(std::string_view app_version) {
  HeaderList headers;
  apply_client_headers(headers, app_version, product_mode::kTask);
  Json object = Json::object();
  for (auto const& [name, value] : headers) {
    // Assigning by name would merge equal names into one entry; the client headers all have
    // different names, so each is kept.
    object[name] = value;
  }
  return to_compact_json(object);
}

}  // namespace orv
