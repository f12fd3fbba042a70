/*
 * Classifies the replies and lines of a stream and turns event texts into Json. The free functions
 * tell whether a reply is an event stream, whether a line is UTF-8, and what text a data line
 * carries, which StreamEventParser can then parse. The parser reads with simdjson and copies the
 * wanted top-level members out through to_json, because simdjson's elements point into buffers
 * that the next parse overwrites.
 */
#include "chat/stream_lines.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "support/text.h"

namespace orv {

bool is_utf8_line(std::string_view line) { return simdjson::validate_utf8(line.data(), line.size()); }

// A bare "data:" line gives an empty text, not nothing; "data: [DONE]" gives "[DONE]".
std::optional<std::string_view> sse_data_text(std::string_view line) {
  if (line.size() < 5 || !line.starts_with("data:")) {
    return std::nullopt;
  }
  return trim_unicode_whitespace(line.substr(5));
}

bool is_event_stream_reply(int status, std::optional<std::string_view> content_type) {
  if (status < 200 || status > 299 || !content_type) {
    return false;
  }
  for (char c : *content_type) {
    auto byte = static_cast<unsigned char>(c);
    // Checked over the whole value before the search, so one byte other than tab or 0x20 to 0x7E
    // makes the answer false even when the media type is there.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
      return false;
    }
  }
  return ascii_lowercase(*content_type).find("text/event-stream") != std::string::npos;
}

}  // namespace orv

namespace orv {

namespace {

// Copies an element and all it holds, recursing once per nesting level; the parser's depth limit
// bounds the recursion.
Json to_json(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      Json object = Json::object();
      for (auto field : simdjson::dom::object(element)) {
        object[std::string(field.key)] = to_json(field.value);  // a repeated key takes its last value
      }
      return object;
    }
    case simdjson::dom::element_type::ARRAY: {
      Json array = Json::array();
      for (auto item : simdjson::dom::array(element)) {
        array.push_back(to_json(item));
      }
      return array;
    }
    case simdjson::dom::element_type::STRING:
      return Json(std::string_view(element));
    case simdjson::dom::element_type::INT64: {
      // Non-negative integers are unsigned, as the JSON reader of the rest of the program makes them.
      std::int64_t number = element;
      return number >= 0 ? Json(static_cast<std::uint64_t>(number)) : Json(number);
    }
    case simdjson::dom::element_type::UINT64:
      return Json(std::uint64_t(element));
    case simdjson::dom::element_type::DOUBLE:
      return Json(double(element));
    case simdjson::dom::element_type::BOOL:
      return Json(bool(element));
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return Json(nullptr);
}

}  // namespace

struct StreamEventParser::Impl {
  // A view of the caller's array, which must outlive the parser.
  std::span<std::string_view const> members;
  simdjson::dom::parser parser;
};

StreamEventParser::StreamEventParser(std::span<std::string_view const> members) : impl_(std::make_unique<Impl>()) {
  impl_->members = members;
  // Sets the nesting limit and a starting capacity; parse grows the buffers when a longer text
  // arrives.
  if (impl_->parser.allocate(64 * 1024, kReplyJsonOptions.max_depth) != simdjson::SUCCESS) {
    throw std::bad_alloc();
  }
}

StreamEventParser::~StreamEventParser() = default;
StreamEventParser::StreamEventParser(StreamEventParser&&) noexcept = default;
StreamEventParser& StreamEventParser::operator=(StreamEventParser&&) noexcept = default;

std::optional<Json> StreamEventParser::parse(std::string_view text) {
  simdjson::dom::element document;
  // The true lets simdjson copy the text into a padded buffer of its own, as it may read some
  // bytes past the end and a string_view promises none there.
  if (impl_->parser.parse(text.data(), text.size(), true).get(document) != simdjson::SUCCESS) {
    // The fast parser refuses a few texts that are still JSON (integers beyond 64 bits); the program's own
    // reader has the last word.
    auto parsed = parse_json(text, kReplyJsonOptions);
    return parsed ? std::optional<Json>(std::move(*parsed)) : std::nullopt;
  }
  if (!document.is_object()) {
    return to_json(document);
  }
  Json event = Json::object();
  for (auto field : simdjson::dom::object(document)) {
    if (std::ranges::find(impl_->members, field.key) != impl_->members.end()) {
      event[std::string(field.key)] = to_json(field.value);
    }
  }
  return event;
}

}  // namespace orv
