#pragma once

// Steps that many GUI walks against the dev services share, taken as a user would: signing in to the demo
// account through the account view, starting a task from the task view, and dictating into the composer.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"
#include "tests/gui/page_driver.h"
#include "tools/dev-services/account_service.h"

namespace orv::testing {

// Fills the shown login form with the dev services' demo account and waits for its profile (or names the
// login error).
inline Status submit_dev_services_login(PageDriver& page) {
  if (auto s = page.type("input[name=username]", dev_services::kDemoUsername); !s) return s;
  if (auto s = page.type("input[name=password]", dev_services::kDemoPassword); !s) return s;
  if (auto s = page.click("form button[type=submit]"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=profile-name]')"); !s) {
    auto error = page.text_of("[data-testid=login-error]");
    return fail(s.error() + (error && !error->empty() ? " (login error: " + *error + ")" : ""));
  }
  return ok();
}

// Puts `folder` in the durable workspace list and loads the page again, as a restart would; waits for the new
// document's sidebar to show it. The save goes on top of what is stored (the page itself may have saved
// already, and the old document may save once more while it goes), and a refused save is an error.
inline Status reload_with_workspace(PageDriver& page, std::filesystem::path const& folder) {
  auto saved = page.eval(
      "const stored = await window.__ORVENDALE__.invoke('durable_workspace_state_load');\n"
      "const values = { ...stored.values, 'orvendale-workspaces': JSON.stringify([" +
      PageDriver::literal(folder.string()) +
      "]) };\n"
      "const accepted = await window.__ORVENDALE__.invoke('durable_workspace_state_save', "
      "{ snapshot: { version: 1, revision: stored.revision + 1000, values } });\n"
      "if (accepted !== true) throw new Error('the workspace list was not saved');\n"
      "window.__oldDocument = true; location.reload(); return true;");
  if (!saved) return fail(saved.error());
  // The old document answers for a moment after the reload: wait for the new one.
  auto shown = page.wait_for("!window.__oldDocument && document.querySelector('.side-link')", std::chrono::seconds(60));
  if (!shown) {
    // Which document shows, and what the store holds now (another save may have gone over this one).
    auto state = page.eval(
        "const stored = await window.__ORVENDALE__.invoke('durable_workspace_state_load');\n"
        "return JSON.stringify({ oldDocument: window.__oldDocument === true, stored });");
    return fail(shown.error() + "; " + (state ? state->dump() : state.error()));
  }
  return shown;
}

inline Status sign_in_to_dev_services(PageDriver& page) {
  using namespace std::chrono_literals;
  if (auto s = page.wait_for("document.querySelector('.nav-item')", 60s); !s) return s;
  if (auto s = page.click_text(".nav-item", "账户"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('input[name=username]')"); !s) return s;
  return submit_dev_services_login(page);
}

// Starts a task from the task view with its first `message`: in `folder`, typed in as another path, or without
// a project folder when `folder` is empty. With `filled_form` given, a screenshot of the form goes there just
// before sending.
inline Status start_task(PageDriver& page, std::filesystem::path const& folder, std::string_view message,
                         std::filesystem::path const& filled_form = {}) {
  if (auto s = page.click_text(".nav-item", "任务"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('select[aria-label=项目文件夹]')"); !s) return s;
  // The select is a controlled field: its value goes in through the native setter, then a change event.
  auto chosen = page.eval(R"js(
    const select = document.querySelector('select[aria-label=项目文件夹]');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, )js" +
                          PageDriver::literal(folder.empty() ? "" : "__custom") + R"js();
    select.dispatchEvent(new Event('change', { bubbles: true }));
    return true;)js");
  if (!chosen) return fail(chosen.error());
  if (!folder.empty()) {
    if (auto s = page.wait_for("document.querySelector('input[aria-label=文件夹路径]')"); !s) return s;
    if (auto s = page.type("input[aria-label=文件夹路径]", folder.string()); !s) return s;
  }
  if (auto s = page.type("textarea[aria-label=任务消息]", message); !s) return s;
  if (auto s = page.wait_for("!document.querySelector('.task-new button.send').disabled"); !s) return s;
  if (!filled_form.empty()) {
    if (auto s = page.screenshot(filled_form); !s) return s;
  }
  return page.click(".task-new button.send");
}

// Presses the composer's voice button and waits until it records, or names the error it showed instead.
inline Status start_voice_input(PageDriver& page) {
  if (auto s = page.click("[data-testid=voice-input]"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=voice-input]')?.dataset.state === 'recording' || "
                             "document.querySelector('[data-testid=voice-error]')");
      !s) {
    return s;
  }
  if (auto error = page.text_of("[data-testid=voice-error]"); error && !error->empty()) return fail("voice: " + *error);
  return ok();
}

// Presses the voice button again to end the recording, and waits for the transcript in the composer (the
// stand-in transcriber answers "heard ...") or for an error.
inline Status finish_voice_input(PageDriver& page) {
  if (auto s = page.click("[data-testid=voice-input]"); !s) return s;
  return page.wait_for("document.querySelector('textarea.composer-input').value.includes('heard') || "
                       "document.querySelector('[data-testid=voice-error]')",
                       std::chrono::seconds(120));
}

}  // namespace orv::testing
