#pragma once

#include <string>
#include <string_view>

namespace orv {

// "strerror(e) (os error e)": the program's system error text.
std::string os_error_text(int error_number);
// For the current errno.
std::string last_os_error_text();

// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>".
std::string_view http_reason_phrase(int status);
// "404 Not Found" as an HTTP library's status display would give it.
std::string http_status_display(int status);

}  // namespace orv
