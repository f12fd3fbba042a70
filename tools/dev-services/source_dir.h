// The dev services' source folder (the demo skills live there). Its absolute path is compiled into one small
// file, so that the others compile alike in every clone and share the compiler cache.
#pragma once

namespace orv::dev_services {

char const* source_dir();

}  // namespace orv::dev_services
