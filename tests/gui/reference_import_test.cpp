// The real program under Xvfb with a temporary project: "添加参考资料" opens the system file picker, the
// chosen .txt file is copied into the project's .orvendale/references, and reading it back shows its text.
// The picker is answered here as a user would: the file is selected in it and "打开" pressed. Screenshots
// are kept in gui-artifacts/ beside the test.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/json.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers the first file chooser that appears: selects `file`, then accepts once the chooser reports it
// selected (the chooser loads its folder first). Runs on the main loop until it has answered.
struct ChooserAnswer {
  std::string file;
  std::atomic<bool> selected = false;
  std::atomic<bool> answered = false;
  std::string title;  // the chooser's title, read on the main thread before `answered` is set
};

gboolean answer_file_chooser(gpointer data) {
  auto* answer = static_cast<ChooserAnswer*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(item->data);
    if (!answer->selected) {
      gtk_file_chooser_select_filename(chooser, answer->file.c_str());
      answer->selected = true;
      break;
    }
    GSList* chosen = gtk_file_chooser_get_filenames(chooser);
    bool const ready = chosen != nullptr;
    g_slist_free_full(chosen, g_free);
    if (ready) {
      answer->title = gtk_window_get_title(GTK_WINDOW(item->data));
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_ACCEPT);
      answer->answered = true;
    } else {
      gtk_file_chooser_select_filename(chooser, answer->file.c_str());
    }
    break;
  }
  g_list_free(windows);
  return answer->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

struct ReferenceImportOutcome {
  std::mutex mutex;
  std::string listed;
  std::string text;
};

TEST(ReferenceImport, ATextFilePickedInTheInterfaceIsImportedAndReadBack) {
  auto program = testing::RealProgram::start("reference-import");
  ASSERT_TRUE(program) << program.error();
  fs::path const project = (*program)->home().path() / "plan";
  (*program)->home().write("plan/README.md", "# plan\n");
  fs::path const source = (*program)->home().write("incoming/会议纪要.txt", "会议纪要\n下周三发布第一版。\n");
  fs::path const artifacts = (*program)->artifacts();

  ChooserAnswer answer;
  answer.file = source.string();
  ReferenceImportOutcome outcome;
  Status walked = (*program)->run("reference_import_test", 150s, [&](AppHandle& app) -> Status {
    testing::PageDriver page(app, "main", "Orvendale");
    if (auto s = page.wait_for("document.querySelector('.nav-item')", 60s); !s) return s;
    if (auto s = testing::reload_with_workspace(page, project); !s) return s;
    if (auto s = page.click(".side-link"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('[data-testid=project]')"); !s) return s;
    if (auto s = page.click_text("[role=tab]", "参考资料"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('[data-testid=references]')"); !s) return s;

    g_timeout_add(200, answer_file_chooser, &answer);
    if (auto s = page.click_text("button", "添加参考资料"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('[data-testid=reference-item]')", 60s); !s) {
      (void)page.screenshot(artifacts / "import.png");
      return s;
    }
    if (auto s = page.click("[data-testid=reference-item]"); !s) return s;
    if (auto s = page.click_text("button", "读取"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('[data-testid=reference-text]')", 60s); !s) return s;
    if (auto s = page.screenshot(artifacts / "reference.png"); !s) return s;
    std::lock_guard lock(outcome.mutex);
    outcome.listed = page.text_of("[data-testid=reference-item]").value_or("");
    outcome.text = page.text_of("[data-testid=reference-text]").value_or("");
    return ok();
  });
  ASSERT_TRUE(walked) << walked.error();

  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(answer.title, "添加参考资料");
  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.listed, "会议纪要.txt");
  EXPECT_EQ(outcome.text, "会议纪要\n下周三发布第一版。\n");
  std::ifstream copy(project / ".orvendale" / "references" / "会议纪要.txt", std::ios::binary);
  std::ostringstream copied;
  copied << copy.rdbuf();
  EXPECT_EQ(copied.str(), "会议纪要\n下周三发布第一版。\n");
}

}  // namespace
}  // namespace orv
