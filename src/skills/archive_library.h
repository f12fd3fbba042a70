#pragma once

#include <string>

#include "support/result.h"

namespace orv {

// libarchive is opened with dlopen when a skill package is first read, not linked: with the libraries it
// brings (ACL, nettle) it would otherwise be mapped and relocated at every start for the skill downloads
// alone. archive_library.cpp defines the libarchive functions skill_package.cpp calls, each forwarding to
// the loaded library; a call of any other one leaves an undefined symbol, which the link refuses.

inline constexpr char kArchiveLibraryName[] = "libarchive.so.13";

// Loads `library` and resolves every function the program calls; the failure names the library or the
// function missing. Tests use it with other names; the program's own copy is archive_library_status().
Status load_archive_library_for_testing(std::string const& library);

// Whether the program's libarchive is loaded (loading it at the first call from any thread): the failure
// text, kept, otherwise. Every forwarding function loads it too and answers as a failing libarchive would.
Status archive_library_status();

}  // namespace orv
