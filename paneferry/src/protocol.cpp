/*
 * Turns a request line into a Request and a response into one line of JSON. parse_request streams
 * the line through RequestReader, which uses the nesting depth to decide what a value is: depth 0
 * is the request, depth 1 its members, and deeper values are either built into `args` or ignored.
 * A handler that returns false stops the parse and leaves the reason in error_. The argument
 * readers at the end take single values out of `args`, giving nothing for a missing key or a wrong
 * type.
 */
#include "protocol.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <vector>

namespace pf {
namespace {

// Indexed by the numeric value of HelperErrorCode, so the order must follow the enumerators. A
// code past the end makes at() throw.
constexpr std::array<std::string_view, 14> kErrorCodeNames = {
    "capability_deferred", "unsupported_command", "invalid_request", "target_not_found", "internal_error",
    "unsupported_platform", "capture_failed", "stale_look", "stale_ref", "coordinate_unavailable_for_root",
    "coordinate_blocked", "foreground_required", "occluded_target", "secure_text_unreadable",
};

// The four members in their array order.
constexpr std::array<std::string_view, 4> kMembers = {"protocolVersion", "id", "cmd", "args"};

// Reads a request in one pass: the four members are checked as they arrive and only `args` is kept as a
// value, so unknown members and their contents cost nothing but the parse.
class RequestReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
  bool number_float(number_float_t v, string_t const&) { return value(Json(v)); }
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Inside `args` the key waits in pending_key_ for its value. Among the request's own members,
  // each of the four may occur only once, while an unknown one leaves slot_ at -1 so that its
  // value is ignored. Keys deeper in an ignored member have no effect.
  bool key(string_t& k) {
    if (!builder_.empty()) {
      pending_key_ = std::move(k);
      return true;
    }
    if (depth_ == 1) {
      slot_ = -1;
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (k == kMembers[i]) {
          slot_ = static_cast<int>(i);
        }
      }
      if (slot_ >= 0) {
        if (seen_[slot_]) {
          return fail(fmt::format("duplicate field `{}`", k));
        }
        seen_[slot_] = true;
      }
    }
    return true;
  }

  // Drops the library's prefix: `[json.exception.parse_error.101] parse error` is reported as
  // `parse error`.
  bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) {
    std::string_view text = e.what();
    if (auto const end = text.find("] "); text.starts_with("[json.exception.") && end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
    error_ = std::string(text);
    return false;
  }

  std::string const& error() const { return error_; }
  Request take() { return std::move(request_); }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Which of the four members the value at depth 1 fills, or -1.
  int current_slot() const {
    // In the array form the position names the member. A fifth entry gets -1 and is skipped, but
    // index_ still counts it, so finish() can refuse the length.
    if (array_form_) {
      return index_ < kMembers.size() ? static_cast<int>(index_) : -1;
    }
    return slot_;
  }

  // The builder test must come before the depth test: values inside `args` also lie deeper than 1
  // and would otherwise be dropped as ignored.
  bool value(Json v) {
    if (!builder_.empty()) {
      add_to_builder(std::move(v));
      return true;
    }
    if (depth_ == 0) {
      return fail("expected a request object or array");
    }
    if (depth_ > 1) {
      return true;  // inside an ignored member
    }
    bool const ok = fill_slot(current_slot(), std::move(v));
    ++index_;
    return ok;
  }

  bool fill_slot(int slot, Json v) {
    switch (slot) {
      case 0:
        // The parser delivers a literal without sign, fraction or exponent as unsigned if it fits
        // 64 bits, so -1 and 1.0 are refused as well as 4294967296.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
          request_.protocolVersion = static_cast<std::uint32_t>(v.get<std::uint64_t>());
          return true;
        }
        return fail("invalid value for `protocolVersion`: expected an integer from 0 to 4294967295");
      case 1:
      case 2:
        if (!v.is_string()) {
          return fail(fmt::format("invalid type for `{}`: expected a string", kMembers[slot]));
        }
        (slot == 1 ? request_.id : request_.cmd) = v.get<std::string>();
        return true;
      case 3:
        request_.args = std::move(v);
        return true;
      default:
        return true;
    }
  }

  bool open(Json container) {
    // The depth is raised before the test, so exactly kMaxRequestDepth levels are accepted,
    // counting the request itself and containers in ignored members.
    if (++depth_ > kMaxRequestDepth) {
      return fail(fmt::format("nesting deeper than {} levels", kMaxRequestDepth));
    }
    if (depth_ == 1) {
      array_form_ = container.is_array();
      return true;
    }
    if (!builder_.empty()) {
      builder_.push_back(add_to_builder(std::move(container)));
      return true;
    }
    if (depth_ == 2) {
      int const slot = current_slot();
      if (slot == 3) {
        request_.args = std::move(container);
        builder_.push_back(&request_.args);
      } else if (slot >= 0) {
        return fill_slot(slot, std::move(container));  // refused: the wrong type
      }
    }
    return true;
  }

  bool close() {
    // Closing `args` itself empties the builder, which brings the reader back to handling members.
    // Scalars advance index_ in value(), containers only here once they end, so a member counts
    // once.
    if (!builder_.empty()) {
      builder_.pop_back();
    }
    --depth_;
    if (depth_ == 1) {
      ++index_;  // a compound member value ended
    } else if (depth_ == 0) {
      return finish();
    }
    return true;
  }

  // Runs when the outermost container closes. The array form is checked by length alone, since
  // position gives the names; the object form reports the first missing member in kMembers order.
  bool finish() {
    if (array_form_) {
      if (index_ != kMembers.size()) {
        return fail(fmt::format("invalid length {}, expected an array of 4 members", index_));
      }
      return true;
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (!seen_[i]) {
        return fail(fmt::format("missing field `{}`", kMembers[i]));
      }
    }
    return true;
  }

  // A repeated key inside `args` overwrites the earlier value, so the last one wins. The returned
  // address lets open() push a new container as the next parent.
  Json* add_to_builder(Json v) {
    Json& parent = *builder_.back();
    if (parent.is_object()) {
      Json& slot = parent[pending_key_];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }

  Request request_;
  int depth_ = 0;
  bool array_form_ = false;
  std::size_t index_ = 0;
  int slot_ = -1;
  std::array<bool, 4> seen_{};
  // Only the innermost container grows, so the pointers to it and its ancestors stay valid. An
  // array that moves its elements while growing has no open container among them at that moment.
  std::vector<Json*> builder_;  // the open containers of `args`
  std::string pending_key_;
  std::string error_;
};

// Output without indentation keeps a response on one line, and invalid UTF-8 is replaced because
// strict dumping would throw on it.
std::string dump(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string_view error_code_name(HelperErrorCode code) { return kErrorCodeNames.at(static_cast<std::size_t>(code)); }

std::expected<Request, std::string> parse_request(std::string_view line) {
  RequestReader reader;
  if (!Json::sax_parse(line.begin(), line.end(), &reader)) {
    return std::unexpected(reader.error().empty() ? std::string("malformed request") : reader.error());
  }
  return reader.take();
}

// Parses the line again without exceptions, so a request that parse_request refused can still be
// answered under its id. A syntax error, an array-form request or an id that is not a string gives
// `unknown`.
std::string peek_reply_id(std::string_view line) {
  Json const value = Json::parse(line.begin(), line.end(), nullptr, false);
  if (value.is_object()) {
    if (auto const id = value.find("id"); id != value.end() && id->is_string()) {
      return id->get<std::string>();
    }
  }
  return "unknown";
}

HelperResponse helper_ok(std::string id, Json result) {
  return HelperResponse{.id = std::move(id), .ok = true, .result = std::move(result), .error = std::nullopt};
}

HelperResponse helper_error(std::string id, HelperError error) {
  return HelperResponse{.id = std::move(id), .ok = false, .result = nullptr, .error = std::move(error)};
}

// The outer members are written by hand, which fixes their order. Either `result` or `error`
// appears, chosen by `ok`; a failed response without an error gets a default one.
std::string serialize_response(HelperResponse const& response) {
  std::string out;
  out.reserve(128);
  out += fmt::format("{{\"protocolVersion\":{},\"id\":{},\"ok\":", kProtocolVersion, dump(Json(response.id)));
  if (response.ok) {
    out += "true,\"result\":";
    out += dump(response.result);
  } else {
    HelperError const error = response.error.value_or(HelperError{});
    out += "false,\"error\":{\"message\":";
    out += dump(Json(error.message));
    out += ",\"code\":\"";
    out += error_code_name(error.code);
    out += "\"}";
  }
  out += '}';
  return out;
}

std::string compact_json(Json const& value) { return dump(value); }

namespace {
Json const* member(Json const& args, std::string_view key) {
  if (!args.is_object()) {
    return nullptr;
  }
  auto const it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> text_arg(Json const& args, std::string_view key) {
  Json const* v = member(args, key);
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<bool> flag_arg(Json const& args, std::string_view key) {
  Json const* v = member(args, key);
  if (v == nullptr || !v->is_boolean()) {
    return std::nullopt;
  }
  return v->get<bool>();
}

std::optional<std::uint64_t> unsigned_value(Json const& value) {
  // Fractions, exponents and integers beyond 64 bits are floating values here; negative literals are signed.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// 9223372036854775807 passes and 9223372036854775808 gives nothing, where a plain cast would turn
// it negative.
std::optional<std::int64_t> signed_value(Json const& value) {
  if (value.is_number_unsigned()) {
    auto const v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_arg(Json const& args, std::string_view key) {
  Json const* v = member(args, key);
  return v == nullptr ? std::nullopt : unsigned_value(*v);
}

std::optional<std::int64_t> window_id_arg(Json const& args, std::string_view key) {
  Json const* v = member(args, key);
  return v == nullptr ? std::nullopt : signed_value(*v);
}

}  // namespace pf
