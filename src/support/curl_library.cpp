/*
 * Defines libcurl functions that pass their calls on to a libcurl loaded at run time.
 * ORV_CURL_FUNCTIONS names them, CurlLibrary turns that list into a table of members, and
 * curl_table() hands the table to the forwarders. When the table is null, a forwarder reports
 * failure in its own return type, or does nothing if it returns void. A new function needs both an
 * entry in the list and a forwarder with libcurl's signature.
 */
#include "support/curl_library.h"

#include <cstdarg>

#include <curl/curl.h>

#include "support/shared_library.h"

namespace orv {
namespace {

// Every libcurl function the program calls. The variadic ones are forwarded by hand below.
#define ORV_CURL_FUNCTIONS(X) \
  X(curl_global_init)         \
  X(curl_free)                \
  X(curl_easy_init)           \
  X(curl_easy_cleanup)        \
  X(curl_easy_reset)          \
  X(curl_easy_setopt)         \
  X(curl_easy_getinfo)        \
  X(curl_easy_strerror)       \
  X(curl_multi_init)          \
  X(curl_multi_cleanup)       \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)       \
  X(curl_multi_poll)          \
  X(curl_multi_info_read)     \
  X(curl_multi_strerror)      \
  X(curl_share_init)          \
  X(curl_share_cleanup)       \
  X(curl_share_setopt)        \
  X(curl_share_strerror)      \
  X(curl_mime_init)           \
  X(curl_mime_free)           \
  X(curl_mime_addpart)        \
  X(curl_mime_name)           \
  X(curl_mime_data)           \
  X(curl_mime_filename)       \
  X(curl_mime_type)           \
  X(curl_slist_append)        \
  X(curl_slist_free_all)      \
  X(curl_url)                 \
  X(curl_url_cleanup)         \
  X(curl_url_get)             \
  X(curl_url_set)

// Describes the library to LazyLibrary: the name to open, a label, and the functions from the
// list, which the forwarders call as members of the same names.
struct CurlLibrary {
  static constexpr char const* soname = kCurlLibraryName;
  static constexpr char const* label = "libcurl";
  ORV_LIBRARY_FUNCTIONS(ORV_CURL_FUNCTIONS)
};

// Null when libcurl cannot be used, so the result must be tested before it is dereferenced.
CurlLibrary const* curl_table() { return LazyLibrary<CurlLibrary>::table(); }

}  // namespace

Status load_curl_library_for_testing(std::string const& library) {
  return LazyLibrary<CurlLibrary>::load_for_testing(library);
}

Status curl_library_status() { return LazyLibrary<CurlLibrary>::status(); }

}  // namespace orv

// The libcurl interface as http_client.cpp sees it, each function forwarding to the loaded library. The names
// are in parentheses so that curl.h's checking macros of the same names do not expand here. Hidden: the
// program exports its symbols (for its backtraces), and a library loaded later that links libcurl itself
// must bind libcurl's own functions, not these.
#pragma GCC visibility push(hidden)
extern "C" {

// Without the library this gives the code libcurl itself uses for a failed initialisation, so one
// check in the caller covers both cases.
CURLcode(curl_global_init)(long flags) { return orv::curl_table() ? orv::curl_table()->curl_global_init(flags) : CURLE_FAILED_INIT; }
// Doing nothing without the library leaks nothing: memory to be freed here could only have come
// from a loaded libcurl.
void(curl_free)(void* pointer) {
  if (orv::curl_table()) orv::curl_table()->curl_free(pointer);
}

// Null is also libcurl's own answer when it cannot create a handle.
CURL*(curl_easy_init)() { return orv::curl_table() ? orv::curl_table()->curl_easy_init() : nullptr; }
void(curl_easy_cleanup)(CURL* easy) {
  if (orv::curl_table()) orv::curl_table()->curl_easy_cleanup(easy);
}
void(curl_easy_reset)(CURL* easy) {
  if (orv::curl_table()) orv::curl_table()->curl_easy_reset(easy);
}

// The value's type follows from the option's number, as libcurl reads it itself.
CURLcode(curl_easy_setopt)(CURL* easy, CURLoption option, ...) {
  // Returns before va_start, so there is no argument list to end on this path.
  if (!orv::curl_table()) return CURLE_FAILED_INIT;
  auto const set = orv::curl_table()->curl_easy_setopt;
  va_list arguments;
  va_start(arguments, option);
  CURLcode code = CURLE_OK;
  // Option numbers are grouped by value type in steps of 10000, and the tests run upwards, so each
  // needs only an upper bound. CURLOPT_URL is 10002: it fails this test, passes the next and is
  // read as a pointer. Callers must pass a real long here, 30L and not 30, because va_arg reads a
  // long.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = set(easy, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    // Strings, lists and user data are all object pointers and are handed on unchanged.
    code = set(easy, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Callbacks have different signatures, but only the pointer is passed along here; it is never
    // called through this generic type.
    code = set(easy, option, va_arg(arguments, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t is 64 bits wide even where long is not, so it needs its own branch.
    code = set(easy, option, va_arg(arguments, curl_off_t));
  } else {
    // Blob options take a pointer to a curl_blob structure, not the structure itself.
    code = set(easy, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}

// Every piece of information is answered through a pointer.
CURLcode(curl_easy_getinfo)(CURL* easy, CURLINFO info, ...) {
  if (!orv::curl_table()) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  // A long*, a char** or another result pointer is passed on as void*, and libcurl writes through
  // it according to `info`. CURLINFO_RESPONSE_CODE, for example, needs the address of a long; a
  // wrong type would not be noticed here.
  CURLcode const code = orv::curl_table()->curl_easy_getinfo(easy, info, va_arg(arguments, void*));
  va_end(arguments);
  return code;
}

// Gives text even without the library, so a message can be built from the code that a failed
// forwarder returned.
char const*(curl_easy_strerror)(CURLcode code) {
  return orv::curl_table() ? orv::curl_table()->curl_easy_strerror(code) : "libcurl is not available";
}

CURLM*(curl_multi_init)() { return orv::curl_table() ? orv::curl_table()->curl_multi_init() : nullptr; }
CURLMcode(curl_multi_cleanup)(CURLM* multi) {
  return orv::curl_table() ? orv::curl_table()->curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}
CURLMcode(curl_multi_add_handle)(CURLM* multi, CURL* easy) {
  return orv::curl_table() ? orv::curl_table()->curl_multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}
CURLMcode(curl_multi_remove_handle)(CURLM* multi, CURL* easy) {
  return orv::curl_table() ? orv::curl_table()->curl_multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}
// Without the library `running` is not written, so the caller must check the code before reading
// it.
CURLMcode(curl_multi_perform)(CURLM* multi, int* running) {
  return orv::curl_table() ? orv::curl_table()->curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}
// Without the library this returns at once and does not wait for timeout_ms; a loop that ignored
// the code would spin.
CURLMcode(curl_multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
  return orv::curl_table() ? orv::curl_table()->curl_multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}
// Null also means that no messages are left, so a draining loop simply ends. `left` is not written
// in that case.
CURLMsg*(curl_multi_info_read)(CURLM* multi, int* left) {
  return orv::curl_table() ? orv::curl_table()->curl_multi_info_read(multi, left) : nullptr;
}
char const*(curl_multi_strerror)(CURLMcode code) {
  return orv::curl_table() ? orv::curl_table()->curl_multi_strerror(code) : "libcurl is not available";
}

CURLSH*(curl_share_init)() { return orv::curl_table() ? orv::curl_table()->curl_share_init() : nullptr; }
CURLSHcode(curl_share_cleanup)(CURLSH* share) {
  return orv::curl_table() ? orv::curl_table()->curl_share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

// What is shared is an int (an enumerator); the lock functions and the user data are pointers.
CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  if (!orv::curl_table()) return CURLSHE_NOT_BUILT_IN;
  auto const set = orv::curl_table()->curl_share_setopt;
  va_list arguments;
  va_start(arguments, option);
  CURLSHcode code = CURLSHE_OK;
  // An enumerator passed through "..." arrives as an int here, so it must be read as one and not
  // as a pointer.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    code = set(share, option, va_arg(arguments, int));
  } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
    // The lock and unlock callbacks have different signatures, so both travel as a generic
    // function pointer.
    code = set(share, option, va_arg(arguments, void (*)()));
  } else {
    code = set(share, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}
char const*(curl_share_strerror)(CURLSHcode code) {
  return orv::curl_table() ? orv::curl_table()->curl_share_strerror(code) : "libcurl is not available";
}

curl_mime*(curl_mime_init)(CURL* easy) { return orv::curl_table() ? orv::curl_table()->curl_mime_init(easy) : nullptr; }
void(curl_mime_free)(curl_mime* mime) {
  if (orv::curl_table()) orv::curl_table()->curl_mime_free(mime);
}
curl_mimepart*(curl_mime_addpart)(curl_mime* mime) { return orv::curl_table() ? orv::curl_table()->curl_mime_addpart(mime) : nullptr; }
CURLcode(curl_mime_name)(curl_mimepart* part, char const* name) {
  return orv::curl_table() ? orv::curl_table()->curl_mime_name(part, name) : CURLE_FAILED_INIT;
}
// `size` is passed on untouched, so CURL_ZERO_TERMINATED keeps its meaning for libcurl.
CURLcode(curl_mime_data)(curl_mimepart* part, char const* data, size_t size) {
  return orv::curl_table() ? orv::curl_table()->curl_mime_data(part, data, size) : CURLE_FAILED_INIT;
}
CURLcode(curl_mime_filename)(curl_mimepart* part, char const* filename) {
  return orv::curl_table() ? orv::curl_table()->curl_mime_filename(part, filename) : CURLE_FAILED_INIT;
}
CURLcode(curl_mime_type)(curl_mimepart* part, char const* type) {
  return orv::curl_table() ? orv::curl_table()->curl_mime_type(part, type) : CURLE_FAILED_INIT;
}

// Null means failure and leaves the old list as it was. A caller should keep its old pointer until
// it has checked the result, or it can no longer free the list.
curl_slist*(curl_slist_append)(curl_slist* list, char const* text) {
  return orv::curl_table() ? orv::curl_table()->curl_slist_append(list, text) : nullptr;
}
void(curl_slist_free_all)(curl_slist* list) {
  if (orv::curl_table()) orv::curl_table()->curl_slist_free_all(list);
}

CURLU*(curl_url)() { return orv::curl_table() ? orv::curl_table()->curl_url() : nullptr; }
void(curl_url_cleanup)(CURLU* url) {
  if (orv::curl_table()) orv::curl_table()->curl_url_cleanup(url);
}
// Without the library `part` is not written. On success the string belongs to the caller, who
// releases it with curl_free.
CURLUcode(curl_url_get)(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  return orv::curl_table() ? orv::curl_table()->curl_url_get(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}
CURLUcode(curl_url_set)(CURLU* url, CURLUPart what, char const* part, unsigned int flags) {
  return orv::curl_table() ? orv::curl_table()->curl_url_set(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
#pragma GCC visibility pop
