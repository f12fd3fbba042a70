// Which GL renderer the machine gives: none without a GPU render node (only a software rasteriser could
// draw, and loading it to ask takes a few hundred milliseconds of the start); else a context of its own on a
// surfaceless EGL display, asked for its renderer's name and dropped at once.
#include "host/render_probe.gtk.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "host/app_paths.h"
#include "host/render_policy.h"
#include "support/thread_affinity.h"

namespace orv {
namespace {

// Read once: the toolkit start, the probe and every new web context ask, and the answer holds for the run.
bool has_render_node() {
  static bool const found = [] {
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
      if (entry.path().filename().string().starts_with("renderD")) {
        return true;
      }
    }
    return false;
  }();
  return found;
}

std::optional<std::string> probe_gl_renderer() {
  if (!has_render_node() || !epoxy_has_egl()) {
    return std::nullopt;
  }
  EGLDisplay display = EGL_NO_DISPLAY;
  if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
    display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
    return std::nullopt;
  }
  std::optional<std::string> renderer;
  EGLint const config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  bool const configless = epoxy_has_egl_extension(display, "EGL_KHR_no_config_context");
  if (epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context") && eglBindAPI(EGL_OPENGL_ES_API) &&
      ((eglChooseConfig(display, config_attributes, &config, 1, &configs) && configs > 0) || configless)) {
    if (configs == 0) {
      config = EGL_NO_CONFIG_KHR;
    }
    EGLint const context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        if (auto const* name = reinterpret_cast<char const*>(glGetString(GL_RENDERER))) {
          renderer = std::string(name);
        }
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
  return renderer;
}

constexpr char kToolkitGlVariable[] = "GDK_GL";
constexpr char kDmabufRendererVariable[] = "WEBKIT_DISABLE_DMABUF_RENDERER";
constexpr char kRenderDeviceVariable[] = "WEBKIT_WEB_RENDER_DEVICE_FILE";
// Names no render device: WebKit takes a non-empty value as the device, so it does not look for one.
constexpr char kNoRenderDevice[] = "/dev/null";

}  // namespace

SoftwareToolkitStart::SoftwareToolkitStart() {
  assert_on_main_thread();
  if (web_view_acceleration_policy() != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER) {
    return;
  }
  if (std::getenv(kToolkitGlVariable) == nullptr) {
    set_toolkit_gl_ = setenv(kToolkitGlVariable, "disable", 0) == 0;
  }
  // WebKit asks once, when its first view needs a renderer, so these stay for the process.
  (void)setenv(kDmabufRendererVariable, "1", 0);
  // Without a render node WebKit's UI process would make an EGL display only to look for the device to hand
  // its web processes, and so load Mesa's software rasteriser and LLVM (about 10 MiB resident) for nothing:
  // the views draw in software and nothing in this process uses GL.
  if (!has_render_node()) {
    (void)setenv(kRenderDeviceVariable, kNoRenderDevice, 0);
  }
}

SoftwareToolkitStart::~SoftwareToolkitStart() {
  if (set_toolkit_gl_) {
    (void)unsetenv(kToolkitGlVariable);
  }
}

bool web_processes_hold_idle_rasteriser() {
  return web_view_acceleration_policy() == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER && !has_render_node();
}

void attach_web_process_module(WebKitWebContext* context) {
  if (!web_processes_hold_idle_rasteriser()) {
    return;
  }
  static std::string const folder = [] {
    std::filesystem::path const path = resource_dir_of_executable() / "web-process";
    std::error_code error;
    return std::filesystem::is_regular_file(path / "liborvendale-web-process.so", error) ? path.string()
                                                                                         : std::string();
  }();
  if (folder.empty()) {
    return;
  }
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* self, gpointer) {
                     webkit_web_context_set_web_extensions_directory(self, folder.c_str());
                   }),
                   nullptr);
}

WebKitHardwareAccelerationPolicy web_view_acceleration_policy() {
  assert_on_main_thread();
  static WebKitHardwareAccelerationPolicy const policy = [] {
    std::optional<bool> accelerated;
    if (char const* variable = std::getenv(kHardwareAccelerationVariable)) {
      accelerated = hardware_acceleration_override(variable);
    }
    if (!accelerated) {
      std::optional<std::string> renderer = probe_gl_renderer();
      accelerated = use_hardware_acceleration(renderer);
    }
    return *accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  }();
  return policy;
}

}  // namespace orv
