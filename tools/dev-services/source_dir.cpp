/*
 * Returns the folder path that the build defines as ORV_DEV_SERVICES_DIR.
 */
#include "tools/dev-services/source_dir.h"

namespace orv::dev_services {

char const* source_dir() { return ORV_DEV_SERVICES_DIR; }

}  // namespace orv::dev_services
