#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The account service origin of this build (`kAccountServiceBaseUrl`), without a trailing slash; empty when
// the build names none (a request to it then fails to send). Tests point it elsewhere.
std::string account_service_base_url();
// The base followed directly by `path`, which begins with a slash.
std::string account_service_url(std::string_view path);

// Tests only: replaces the build's origin for the whole process (a loopback http server); nullopt restores it.
void set_account_service_base_url_for_testing(std::optional<std::string> base_url);

}  // namespace orv
