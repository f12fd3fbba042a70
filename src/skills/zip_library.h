#pragma once

#include <string>

#include "support/result.h"

namespace orv {

// libzip is opened with dlopen when a skill archive is first imported, not linked (see
// support/shared_library.h). zip_library.cpp defines the libzip functions skill_zip_import.cpp calls, each
// forwarding to the loaded library; a call of any other one leaves an undefined symbol, which the link refuses.

inline constexpr char kZipLibraryName[] = "libzip.so.4";

// Loads `library` and resolves every function the program calls (tests use other names).
Status load_zip_library_for_testing(std::string const& library);

// Whether the program's libzip is loaded (loading it at the first call from any thread): the failure text,
// kept, otherwise.
Status zip_library_status();

}  // namespace orv
