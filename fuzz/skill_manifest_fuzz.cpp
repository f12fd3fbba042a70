#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skills/skill_manifest.h"

// The manifest readers of a SKILL.md, with the size the folder checks allow.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kMaxSkillManifestBytes) return 0;
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  (void)orv::parse_skill_front_matter_text(text);
  (void)orv::validate_skill_manifest_text(text);
  (void)orv::check_skill_description_length(text);
  return 0;
}
