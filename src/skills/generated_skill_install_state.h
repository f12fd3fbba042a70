#pragma once

namespace orv {

// The running installs of generated skills; its fields come with the skills subsystem.
struct GeneratedSkillInstallState {};

}  // namespace orv
