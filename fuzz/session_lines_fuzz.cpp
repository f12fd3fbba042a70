// Session files are written by the agent runtime and older tools: the listing and the rename read them with
// the file size limit of the listing.

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include "sessions/session_commands.h"
#include "sessions/session_file.h"
#include "sessions/session_listing.h"
#include "support/files.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kMaxSessionFileBytes) return 0;
  orv::UniqueFd fd(::memfd_create("session", MFD_CLOEXEC));
  if (!fd.valid()) return 0;
  for (size_t written = 0; written < size;) {
    ssize_t const count = ::write(fd.get(), data + written, size - written);
    if (count <= 0) return 0;
    written += static_cast<size_t>(count);
  }
  static orv::SessionSummaryReader reader;
  ::lseek(fd.get(), 0, SEEK_SET);
  if (auto summary = reader.read(fd.get())) {
    (void)orv::session_summary_json(*summary, "/s.jsonl");
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  (void)orv::read_last_entry_marks(fd.get());
  return 0;
}
