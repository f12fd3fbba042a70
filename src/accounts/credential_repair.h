#pragma once

#include <string_view>

#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kResetNotConfirmedText = "请先确认重置本机登录存储";
inline constexpr std::string_view kResetDuringRefreshText = "登录状态正在刷新，请稍后再修复";
inline constexpr std::string_view kTaskStateUnavailableText = "任务状态不可用";
inline constexpr std::string_view kResetWithTasksText = "请先停止并关闭工程任务，再重置登录存储";

// Forgets the login on this machine: the model key (vault and session), the access token, the vault's refresh
// token, `provider-settings.json`, and the agent runtime's `models.yml` and `config.yml` in the agent home
// folder. Every step runs whatever the others answer, so a repeated call finishes a partial one; the answer
// is the first failure of the credentials, else the first failed removal (a missing file is removed). When
// the settings path or the agent home cannot be resolved, that text comes back and no file is removed.
// Holds the session's refresh lock, so a renewal in flight finishes first and none can store its tokens
// over the cleared state.
Status clear_login_session(AppHandle& app);

// Forgets the model key and removes the agent runtime's `config.yml`; everything else of the login stays.
// A folder or file failure wins over the key's.
Status clear_model_session(AppHandle& app);

// Sets a damaged credential vault aside and forgets the login. Refused unless `confirmed`, while a renewal
// holds the refresh lock (never waited for) or while any agent task is registered; a healthy vault answers
// the vault's own refusal and nothing is cleared.
Status reset_damaged_credentials(AppHandle& app, bool confirmed);

}  // namespace orv
