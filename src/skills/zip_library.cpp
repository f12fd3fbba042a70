/*
 * Defines a set of libzip's C functions, each passing its call on to the library loaded at run
 * time. A call goes from the forwarder to zip_table and then through the table's member of the
 * same name. If there is no table, the forwarder returns a fixed failure value or, for a void
 * function, does nothing. zip_library_status gives callers the reason, so they should ask it
 * before the first libzip call.
 */
#include "skills/zip_library.h"

// zip.h marks each declaration visibility("default"), which outranks the hidden visibility the forwarders
// below are defined with; empty, the pragma there decides.
#define ZIP_EXTERN
#include <zip.h>

#include "support/shared_library.h"

namespace orv {
namespace {

// The table's members come from this list, and a forwarder reaches its function as table->name. A
// new forwarder therefore needs its name here too, or it does not compile.
#define ORV_ZIP_FUNCTIONS(X)            \
  X(zip_fdopen)                         \
  X(zip_discard)                        \
  X(zip_strerror)                       \
  X(zip_error_init_with_code)           \
  X(zip_error_strerror)                 \
  X(zip_error_fini)                     \
  X(zip_get_num_entries)                \
  X(zip_get_name)                       \
  X(zip_stat_init)                      \
  X(zip_stat_index)                     \
  X(zip_file_get_external_attributes)   \
  X(zip_fopen_index)                    \
  X(zip_fread)                          \
  X(zip_fclose)                         \
  X(zip_file_strerror)

// Describes libzip to LazyLibrary: the file to open, a label and the function members.
struct ZipLibrary {
  static constexpr char const* soname = kZipLibraryName;
  static constexpr char const* label = "libzip";
  ORV_LIBRARY_FUNCTIONS(ORV_ZIP_FUNCTIONS)
};

// Null stands for a library that could not be used, and both forwarding macros test for it.
ZipLibrary const* zip_table() { return LazyLibrary<ZipLibrary>::table(); }

}  // namespace

Status load_zip_library_for_testing(std::string const& library) {
  return LazyLibrary<ZipLibrary>::load_for_testing(library);
}

Status zip_library_status() { return LazyLibrary<ZipLibrary>::status(); }

}  // namespace orv

// The libzip interface as skill_zip_import.cpp sees it, forwarding to the loaded library (which that file
// checks for before its first call). Hidden: a library loaded later that links libzip itself must bind its
// own functions, not these.
#define ORV_ZIP_FORWARD(result, name, parameters, arguments, unavailable) \
  result name parameters {                                                \
    auto const* table = orv::zip_table();                                 \
    return table != nullptr ? table->name arguments : unavailable;        \
  }
// A void function has no way to report a missing library, so output parameters stay untouched in
// that case. Parameters and arguments are passed in their own parentheses, which keeps their
// commas inside one macro argument.
#define ORV_ZIP_FORWARD_VOID(name, parameters, arguments) \
  void name parameters {                                  \
    if (auto const* table = orv::zip_table()) table->name arguments;  \
  }

#pragma GCC visibility push(hidden)
extern "C" {
// C linkage and the exact signatures from zip.h make these the definitions that calls through that
// header bind to. The last macro argument is the value for a missing library and follows libzip's
// own failure results: null for a handle or name, -1 for a count or status. The text functions
// return a readable message instead, so callers can print it without a null check.
ORV_ZIP_FORWARD(zip_t*, zip_fdopen, (int fd, int flags, int* error), (fd, flags, error), nullptr)
ORV_ZIP_FORWARD_VOID(zip_discard, (zip_t * archive), (archive))
ORV_ZIP_FORWARD(char const*, zip_strerror, (zip_t * archive), (archive), "libzip is not available")
ORV_ZIP_FORWARD_VOID(zip_error_init_with_code, (zip_error_t * error, int code), (error, code))
ORV_ZIP_FORWARD(char const*, zip_error_strerror, (zip_error_t * error), (error), "libzip is not available")
ORV_ZIP_FORWARD_VOID(zip_error_fini, (zip_error_t * error), (error))
ORV_ZIP_FORWARD(zip_int64_t, zip_get_num_entries, (zip_t * archive, zip_flags_t flags), (archive, flags), -1)
ORV_ZIP_FORWARD(char const*, zip_get_name, (zip_t * archive, zip_uint64_t index, zip_flags_t flags), (archive, index, flags),
                nullptr)
ORV_ZIP_FORWARD_VOID(zip_stat_init, (zip_stat_t * stat), (stat))
ORV_ZIP_FORWARD(int, zip_stat_index, (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat),
                (archive, index, flags, stat), -1)
ORV_ZIP_FORWARD(int, zip_file_get_external_attributes,
                (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* system, zip_uint32_t* attributes),
                (archive, index, flags, system, attributes), -1)
ORV_ZIP_FORWARD(zip_file_t*, zip_fopen_index, (zip_t * archive, zip_uint64_t index, zip_flags_t flags),
                (archive, index, flags), nullptr)
ORV_ZIP_FORWARD(zip_int64_t, zip_fread, (zip_file_t * file, void* buffer, zip_uint64_t size), (file, buffer, size), -1)
ORV_ZIP_FORWARD(int, zip_fclose, (zip_file_t * file), (file), -1)
ORV_ZIP_FORWARD(char const*, zip_file_strerror, (zip_file_t * file), (file), "libzip is not available")
}  // extern "C"
#pragma GCC visibility pop
