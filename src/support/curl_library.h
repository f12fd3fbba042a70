#pragma once

#include <string>

#include "support/result.h"

namespace orv {

// libcurl is opened with dlopen at the first HTTP transfer, not linked: it and its closure (TLS, SSH, LDAP,
// RTMP, SASL: about a dozen shared objects) would otherwise be mapped and relocated at every start, before the
// first view, which makes no request. curl_library.cpp defines the libcurl functions http_client.cpp calls,
// each forwarding to the loaded library; a call of any other one leaves an undefined symbol, which the link
// refuses.

// The soname of the libcurl whose headers the program was built with.
inline constexpr char kCurlLibraryName[] = "libcurl.so.4";

// Loads `library` and resolves every function the program calls; the failure names the library or the
// function missing. Tests use it with other names; the program's own copy is curl_library_status().
Status load_curl_library_for_testing(std::string const& library);

// Whether the program's libcurl is loaded (loading it at the first call from any thread): the failure text,
// kept, otherwise. Every forwarding function loads it too, and answers as libcurl does when it cannot be used
// (a null handle, CURLE_FAILED_INIT and the like).
Status curl_library_status();

}  // namespace orv
