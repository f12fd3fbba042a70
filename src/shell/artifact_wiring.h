#pragma once

#include <memory>

#include "workspace/artifacts.h"

namespace orv {

class DesktopLauncher;

// The artifact commands' services over the desktop launcher (empty: the system's), the generated-images
// folder and the image preview.
ArtifactServices artifact_services(std::shared_ptr<DesktopLauncher> launcher = {});

}  // namespace orv
