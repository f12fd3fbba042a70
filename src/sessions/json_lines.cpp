/*
 * Turns one line of JSON into a Json value or into its type and id texts. Both entry points give
 * the line to the simdjson parser held in Impl and, when it accepts, read the result from
 * simdjson's tree; otherwise parse_json reads the line again with the stored options and its
 * answer is final. The tree lives in the parser's own buffers and the next parse replaces it, so
 * each call copies what it returns, and two threads must not share one parser.
 */
#include "sessions/json_lines.h"

#include <new>

#include <simdjson.h>

#include "sessions/simdjson_values.h"

namespace orv {

namespace {

std::optional<std::string> text_member(Json const& object, char const* key) {
  auto const found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// Recurses once per nesting level, bounded by the depth given to the parser. Assigning by key lets
// a repeated key overwrite the earlier value: {"a":1,"a":2} becomes {"a":2}.
Json json_from_simdjson(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      Json object = Json::object();
      for (auto field : simdjson::dom::object(element)) object[std::string(field.key)] = json_from_simdjson(field.value);
      return object;
    }
    case simdjson::dom::element_type::ARRAY: {
      Json array = Json::array();
      for (auto item : simdjson::dom::array(element)) array.push_back(json_from_simdjson(item));
      return array;
    }
    case simdjson::dom::element_type::STRING:
      return Json(std::string_view(element));
    case simdjson::dom::element_type::INT64:
      return Json(std::int64_t(element));
    // simdjson reports UINT64 just for integers above 9223372036854775807. A case of its own keeps
    // them exact, where a double would round them.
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

struct JsonLineParser::Impl {
  simdjson::dom::parser parser;
  JsonReadOptions options;

  explicit Impl(JsonReadOptions const& read_options) : options(read_options) {
    // One level less than the program's reader: a line at its limit is left to that reader to decide.
    if (parser.allocate(64 * 1024, options.max_depth - 1) != simdjson::SUCCESS) throw std::bad_alloc();
  }

  bool fast(std::string_view line, simdjson::dom::element& document) {
    // The true lets simdjson copy the line when the bytes behind it may not be readable: it reads
    // past the end, and a string_view promises no padding.
    return parser.parse(line.data(), line.size(), true).get(document) == simdjson::SUCCESS;
  }
};

JsonLineParser::JsonLineParser(JsonReadOptions const& options) : impl_(std::make_unique<Impl>(options)) {}
JsonLineParser::~JsonLineParser() = default;

Result<Json> JsonLineParser::parse(std::string_view line) {
  simdjson::dom::element document;
  if (impl_->fast(line, document)) return json_from_simdjson(document);
  return parse_json(line, impl_->options);
}

std::optional<JsonLineParser::Facts> JsonLineParser::facts(std::string_view line) {
  Facts facts;
  simdjson::dom::element document;
  if (impl_->fast(line, document)) {
    if (!document.is_object()) return facts;
    facts.object = true;
    for (auto field : simdjson::dom::object(document)) {
      if (field.key != "type" && field.key != "id") continue;
      std::optional<std::string>& slot = field.key == "type" ? facts.type : facts.id;
      // A repeated key: the last one counts.
      slot.reset();
      // The reset comes before this test, so {"id":"a","id":5} leaves no id, just as text_member
      // finds none on the slower path.
      if (field.value.is_string()) slot = std::string(std::string_view(field.value));
    }
    return facts;
  }
  auto parsed = parse_json(line, impl_->options);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) return facts;
  facts.object = true;
  facts.type = text_member(*parsed, "type");
  facts.id = text_member(*parsed, "id");
  return facts;
}

}  // namespace orv
