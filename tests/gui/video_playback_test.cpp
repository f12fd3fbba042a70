// A registered local video in a real web view: a page of the app scheme plays it from its loopback
// `playbackUrl` past its first MiB and seeks to 80%, and reads a byte range through the `orvenvideo` scheme.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "context/app_context.h"
#include "context/app_scheme.h"
#include "host/gtk_host.h"
#include "media/video_scheme.h"
#include "media/video_sources.h"
#include "shell/run.h"
#include "tests/gui/gui_run.h"
#include "tests/support/asset_tables.h"

namespace orv {
namespace {

// The body is empty because the script builds the video element itself. The script path must equal
// its key in the asset table, or the module does not load and no report comes back.
constexpr char kVideoPlaybackPage[] = R"html(<!doctype html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>Orvendale</title>
<script type="module" crossorigin src="/assets/play-Ab3_-x9Z.js"></script></head>
<body></body>
</html>
)html";

// The fetch and the playback each have their own try block, so a failure becomes a field of the
// report and the other half still runs. `until` tests its condition once right after adding the
// listener, so an event that has already fired does not leave it waiting. With a duration of 11 s,
// playback has to pass 3.3 s, then jump to 8.8 s and reach 9.1 s.
constexpr char kPlayScript[] = R"js(
const report = {};
const info = await window.__ORVENDALE__.invoke('video_info', {});
try {
  const ranged = await fetch(`orvenvideo://localhost/${info.token}`, { headers: { Range: 'bytes=100-199' } });
  report.fetchStatus = ranged.status;
  report.fetchRange = ranged.headers.get('Content-Range');
  report.fetchBytes = (await ranged.arrayBuffer()).byteLength;
} catch (error) {
  report.fetchError = String(error);
}
const until = (test, event, limit) => new Promise((resolve, reject) => {
  const check = () => { if (test()) { clearTimeout(timer); video.removeEventListener(event, check); resolve(); } };
  const timer = setTimeout(() => reject(new Error(`${event} never came (time ${video.currentTime}, error ${video.error && video.error.code})`)), limit);
  video.addEventListener(event, check);
  check();
});
const video = document.createElement('video');
video.muted = true;
video.src = info.playbackUrl;
document.body.append(video);
try {
  await until(() => video.readyState >= 1, 'loadedmetadata', 30000);
  report.duration = video.duration;
  await video.play();
  // Past the first MiB of a 5 MiB file of constant bitrate.
  await until(() => video.currentTime > video.duration * 0.3, 'timeupdate', 60000);
  report.playedTo = video.currentTime;
  video.currentTime = video.duration * 0.8;
  await until(() => !video.seeking && video.currentTime >= video.duration * 0.8 + 0.3, 'timeupdate', 60000);
  report.seekedTo = video.currentTime;
} catch (error) {
  report.playError = String(error);
}
await window.__ORVENDALE__.invoke('report', report);
)js";

class VideoHandler : public CommandHandler {
 public:
  // The page first asks for the token and URL, and its `report` ends the run. Any other command is
  // answered with an error.
  void handle(CommandRequest request, CommandReply reply) override {
    if (request.name == "video_info") {
      reply(Json{{"token", info.token}, {"playbackUrl", info.playback_url}});
      return;
    }
    if (request.name == "report") {
      {
        // The lock covers the store alone and is released before the reply and the signal. The
        // test takes the same mutex to read the report.
        std::lock_guard lock(mutex);
        report = std::get<Json>(request.body);
      }
      reply(Json(nullptr));
      // The signal goes to this same process and ends the application loop. It comes last, once
      // the report is stored and answered.
      kill(getpid(), SIGTERM);
      return;
    }
    reply(fail("Command " + request.name + " not found"));
  }

  // Set by the setup hook without the mutex, so it must be in place before the page asks for
  // `video_info`.
  VideoSourceInfo info;
  std::mutex mutex;
  Json report;
};

TEST(VideoPlayback, PlaysFromTheLoopbackEndpointAndSeeks) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/orv-gui-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path home = pattern;
  // These are set before the application starts, so that its files land in the temporary folder.
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  // About 5 MiB of VP8 at a constant 4 Mbit/s: noise keeps the encoder from saving bits.
  std::filesystem::path const video = home / "clip.webm";
  // 4 Mbit/s for 11 s gives about 5.5 million bytes, or 5.2 MiB, so the 30% mark lies near 1.6
  // MiB.
  std::string const make = "ffmpeg -loglevel error -y -f lavfi -i 'testsrc2=size=320x240:rate=10,noise=alls=100:allf=t' "
                           "-t 11 -c:v libvpx -b:v 4M -minrate 4M -maxrate 4M -deadline realtime -cpu-used 8 '" +
                           video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // Guards the premise of the test: even at 4 MiB, 30% of the file is 1.2 MiB and so past the
  // first MiB.
  ASSERT_GT(std::filesystem::file_size(video), 4u * 1024 * 1024);

  // The lambdas below capture the table by reference, so it has to outlive the run.
  testing::OwnedAssetTable const table =
      testing::OwnedAssetTable::from_files({{"/index.html", kVideoPlaybackPage}, {"/assets/play-Ab3_-x9Z.js", kPlayScript}});
  auto handler = std::make_shared<VideoHandler>();

  // The page's own waits add up to 150 s, so its more precise timeout message arrives before this
  // limit is reached.
  RunOptions options = testing::gui_run_options("video_playback_test", std::chrono::seconds(180),
                                                 "the page never reported back");
  options.generate_context = [&] {
    AppContext context = generate_context();
    context.assets = interface_asset_source(table.assets());
    return context;
  };
  options.command_handler = handler;
  options.video_scheme_handler = handle_video_scheme;
  // The clip is registered before the default setup runs, so the handler already holds the token
  // and URL by then.
  options.setup_hook = [&](AppHandle& app, AppConfig const& config) -> Status {
    auto state = app.state().try_get<VideoSourceState>();
    if (!state) return fail("no video registry");
    auto info = register_video_source(video, *state);
    if (!info) return fail(info.error());
    handler->info = *info;
    return default_setup_hook(app, config);
  };

  EXPECT_EQ(run_application(std::move(options)), 0);

  std::lock_guard lock(handler->mutex);
  Json const& report = handler->report;
  EXPECT_EQ(report.value("fetchStatus", 0), 206) << report.dump();
  // Both ends of a byte range are inclusive: 100 to 199 is 100 bytes.
  EXPECT_EQ(report.value("fetchBytes", 0), 100);
  EXPECT_TRUE(report.value("fetchRange", std::string()).starts_with("bytes 100-199/")) << report.dump();
  EXPECT_FALSE(report.contains("playError")) << report.dump();
  EXPECT_NEAR(report.value("duration", 0.0), 11.0, 0.5);
  // 8.8 s is 80% of 11 s. The page waits 0.3 s beyond the seek target, which leaves room for a
  // slightly shorter duration.
  EXPECT_GE(report.value("seekedTo", 0.0), 8.8);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orv
