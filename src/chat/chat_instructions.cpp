/*
 * Builds the system text of a chat request: the fixed instructions, plus quoted search results
 * when there are some. build_chat_instructions trims and cuts the results, then passes them
 * through neutralize_block_tags before it puts them between the real tags.
 */
#include "chat/chat_instructions.h"

#include "support/text.h"

namespace orv {
namespace {

constexpr std::string_view kLeftAngleQuote = "\u2039";
constexpr std::string_view kRightAngleQuote = "\u203A";

// Needs at <= content.size(), or the unsigned subtraction would wrap.
bool matches_at(std::string_view content, std::size_t at, std::string_view marker) {
  return content.size() - at >= marker.size() && equals_ignore_ascii_case(content.substr(at, marker.size()), marker);
}

}  // namespace

std::string neutralize_block_tags(std::string_view content, std::string_view tag) {
  std::string const opening = "<" + std::string(tag) + ">";
  std::string const closing = "</" + std::string(tag) + ">";
  std::string out;
  out.reserve(content.size());
  std::size_t at = 0;
  while (at < content.size()) {
    if (matches_at(content, at, opening)) {
      out.append(kLeftAngleQuote).append(tag).append(kRightAngleQuote);
      at += opening.size();
    } else if (matches_at(content, at, closing)) {
      // The tag is written as it was passed in, so "</WEB_SEARCH_RESULTS>" comes out as
      // ‹/web_search_results›.
      out.append(kLeftAngleQuote).append("/").append(tag).append(kRightAngleQuote);
      at += closing.size();
    } else {
      std::size_t next = at;
      decode_utf8_at(content, next);
      out.append(content.substr(at, next - at));
      at = next;
    }
  }
  return out;
}

std::string build_chat_instructions(std::optional<std::string_view> search_results) {
  std::string instructions(chat_base_instructions);
  if (!search_results) {
    return instructions;
  }
  std::string_view results = trim_unicode_whitespace(*search_results);
  if (results.empty()) {
    return instructions;
  }
  // Cutting comes before wrapping, so the closing tag cannot be cut off. Neutralizing swaps each
  // bracket for one quotation mark, which keeps the scalar count within the limit although the
  // byte length grows.
  results = truncate_scalars(results, kMaxSearchResultsChars);
  instructions.append("\n\n<").append(kWebSearchResultsTag).append(">\n");
  instructions.append(neutralize_block_tags(results, kWebSearchResultsTag));
  instructions.append("\n</").append(kWebSearchResultsTag).append(">");
  return instructions;
}

}  // namespace orv
