/*
 * Provides the libarchive functions under their usual names without linking the library. A macro
 * list of names fills a table of function pointers, and LazyLibrary looks after loading the
 * library behind it. Each forwarding function asks for the table on every call, then either calls
 * through it or returns a fixed fallback value. The status function and the forwarding functions
 * share the same LazyLibrary type, so they speak of the same library.
 */
#include "skills/archive_library.h"

#include <archive.h>
#include <archive_entry.h>

#include "support/shared_library.h"

namespace orv {
namespace {

// Every libarchive function the program calls.
#define ORV_ARCHIVE_FUNCTIONS(X)      \
  X(archive_read_new)                 \
  X(archive_read_free)                \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar)  \
  X(archive_read_open_fd)             \
  X(archive_read_next_header)         \
  X(archive_read_data)                \
  X(archive_error_string)             \
  X(archive_entry_filetype)           \
  X(archive_entry_hardlink)           \
  X(archive_entry_mtime)              \
  X(archive_entry_mtime_is_set)       \
  X(archive_entry_mtime_nsec)         \
  X(archive_entry_pathname)           \
  X(archive_entry_perm)               \
  X(archive_entry_size)               \
  X(archive_entry_sparse_count)       \
  X(archive_entry_symlink)

// The table the forwarding functions call through. A name must be in the list above to become a
// member here; a forwarding function for a name left out of the list does not compile.
struct ArchiveLibrary {
  static constexpr char const* soname = kArchiveLibraryName;
  static constexpr char const* label = "libarchive";
  ORV_LIBRARY_FUNCTIONS(ORV_ARCHIVE_FUNCTIONS)
};

// Null when the library could not be loaded, so a caller must test the result before using it.
ArchiveLibrary const* archive_table() { return LazyLibrary<ArchiveLibrary>::table(); }

}  // namespace

Status load_archive_library_for_testing(std::string const& library) {
  return LazyLibrary<ArchiveLibrary>::load_for_testing(library);
}

Status archive_library_status() { return LazyLibrary<ArchiveLibrary>::status(); }

}  // namespace orv

// The libarchive interface as skill_package.cpp sees it, each function forwarding to the loaded library.
// Hidden: a library loaded later that links libarchive itself must bind its own functions, not these.
#define ORV_ARCHIVE_FORWARD(result, name, parameters, arguments, unavailable) \
  result name parameters {                                                    \
    auto const* table = orv::archive_table();                                 \
    return table != nullptr ? table->name arguments : unavailable;            \
  }

#pragma GCC visibility push(hidden)
extern "C" {
// The fallbacks let a caller's normal error handling deal with an absent library. archive_read_new
// answers null, as it does when it cannot allocate, and the reading calls answer ARCHIVE_FATAL.
// That value is negative, so archive_read_data cannot be mistaken for the 0 that means end of
// data. Signatures must agree with those in archive.h, because a conflicting extern "C"
// declaration is a compile error. The argument list is pasted after the member name: the
// archive_read_open_fd line calls table->archive_read_open_fd(a, fd, block).
ORV_ARCHIVE_FORWARD(struct archive*, archive_read_new, (), (), nullptr)
ORV_ARCHIVE_FORWARD(int, archive_read_free, (struct archive * a), (a), ARCHIVE_FATAL)
ORV_ARCHIVE_FORWARD(int, archive_read_support_filter_gzip, (struct archive * a), (a), ARCHIVE_FATAL)
ORV_ARCHIVE_FORWARD(int, archive_read_support_format_tar, (struct archive * a), (a), ARCHIVE_FATAL)
ORV_ARCHIVE_FORWARD(int, archive_read_open_fd, (struct archive * a, int fd, size_t block), (a, fd, block), ARCHIVE_FATAL)
ORV_ARCHIVE_FORWARD(int, archive_read_next_header, (struct archive * a, struct archive_entry** entry), (a, entry),
                    ARCHIVE_FATAL)
ORV_ARCHIVE_FORWARD(la_ssize_t, archive_read_data, (struct archive * a, void* buffer, size_t size), (a, buffer, size),
                    ARCHIVE_FATAL)
ORV_ARCHIVE_FORWARD(char const*, archive_error_string, (struct archive * a), (a), "libarchive is not available")
ORV_ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e), 0)
ORV_ARCHIVE_FORWARD(char const*, archive_entry_hardlink, (struct archive_entry * e), (e), nullptr)
ORV_ARCHIVE_FORWARD(time_t, archive_entry_mtime, (struct archive_entry * e), (e), 0)
ORV_ARCHIVE_FORWARD(int, archive_entry_mtime_is_set, (struct archive_entry * e), (e), 0)
ORV_ARCHIVE_FORWARD(long, archive_entry_mtime_nsec, (struct archive_entry * e), (e), 0)
ORV_ARCHIVE_FORWARD(char const*, archive_entry_pathname, (struct archive_entry * e), (e), nullptr)
ORV_ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e), 0)
ORV_ARCHIVE_FORWARD(la_int64_t, archive_entry_size, (struct archive_entry * e), (e), 0)
ORV_ARCHIVE_FORWARD(int, archive_entry_sparse_count, (struct archive_entry * e), (e), 0)
ORV_ARCHIVE_FORWARD(char const*, archive_entry_symlink, (struct archive_entry * e), (e), nullptr)
}  // extern "C"
#pragma GCC visibility pop
