/*
 * Checks how the main window's place is stored between runs. Text is parsed into a WindowGeometry
 * or refused as a whole, WindowStateSaver writes a place only when it differs from the last one,
 * and the window's geometry_changed callback feeds reports into writes that
 * finish_window_state_writes waits for.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/headless_app.h"
#include "layout/data_folder_layout.h"
#include "shell/main_window.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

TEST(WindowState, ReadsOnlyAPlaceThatAScreenCanHold) {
  struct Case {
    char const* text;
    std::optional<WindowGeometry> expected;
  };
  // One bad field refuses the whole text. Positions may be negative, as on a screen left of the
  // main one, but a width of zero is refused. 4294967396 is 2^32 + 100 and would turn into 100 if
  // it were cut to 32 bits. "maximized" may be missing and then counts as false, but a number in
  // its place is an error.
  Case const cases[] = {
      {R"({"x":120,"y":-20,"width":1180,"height":720,"maximized":true})", WindowGeometry{120, -20, 1180, 720, true}},
      {R"({"x":0,"y":0,"width":1024,"height":650})", WindowGeometry{0, 0, 1024, 650, false}},
      {R"({"x":0,"y":0,"width":0,"height":650})", std::nullopt},
      {R"({"x":0,"y":0,"width":1024,"height":70000})", std::nullopt},
      {R"({"x":4294967396,"y":0,"width":1024,"height":650})", std::nullopt},
      {R"({"x":1.5,"y":0,"width":1024,"height":650})", std::nullopt},
      {R"({"x":"1","y":0,"width":1024,"height":650})", std::nullopt},
      {R"({"x":0,"y":0,"width":1024,"height":650,"maximized":1})", std::nullopt},
      {R"({"y":0,"width":1024,"height":650})", std::nullopt},
      {R"([0,0,1024,650])", std::nullopt},
      {"", std::nullopt},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(parse_window_state(c.text), c.expected) << c.text;
  }
  WindowGeometry const placed{-300, 40, 1400, 900, false};
  EXPECT_EQ(parse_window_state(window_state_text(placed)), placed);
}

TEST(WindowState, IsWrittenOncePerNewPlaceAndReadBack) {
  testing::TempDir temp;
  fs::path const file = temp.path() / "window-state.json";
  // A file that does not exist yields no place and no exception.
  EXPECT_EQ(load_window_state(file), std::nullopt);

  WindowStateSaver saver(file);
  WindowGeometry const placed{200, 100, 1280, 800, false};
  ASSERT_TRUE(saver.save(placed));
  EXPECT_EQ(load_window_state(file), placed);
  // The same place again does not touch the file.
  fs::remove(file);
  // Saving still reports success although nothing is written; the file removed above stays away
  // because the saver goes by its memory, not by the disk.
  ASSERT_TRUE(saver.save(placed));
  EXPECT_FALSE(fs::exists(file));
  // Only the maximized flag differs, and that is enough to count as a new place.
  ASSERT_TRUE(saver.save({200, 100, 1280, 800, true}));
  EXPECT_EQ(load_window_state(file), (WindowGeometry{200, 100, 1280, 800, true}));

  // A file larger than any place is not read.
  std::ofstream(file) << std::string(kMaxWindowStateBytes + 1, ' ');
  EXPECT_EQ(load_window_state(file), std::nullopt);
}

// The run's end reports a move that had not settled; the exit waits for its write instead of cutting it short.
TEST(WindowState, TheLastReportedPlaceIsOnDiskWhenTheRunEnds) {
  testing::TempDir temp;
  HeadlessApp app(HeadlessApp::Paths{.app_data_dir = temp.path(), .app_log_dir = temp.path() / "logs", .resource_dir = {}});
  finish_window_state_writes(app);  // nothing built yet: nothing to wait for
  auto factory = app_window_factory(app);
  ASSERT_TRUE(factory->build(WindowConfig{}));
  auto const window = app.window("main");
  ASSERT_TRUE(window && window->geometry_changed);
  // Twenty reports follow each other without a pause, and only the last, with x = 19, has to
  // survive.
  for (int x = 0; x < 20; ++x) {
    window->geometry_changed(WindowGeometry{x, 40, 1280, 800, false});
  }
  // Must come before the file is read, since the callback may return before its place is on disk.
  finish_window_state_writes(app);
  EXPECT_EQ(load_window_state(DataFolderLayout::of(app).main_window_state()), (WindowGeometry{19, 40, 1280, 800, false}));
}

}  // namespace
}  // namespace orv
