// The update feed's manifest: any body reads into a release for this platform, nothing, or the failure text;
// a release found is always newer than the running version.
#include "fuzz_support.h"
#include "host/updater_plugin.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  static SemanticVersion const current = *parse_semantic_version("0.1.82");
  auto const release = read_update_manifest(fuzz::as_text(data, size), updater_default_target(), current);
  if (!release) {
    ORV_FUZZ_CHECK(release.error().starts_with("updater: "));
  } else if (*release) {
    ORV_FUZZ_CHECK(compare_semantic_versions((*release)->version, current) > 0);
    ORV_FUZZ_CHECK((*release)->date.is_null() || (*release)->date.is_string());
  }
  return 0;
}
