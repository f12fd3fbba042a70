#pragma once

// Signs in to the dev services' demo account through the account view, as a user would, for the GUI walks
// that need a signed-in program.

#include <chrono>
#include <string>

#include "support/result.h"
#include "tests/gui/page_driver.h"
#include "tools/dev-services/account_service.h"

namespace orv::testing {

inline Status sign_in_to_dev_services(PageDriver& page) {
  using namespace std::chrono_literals;
  if (auto s = page.wait_for("document.querySelector('.nav-item')", 60s); !s) return s;
  if (auto s = page.click_text(".nav-item", "账户"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('input[name=username]')"); !s) return s;
  if (auto s = page.type("input[name=username]", dev_services::kDemoUsername); !s) return s;
  if (auto s = page.type("input[name=password]", dev_services::kDemoPassword); !s) return s;
  if (auto s = page.click("form button[type=submit]"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=profile-name]')"); !s) {
    auto error = page.text_of("[data-testid=login-error]");
    return fail(s.error() + (error && !error->empty() ? " (login error: " + *error + ")" : ""));
  }
  return ok();
}

}  // namespace orv::testing
