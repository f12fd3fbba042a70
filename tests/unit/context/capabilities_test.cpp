/*
 * Tests who may call which command, at three levels: the contents of the access table, the
 * decisions taken from it, and the label patterns that the decisions rest on. A decision combines
 * the window label, the origin of the page and the command name, and a refusal gives the same
 * message whatever its cause. The denial test changes a table of its own; the other tests read the
 * one from command_access_table() or need none.
 */
#include "context/capabilities.h"

#include <gtest/gtest.h>

#include <map>

namespace orv {
namespace {

TEST(Capabilities, TableGrantsEachCommandOnceToMainAndTaskWindowsOfLocalPages) {
  CommandAccessTable const& table = command_access_table();
  EXPECT_EQ(table.allowed.size(), 110u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.own_commands_governed);
  std::map<std::string, int> per_plugin;
  for (auto const& [command, grants] : table.allowed) {
    ASSERT_TRUE(command.starts_with("plugin:")) << command;
    // Cuts out the plugin name between the 7 characters of "plugin:" and the bar. In
    // "plugin:window|close" the bar is at index 13, so 13 - 7 = 6 characters remain: "window".
    per_plugin[command.substr(7, command.find('|') - 7)]++;
    // Fatal, since front() needs an element. One grant per command also means that no second grant
    // can widen its windows unnoticed.
    ASSERT_EQ(grants.size(), 1u) << command;
    CommandGrant const& grant = grants.front();
    ASSERT_EQ(grant.window_patterns.size(), 2u);
    EXPECT_EQ(grant.window_patterns[0].source(), "main");
    EXPECT_EQ(grant.window_patterns[1].source(), "task-*");
    EXPECT_TRUE(grant.webview_patterns.empty());
    EXPECT_EQ(grant.context, GrantContext::Local);
    EXPECT_FALSE(grant.scope_id.has_value());
  }
  // These counts add up to the 110 commands asserted above, so granting one more command means
  // changing both places.
  std::map<std::string, int> const expected = {
      {"app", 8},  {"clipboard-manager", 2}, {"dialog", 3}, {"event", 4},     {"image", 5},
      {"menu", 22}, {"notification", 4},     {"path", 8},   {"process", 1},   {"resources", 1},
      {"tray", 12}, {"updater", 4},          {"webview", 4}, {"window", 32},
  };
  EXPECT_EQ(per_plugin, expected);
}

TEST(Capabilities, AccessDecisions) {
  constexpr std::string_view kApp = "app://localhost";
  struct Case {
    std::string_view window;
    std::string_view origin;
    std::string_view command;
    bool allowed;
  };
  Case const cases[] = {
      {"task-1700000000000", kApp, "plugin:window|close", true},
      {"Task-1", kApp, "plugin:window|close", false},
      {"task-", kApp, "plugin:window|close", true},
      {"task", kApp, "plugin:window|close", false},
      {"main", kApp, "plugin:window|close", true},
      {"main2", kApp, "plugin:window|close", false},
      {"xmain", kApp, "plugin:window|close", false},
      {"main", kApp, "plugin:window|set_title", false},
      {"main", kApp, "plugin:window|is_maximized", true},
      {"main", kApp, "plugin:process|restart", true},
      {"main", kApp, "plugin:process|exit", false},
      {"main", kApp, "plugin:clipboard-manager|write_image", true},
      {"main", kApp, "plugin:clipboard-manager|write_text", false},
      {"main", kApp, "plugin:updater|download_and_install", true},
      {"main", kApp, "plugin:webview|create_webview", false},
      {"main", kApp, "plugin:notification|cancel", false},
      {"main", kApp, "plugin:window", false},
      {"main", "orvenvideo://localhost", "plugin:event|listen", true},
      // The program's own commands go on to the dispatcher from local pages, known to it or not.
      {"main", kApp, "open_task_window", true},
      {"task-42", kApp, "open_task_window", true},
      {"main", kApp, "no_such_command", true},
      // The login window shows remote pages: nothing reaches the program from it.
      {"dingtalk-oauth", kApp, "plugin:window|close", false},
      {"dingtalk-oauth", "https://login.dingtalk.com", "plugin:window|close", false},
      {"dingtalk-oauth", "https://login.dingtalk.com", "dingtalk_oauth_ticket_exchange", false},
      // A remote page is refused even in the main window.
      {"main", "https://example.com", "plugin:window|close", false},
      {"main", "https://example.com", "open_task_window", false},
      {"main", "app://localhost.example.com", "open_task_window", false},
      {"main", "", "open_task_window", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + std::string(c.origin) + " " + std::string(c.command));
    Status status = check_command_access(c.window, c.origin, c.command);
    EXPECT_EQ(status.has_value(), c.allowed);
    if (!status) {
      EXPECT_EQ(status.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(Capabilities, DenialWinsOverAGrant) {
  // Builds a separate table, so the denial added here does not reach the tests that use
  // command_access_table().
  CommandAccessTable table = build_command_access_table();
  CommandGrant deny;
  // The denial names task windows alone. The main window keeps the same command, which shows that
  // a denial takes away just what its patterns match.
  deny.window_patterns.emplace_back("task-*");
  table.denied["plugin:window|close"].push_back(std::move(deny));
  RequestOrigin local = classify_origin("app://localhost");
  EXPECT_TRUE(table.check("main", "main", local, "plugin:window|close").has_value());
  EXPECT_EQ(table.check("task-1", "task-1", local, "plugin:window|close").error(),
            "Command plugin:window|close not allowed by ACL");
}

TEST(Capabilities, LabelPatterns) {
  struct Case {
    std::string_view pattern;
    std::string_view label;
    bool matches;
  };
  // The star is the only special character: "[a]" matches itself and "?" is an ordinary character.
  // Text on both sides of a star must not overlap, so "ab*b" needs at least three characters and
  // refuses "ab". "*-*-*" needs two hyphens, which "a-b" lacks.
  Case const cases[] = {
      {"main", "main", true},     {"main", "Main", false},   {"main", "mai", false},    {"main", "", false},
      {"task-*", "task-", true},  {"task-*", "task-9", true}, {"task-*", "TASK-9", false}, {"*", "", true},
      {"*", "any", true},         {"", "", true},            {"", "x", false},           {"a*b", "ab", true},
      {"a*b", "axxb", true},      {"a*b", "axxbc", false},   {"ab*b", "ab", false},      {"*-*-*", "a-b-c", true},
      {"*-*-*", "a-b", false},    {"a**c", "abc", true},     {"[a]", "[a]", true},        {"a?", "ab", false},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(LabelPattern(std::string(c.pattern)).matches(c.label), c.matches)
        << "'" << c.pattern << "' against '" << c.label << "'";
  }
}

}  // namespace
}  // namespace orv
