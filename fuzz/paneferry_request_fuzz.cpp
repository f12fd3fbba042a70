// paneferry's request line reader: what a request line parses into, and the response line the reader writes
// for one that does not parse, which must always be one line of JSON.
#include "fuzz_check.h"
#include "protocol.h"
#include "text.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace pf;
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  if (!is_valid_utf8(bytes)) {
    return 0;  // the reader stops at such a line before parsing it
  }
  std::string_view const line = trim_unicode_whitespace(bytes);
  auto const request = parse_request(line);
  HelperResponse response;
  if (request) {
    // What was read comes back out of a request written from it.
    Json const again = {{"protocolVersion", request->protocolVersion}, {"id", request->id}, {"cmd", request->cmd}, {"args", request->args}};
    auto const reread = parse_request(compact_json(again));
    ORV_FUZZ_CHECK(reread.has_value());
    ORV_FUZZ_CHECK(reread->id == request->id && reread->cmd == request->cmd && reread->protocolVersion == request->protocolVersion);
    response = helper_ok(request->id, request->args);
  } else {
    ORV_FUZZ_CHECK(!request.error().empty());
    response = helper_error(peek_reply_id(line), HelperError{"Invalid request: " + request.error(), HelperErrorCode::invalid_request});
  }
  std::string const text = serialize_response(response);
  ORV_FUZZ_CHECK(text.find('\n') == std::string::npos);
  Json const parsed = Json::parse(text, nullptr, false);
  ORV_FUZZ_CHECK(parsed.is_object() && parsed["protocolVersion"] == 4);
  return 0;
}
