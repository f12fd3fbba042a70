#pragma once

#include <webkit2/webkit2.h>

namespace orv {

// The hardware-acceleration policy of every web view: the environment override, else what the machine's GL
// renderer is (see render_policy.h). Asked once; main thread.
WebKitHardwareAccelerationPolicy web_view_acceleration_policy();

// Whether the web processes load a software rasteriser they never draw with: the views draw in software
// (the policy above is NEVER) on a machine without a GPU render node, where WebKit's web process still
// makes its EGL display and so loads Mesa's rasteriser and LLVM. Main thread.
bool web_processes_hold_idle_rasteriser();

// When they do, has the context's web processes load the program's web-process module
// (`resources/web-process/` beside the executable), which gives those pages back once the rasteriser is
// loaded. Call before the context's first view is made. Main thread.
void attach_web_process_module(WebKitWebContext* context);

// The toolkit's start in this process when the web views draw in software (the policy above is NEVER): GTK's
// own GL, which only GL areas use (the program has none) and which would load the software rasteriser a
// second time through GLX, stays off, and so does WebKit's DMA-BUF renderer, which a view drawn in software
// gains nothing from (3-4 MB less in the program's process). Without a GPU render node WebKit is also told
// there is no render device, so that this process does not load the software rasteriser to look for one
// (about 10 MiB less). All are read from the environment when they start: make one before gtk_init, while
// no other thread of the program reads the environment, and drop it after; the toolkit's setting is taken
// back then, so the programs the program starts keep their own GL. What the user set in the environment is
// kept. Main thread.
class SoftwareToolkitStart {
 public:
  SoftwareToolkitStart();
  ~SoftwareToolkitStart();
  SoftwareToolkitStart(SoftwareToolkitStart const&) = delete;
  SoftwareToolkitStart& operator=(SoftwareToolkitStart const&) = delete;

 private:
  bool set_toolkit_gl_ = false;
};

}  // namespace orv
