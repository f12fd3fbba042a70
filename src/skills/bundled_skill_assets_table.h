#pragma once

#include <array>

#include "skills/bundled_skill_assets.h"

namespace orv {

// The built-in skills shipped with this program carry none of these files, so no row has a digest and none
// admits anything. A built-in skill that brings one fills its row with the file's size and SHA-256.
inline constexpr std::array<BundledSkillAsset, 4> kProgramBundledSkillAssets{{
    {"fonts/SourceHanSansCN-Bold.otf", true, true, 0, ""},
    {"fonts/SourceHanSansCN-Medium.otf", false, true, 0, ""},
    {"fonts/SourceHanSansCN-Regular.otf", true, true, 0, ""},
    {"templates/presentation-template.pptx", false, true, 0, ""},
}};

}  // namespace orv
