#pragma once

// Drives the page of a real window in a GUI test, the way a user would: wait for something to show, type
// into a field, click, read text back, photograph the screen. It goes through the host's test-only script
// evaluation (`evaluate_in_window_for_testing`), so it needs the GTK host's AppHandle (take it in the setup
// hook or at the Ready run event) and must run on a thread of its own, never on the main thread:
//
//   std::thread([&app] {
//     PageDriver page(app, "main", "Orvendale");
//     if (auto shown = page.wait_for("document.querySelector('input[name=username]')"); !shown) ...
//     page.type("input[name=username]", "demo");
//     page.click_text("button", "登录");
//     page.screenshot(artifacts / "login.png");     // the window alone when given its title
//     app.exit(0);
//   }).detach();
//
// Every call answers a failure with a text that says what did not happen; none of them ends the test itself.
// Selectors and texts travel as JSON literals, so any text is safe to pass.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "host/app_handle.h"
#include "host/gtk_host.h"
#include "support/json.h"
#include "support/result.h"

namespace orv::testing {

class PageDriver {
 public:
  // `window_title`: the window's title as X knows it, for screenshots of that window alone; empty: the screen.
  // The script time limit is longer than the start-up gate's 30 s: a command called right after the start waits
  // there until the start-up work is done, which a loaded machine can make slow.
  PageDriver(AppHandle& app, std::string label, std::string window_title = {},
             std::chrono::milliseconds script_timeout = std::chrono::seconds(40))
      : app_(app), label_(std::move(label)), window_title_(std::move(window_title)), script_timeout_(script_timeout) {}

  // Runs `body` as the body of an async function in the page; `return` gives the result as JSON.
  Result<Json> eval(std::string_view body) {
    return evaluate_in_window_for_testing(app_, label_, body, script_timeout_);
  }

  // Polls the JavaScript expression `condition` until it is truthy; a failure names the condition.
  Status wait_for(std::string_view condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::string const body = "return !!(" + std::string(condition) + ");";
    std::string last_error;
    while (true) {
      auto result = eval(body);
      if (result && *result == Json(true)) {
        return ok();
      }
      if (!result) last_error = result.error();
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("timed out waiting for " + std::string(condition) +
                    (last_error.empty() ? "" : " (last error: " + last_error + ")"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // Types `text` into the input or text area that `selector` finds, as the page's own handlers see typing
  // (the native value setter, then an input event: controlled React fields take it up).
  Status type(std::string_view selector, std::string_view text) {
    auto result = eval(find(selector) + R"js(
      el.focus();
      const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, )js" + literal(text) + R"js();
      el.dispatchEvent(new Event('input', { bubbles: true }));
      return true;)js");
    return done(result);
  }

  // Clicks the first element that `selector` finds.
  Status click(std::string_view selector) {
    return done(eval(find(selector) + "el.click(); return true;"));
  }

  // Clicks the first element that `selector` finds whose visible text contains `text`.
  Status click_text(std::string_view selector, std::string_view text) {
    return done(eval("const wanted = " + literal(text) + ";\n" +
                     appearing("[...document.querySelectorAll(" + literal(selector) +
                               ")].find((e) => e.textContent.includes(wanted))") +
                     "if (!el) throw new Error('nothing to click: ' + " + literal(selector) +
                     " + ' with ' + wanted);\nel.click(); return true;"));
  }

  // The text content of the first element that `selector` finds ("" when there is none).
  Result<std::string> text_of(std::string_view selector) {
    auto result = eval("const el = document.querySelector(" + literal(selector) +
                       ");\nreturn el ? el.textContent : '';");
    if (!result) return fail(result.error());
    if (!result->is_string()) return fail("not a text: " + result->dump());
    return result->get<std::string>();
  }

  // Saves the window (with a title given) or else the whole screen as a PNG at `path`, once the page has
  // drawn its next frames. Software rendering is slow to put a page's first frames on the screen: a capture
  // that is still blank is taken again, for up to `patience`.
  Status screenshot(std::filesystem::path const& path,
                    std::chrono::milliseconds patience = std::chrono::seconds(15)) {
    (void)eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    std::string const window = window_title_.empty() ? std::string() : x_window_id(window_title_);
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      // On a loaded machine the X server may refuse a read for a moment ("Resource temporarily
      // unavailable"): taken again until the deadline, like a blank capture.
      bool const captured = capture(window.empty() ? "root" : window, path);
      bool const past = std::chrono::steady_clock::now() >= deadline;
      if (!captured && past) return fail("could not take a screenshot into " + path.string());
      if (captured && (colours(path) > kBlankColours || past)) return ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  // Saves the whole X screen as a PNG at `path` as it is now (ImageMagick's `import`).
  static Status screenshot_screen(std::filesystem::path const& path) {
    if (!capture("root", path)) {
      return fail("could not take a screenshot into " + path.string());
    }
    return ok();
  }

  // A JSON literal of `text`, which is also a JavaScript literal.
  static std::string literal(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  }

 private:
  static std::string find(std::string_view selector) {
    return appearing("document.querySelector(" + literal(selector) + ")") + "if (!el) throw new Error('not found: ' + " +
           literal(selector) + ");\n";
  }

  // `el`, the value of `lookup` once it is not null: views are loaded when first shown, so an element may
  // come a moment after the click that asked for it (at most five seconds).
  static std::string appearing(std::string const& lookup) {
    return "let el = " + lookup + ";\nfor (let i = 0; !el && i < 50; i += 1) {\n"
           "  await new Promise((r) => setTimeout(r, 100));\n  el = " + lookup + ";\n}\n";
  }

  // A capture with no more colours than this shows no page yet (a blank window on the black screen).
  static constexpr int kBlankColours = 16;

  static std::string read_command(std::string const& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
      pclose(pipe);
    }
    return output;
  }

  // The X id of the toplevel titled `title` ("" when there is none): the first one listed bigger than GTK's
  // 10 × 10 client leader.
  static std::string x_window_id(std::string const& title) {
    std::string const tree = read_command("xwininfo -root -tree");
    std::string const needle = "\"" + title + "\": (";
    for (std::size_t at = tree.find(needle); at != std::string::npos; at = tree.find(needle, at + 1)) {
      std::size_t const line_start = tree.rfind('\n', at) + 1;
      std::size_t const line_end = tree.find('\n', at);
      std::string const line = tree.substr(line_start, line_end - line_start);
      if (line.find(" 10x10+") != std::string::npos) continue;
      std::size_t const id_start = line.find("0x");
      if (id_start == std::string::npos) continue;
      return line.substr(id_start, line.find(' ', id_start) - id_start);
    }
    return {};
  }

  static int colours(std::filesystem::path const& path) {
    std::string const count = read_command("convert " + shell_quote(path.string()) + " -format %k info: 2>/dev/null");
    return std::atoi(count.c_str());
  }

  static bool capture(std::string const& window, std::filesystem::path const& path) {
    std::filesystem::create_directories(path.parent_path());
    std::string const command = "import -window " + shell_quote(window) + " " + shell_quote(path.string()) + " 2>/dev/null";
    return std::system(command.c_str()) == 0;
  }

  static std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
      if (c == '\'') quoted += "'\\''";
      else quoted += c;
    }
    return quoted + "'";
  }

  static Status done(Result<Json> const& result) {
    if (!result) return fail(result.error());
    return ok();
  }

  AppHandle& app_;
  std::string label_;
  std::string window_title_;
  std::chrono::milliseconds script_timeout_;
};

}  // namespace orv::testing
