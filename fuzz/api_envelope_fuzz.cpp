// The account and community services' answers: any body, under the status the first bytes choose, reads into
// a document or a finished message, and the envelope check and field searches never fail on its shape.
#include "account_service/api_response.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  if (size < 2) return 0;
  std::uint16_t const status = static_cast<std::uint16_t>(100 + (data[0] | data[1] << 8) % 500);
  std::string_view const body = fuzz::as_text(data + 2, size - 2);

  auto const read = read_api_json(status, Result<std::string>(std::string(body)), "积分查询");
  if (!read) {
    ORV_FUZZ_CHECK(!read.error().empty());
    return 0;
  }
  ORV_FUZZ_CHECK(read->status == status);
  Json const& value = read->value;
  (void)find_json_field(value, {"data", "user", "token"});
  (void)json_text_field(value, {"message", "error", "username"});
  (void)json_number_field(value, {"points", "balance"});
  (void)is_access_token_rejected(status, value);
  auto const checked = check_api_envelope(status, value, "积分查询");
  if (checked) ORV_FUZZ_CHECK(status >= 200 && status <= 299 && *checked == value);
  else ORV_FUZZ_CHECK(!checked.error().empty());
  return 0;
}
