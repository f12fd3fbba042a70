#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/remote_web_window.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The DingTalk login window: DingTalk's pages and the account service's callback in a window of remote
// pages (no bridge, no events, no IPC). It holds the state cookie that the callback expects, keeps the user on
// trusted hosts and turns the success page into the event `dingtalk-oauth-ticket` for the app windows.

inline constexpr std::string_view kDingTalkWindowLabel = "dingtalk-oauth";
inline constexpr std::string_view kDingTalkWindowTitle = "钉钉登录 · Orvendale";
inline constexpr std::string_view kDingTalkTicketEvent = "dingtalk-oauth-ticket";
inline constexpr std::string_view kDingTalkErrorEvent = "dingtalk-oauth-error";
inline constexpr std::string_view kMissingTicketText = "钉钉登录成功页缺少票据，请重试";

// Builds the window (or hides and re-uses the open one), sets the state cookie and loads the address.
Status open_dingtalk_oauth_window(AppHandle& app, std::string const& authorize_url, std::string const& state);
// Sets the state cookie for "/" and "/api/auth/dingtalk" on the account service host, then loads the address.
Status prime_dingtalk_oauth_webview(RemoteWebWindow& window, std::string const& authorize_url,
                                    std::string const& state);
// Succeeds when there is no window.
Status close_dingtalk_oauth_window(AppHandle& app);
// The command dingtalk_oauth_cancel.
Status dingtalk_oauth_cancel(AppHandle& app);

// The window's handlers (main thread). Window work goes to tasks on the worker pool.
NavigationPolicy handle_dingtalk_oauth_callback(AppHandle& app, std::string const& address);
void on_dingtalk_oauth_new_window(AppHandle& app, std::string const& address);
void on_dingtalk_oauth_page_load(AppHandle& app, std::string const& address, PageLoadEvent event);

// One start-up log line "<kind>: <message>" under the tag "dingtalk-oauth", through the writer in place.
void log_dingtalk_oauth(std::string_view kind, std::string_view message);

// Writes one line under a tag. The start-up log belongs to the shell, above this folder, so the shell puts
// its writer in (manage_subsystem_hooks); until then the lines are dropped. Returns the writer that was in
// place; any thread.
using DingTalkOAuthLogWriter = std::function<void(std::string_view tag, std::string_view line)>;
DingTalkOAuthLogWriter set_dingtalk_oauth_log_writer(DingTalkOAuthLogWriter writer);

}  // namespace orv
