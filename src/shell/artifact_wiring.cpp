/*
 * Fills the artifact commands' table of services with small lambdas that forward to the image
 * functions and to one shared desktop launcher.
 */
#include "shell/artifact_wiring.h"

#include "images/generated_images.h"
#include "images/image_preview.h"
#include "shell/desktop_launcher.h"
#include "shell/shell_commands.h"

namespace orv {

ArtifactServices artifact_services(std::shared_ptr<DesktopLauncher> launcher) {
  if (!launcher) launcher = system_desktop_launcher();
  ArtifactServices services;
  services.generated_images_dir = [](AppHandle& app) { return generated_images_dir(app); };
  services.load_image_preview = [](std::filesystem::path const& path) { return load_image_preview(path); };
  // Capturing the shared pointer by value keeps the launcher alive for as long as a copy of the
  // services exists.
  services.start_detached = [launcher](std::vector<std::string> const& argv) { return launcher->start_detached(argv); };
  services.open_folder = [launcher](std::string_view path) { return open_folder_in_explorer(*launcher, path); };
  return services;
}

}  // namespace orv
