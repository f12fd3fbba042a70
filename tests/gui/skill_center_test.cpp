// The real program under Xvfb: a skill folder is imported through the page (the file chooser answered the
// way a user would, on the program's own main loop), listed as a personal skill with the capability type
// chosen, switched off, and still off after the page is loaded again. Screenshots in gui-artifacts/.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "tests/gui/file_chooser_answer.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The walk fills this in from inside run(), and the test body compares it once run() has returned;
// the mutex guards both sides. A failed step ends the walk with its Status, while a text that
// can't be read becomes an empty string and fails later at its expectation. The order matters: the
// skill folder is written before the program runs, the chooser's answer is armed before the import
// menu is opened, and the preferences file is read last, after the reload.
struct SkillCenterSeen {
  std::mutex mutex;
  std::string type;
  std::string selected;
  bool off_before_reload = true;
  bool off_after_reload = false;
  std::string preferences;
};

TEST(SkillCenter, AnImportedSkillIsListedWithItsTypeAndStaysSwitchedOffAfterAReload) {
  auto program = testing::RealProgram::start("skill-center");
  ASSERT_TRUE(program) << program.error();
  (*program)->home().write("incoming/meeting-notes/SKILL.md",
                           "---\nname: meeting-notes\ndescription: 把会议记录整理成纪要\n---\n\n按议题列出结论和待办。\n");
  testing::FolderChooserAnswer answer;
  answer.folder = ((*program)->home().path() / "incoming" / "meeting-notes").string();
  fs::path const artifacts = (*program)->artifacts();
  // $= compares only the end of the path, so the row is found wherever the skill was installed.
  std::string const row = "[data-testid=skill-row][data-skill-path$=\"/meeting-notes/SKILL.md\"]";
  // The selector holds double quotes, so scripts take it as a quoted literal; the driver's own
  // methods take `row` as it is.
  std::string const row_literal = testing::PageDriver::literal(row);

  SkillCenterSeen seen;
  Status walked = (*program)->run("skill_center_test", 200s, [&](AppHandle& app) -> Status {
    testing::PageDriver page(app, "main", "Orvendale");
    // The first click can land while the page is still starting; it is given again until the center shows.
    auto open_skills = [&]() -> Status {
      if (auto s = page.wait_for("[...document.querySelectorAll('.nav-item')].some((e) => e.textContent.includes('技能'))", 60s); !s) {
        return s;
      }
      // Starts as a failure so that the loop is entered; later it holds the result of the latest
      // wait.
      Status shown = fail("the skill center did not open");
      for (int attempt = 0; attempt < 4 && !shown; ++attempt) {
        // A click that fails on attempts 0 to 2 is passed over and the view is still awaited for
        // 10 s; only on attempt 3 does it end the walk.
        if (auto s = page.click_text(".nav-item", "技能"); !s && attempt == 3) return s;
        shown = page.wait_for(
            "document.querySelector('[data-testid=skills-empty]') || document.querySelector('[data-testid=skill-row]')", 10s);
      }
      return shown;
    };
    if (auto s = open_skills(); !s) return s;
    // GLib calls this on the default main context, first after 100 ms and again for as long as it
    // returns true. It gets a bare pointer, so `answer` has to outlive the walk, which is why it
    // belongs to the test body.
    g_timeout_add(100, testing::answer_folder_chooser, &answer);
    if (auto s = page.click_text("button", "导入 Skill"); !s) return s;
    if (auto s = page.click_text("[role=menuitem]", "从文件夹导入"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('.skill-types')", 60s); !s) return s;
    if (auto s = page.click_text(".skill-type", "专家"); !s) return s;
    if (auto s = page.click_text(".dialog button", "安装"); !s) return s;
    // The page joins the two strings into one selector, ending in /SKILL.md"].selected, so the new
    // row must be both listed and selected.
    if (auto s = page.wait_for("document.querySelector(" + row_literal + " + '.selected')", 60s); !s) return s;
    (void)page.eval("document.querySelector(" + row_literal + ").scrollIntoView({ block: 'center' }); return true;");
    if (auto s = page.screenshot(artifacts / "imported.png"); !s) return s;
    {
      std::lock_guard lock(seen.mutex);
      seen.type = page.text_of(row + " [data-testid=skill-type]").value_or("");
      seen.selected = page.text_of(".skill-row.selected .skill-name").value_or("");
    }
    if (auto s = page.click(row + " input[role=switch]"); !s) return s;
    // Unchecked alone is not enough: the reload waits until the switch is enabled again too.
    if (auto s = page.wait_for("!document.querySelector(" + row_literal + " + ' input[role=switch]').checked && "
                               "!document.querySelector(" + row_literal + " + ' input[role=switch]').disabled");
        !s) {
      return s;
    }
    // The old document answers until the new one replaces it: the mark tells them apart.
    if (auto s = page.eval("window.__reloading = true; location.reload(); return true;"); !s) return fail(s.error());
    // A reload brings a new window object in which the mark is undefined, so !window.__reloading
    // turns true there. The .nav-item half alone would already hold in the old document.
    if (auto s = page.wait_for("!window.__reloading && document.querySelector('.nav-item')", 60s); !s) return s;
    if (auto s = open_skills(); !s) return s;
    // open_skills accepts an empty list or some other row, so this row is awaited before its
    // switch is read; on a missing row the script below would throw.
    if (auto s = page.wait_for("document.querySelector(" + row_literal + " + ' [data-testid=skill-type]')"); !s) return s;
    auto off = page.eval("return !document.querySelector(" + row_literal + " + ' input[role=switch]').checked;");
    if (!off) return fail(off.error());
    (void)page.eval("document.querySelector(" + row_literal + ").scrollIntoView({ block: 'center' }); return true;");
    if (auto s = page.screenshot(artifacts / "switched-off-after-reload.png"); !s) return s;
    // If the file can't be opened, the text stays empty and the comparison at the end fails.
    std::ifstream in(app.app_data_dir() / "skill-preferences.json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::lock_guard lock(seen.mutex);
    seen.off_after_reload = *off == Json(true);
    seen.preferences = text.str();
    return ok();
  });
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_TRUE(answer.answered);

  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.type, "专家");
  // The name element's text runs the name and the type together with no space between them.
  EXPECT_EQ(seen.selected, "meeting-notes专家");
  EXPECT_TRUE(seen.off_after_reload);
  // The comparison is exact: compact JSON with no line end, naming the skill by its name and not
  // by its path.
  EXPECT_EQ(seen.preferences, R"({"disabled":["meeting-notes"]})");
}

}  // namespace
}  // namespace orv
