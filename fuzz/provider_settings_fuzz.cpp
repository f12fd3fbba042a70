// The reader of provider-settings.json: it accepts nothing the strict reader refuses, and settings it reads
// are saved in a layout that reads back to the same settings.
#include "accounts/provider_settings.h"
#include "fuzz_support.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  std::string_view const text = fuzz::as_text(data, size);
  auto const settings = parse_provider_settings(text);
  if (!settings) {
    ORV_FUZZ_CHECK(settings.error().find(" at line ") != std::string::npos);
    return 0;
  }
  ORV_FUZZ_CHECK(fuzz::strict_reader_agrees_with_record(text));
  auto const saved = provider_settings_to_json(*settings);
  auto const again = parse_provider_settings(saved);
  ORV_FUZZ_CHECK(again.has_value() && *again == *settings);
  (void)validate_model_gateway_url(settings->base_url);
  return 0;
}
