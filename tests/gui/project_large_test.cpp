// The real program under Xvfb on a project of 1,300 files, more than one listing of the core holds (800). The
// project panel says it shows part of the project; a file the first listing left out is reached by opening its
// folder, in the tree where part of it shows (the folder is then listed on its own) or else through the system's
// folder chooser (which the test answers), and shown in the preview. Screenshots are kept in gui-artifacts/project-large/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

#include "host/gtk_host.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LargeProjectOutcome {
  std::mutex mutex;
  std::size_t first_listing = 0;
  std::string missing;  // a file the first listing left out
  std::string note;
  std::string preview;
  std::string reached_by;
};

Status walk(AppHandle& app, fs::path const& project, fs::path const& artifacts, LargeProjectOutcome& outcome) {
  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = page.wait_for("document.querySelector('.nav-item')", 60s); !s) return s;
  if (auto s = testing::reload_with_workspace(page, project); !s) return s;

  // Which file the core's first listing leaves out depends on the file system's order: ask it.
  auto first = page.eval("return await window.__ORVENDALE__.invoke('workspace_files', { workspace: " +
                         testing::PageDriver::literal(project.string()) + " });");
  if (!first || !first->is_array()) return fail("workspace_files: " + (first ? first->dump() : first.error()));
  std::string missing;
  for (char const* folder : {"alpha", "docs"}) {
    for (int i = 0; i < 650 && missing.empty(); ++i) {
      std::string const path = std::string(folder) + "/" + folder + "-note-" + std::to_string(i) + ".md";
      if (std::find(first->begin(), first->end(), Json(path)) == first->end()) missing = path;
    }
  }
  if (missing.empty()) return fail("the first listing held every file");
  {
    std::lock_guard lock(outcome.mutex);
    outcome.first_listing = first->size();
    outcome.missing = missing;
  }

  if (auto s = page.click(".side-link"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=file-limit]')", 60s); !s) return s;
  {
    std::lock_guard lock(outcome.mutex);
    outcome.note = page.text_of("[data-testid=file-limit] p").value_or("");
  }
  if (auto s = page.screenshot(artifacts / "partial-project.png"); !s) return s;

  // Its folder: opened in the tree where the first listing showed part of it (it is listed again on its own),
  // else chosen in the folder chooser, which lists it and opens it.
  std::string const folder = missing.substr(0, missing.find('/'));
  std::string const folder_row = "[...document.querySelectorAll('.file-row.folder')].find((el) => el.textContent.endsWith(" +
                                 testing::PageDriver::literal(folder) + "))";
  auto shown = page.eval("return !!" + folder_row + ";");
  if (!shown) return fail(shown.error());
  if (shown->get<bool>()) {
    if (auto clicked = page.eval(folder_row + ".click(); return true;"); !clicked) return fail(clicked.error());
  } else {
    answer_next_file_dialog_for_testing((project / folder).string());
    if (auto s = page.click_text("[data-testid=file-limit] button", "打开其他文件夹…"); !s) return s;
  }
  {
    std::lock_guard lock(outcome.mutex);
    outcome.reached_by = shown->get<bool>() ? "the tree" : "the chooser";
  }
  std::string const name = missing.substr(missing.find('/') + 1);
  std::string const row = "[...document.querySelectorAll('.file-row')].find((el) => el.textContent === " +
                          testing::PageDriver::literal(name) + ")";
  if (auto s = page.wait_for(row + " || document.querySelector('.project-files [role=alert]')", 60s); !s) return s;
  if (auto error = page.text_of(".project-files [role=alert]"); error && !error->empty()) return fail(*error);
  if (auto clicked = page.eval(row + ".scrollIntoView(); " + row + ".click(); return true;"); !clicked) {
    return fail(clicked.error());
  }
  if (auto s = page.wait_for("document.querySelector('[data-testid=file-preview]')", 30s); !s) return s;
  if (auto s = page.screenshot(artifacts / "file-beyond-the-listing.png"); !s) return s;
  std::lock_guard lock(outcome.mutex);
  outcome.preview = page.text_of("[data-testid=file-preview]").value_or("");
  return ok();
}

TEST(LargeProject, AFileBeyondTheFirstListingIsReachedThroughItsFolder) {
  auto program = testing::RealProgram::start("project-large");
  ASSERT_TRUE(program) << program.error();
  fs::path const project = (*program)->home().path() / "big";
  for (char const* folder : {"alpha", "docs"}) {
    for (int i = 0; i < 650; ++i) {
      std::string const path = std::string(folder) + "/" + folder + "-note-" + std::to_string(i) + ".md";
      (*program)->home().write("big/" + path, "# " + path + "\n");
    }
  }
  fs::path const artifacts = (*program)->artifacts();

  LargeProjectOutcome outcome;
  Status walked = (*program)->run("project_large_test", 200s, [&](AppHandle& app) {
    return walk(app, project, artifacts, outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.first_listing, 800u);
  EXPECT_NE(outcome.note.find("先列出了 800 个"), std::string::npos) << outcome.note;
  EXPECT_NE(outcome.preview.find("# " + outcome.missing), std::string::npos) << outcome.preview << " (through "
                                                                          << outcome.reached_by << ")";
}

}  // namespace
}  // namespace orv
