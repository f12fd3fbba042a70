#pragma once

#include <string_view>

#include "agent_runtime/computer_use_status.h"
#include "support/result.h"

namespace orv {


inline constexpr std::string_view kPermissionPaneMacOnlyText = "系统授权面板仅 macOS 提供";
inline constexpr std::string_view kPermissionPaneUnknownText = "未知的授权面板";
inline constexpr std::string_view kSystemSettingsMacOnlyText = "系统设置打开仅支持 macOS";

// The system permission panes exist only on macOS: none of these touches a file, a process or shared state.

// Registering asks nothing of the system; the answer is the status itself.
ComputerUseStatus cu_permission_register();
ComputerUseStatus cu_permission_status();
// Always fails: kPermissionPaneMacOnlyText for exactly "accessibility" or "screenRecording", else
// kPermissionPaneUnknownText.
Status cu_permission_pane(std::string_view kind);
// Always fails with kSystemSettingsMacOnlyText.
Status open_system_preferences_privacy();

}  // namespace orv
