#pragma once

#include <string>

#include "support/result.h"

namespace orv {

// libopus is opened with dlopen when a recording is first decoded, not linked (see support/shared_library.h).
// opus_library.cpp defines the libopus functions local_opus.cpp calls, each forwarding to the loaded library;
// a call of any other one leaves an undefined symbol, which the link refuses.

inline constexpr char kOpusLibraryName[] = "libopus.so.0";

// Loads `library` and resolves every function the program calls (tests use other names).
Status load_opus_library_for_testing(std::string const& library);

// Whether the program's libopus is loaded (loading it at the first call from any thread): the failure text,
// kept, otherwise.
Status opus_library_status();

}  // namespace orv
