// The runtime's standard output as the host reads it: lines from the pipe (here a memory file), each one a
// JSON text checked as an event of the task or a command response, in rising sequence.
#include <sys/mman.h>
#include <unistd.h>

#include "agent_runtime/pi_line_reader.h"
#include "agent_runtime/pi_runtime_output.h"
#include "agent_runtime/pi_runtime_state.h"
#include "fuzz_support.h"
#include "support/json.h"
#include "support/text.h"

namespace {

orv::UniqueFd memory_file(std::string_view bytes) {
  orv::UniqueFd fd(memfd_create("runtime-output", MFD_CLOEXEC));
  ORV_FUZZ_CHECK(fd.valid());
  for (std::size_t written = 0; written < bytes.size();) {
    ssize_t const n = write(fd.get(), bytes.data() + written, bytes.size() - written);
    ORV_FUZZ_CHECK(n > 0);
    written += static_cast<std::size_t>(n);
  }
  ORV_FUZZ_CHECK(lseek(fd.get(), 0, SEEK_SET) == 0);
  return fd;
}

// Reads every line as read_pi_stdout does, up to the first fault.
void read_output(std::string_view bytes, std::size_t max_line_bytes) {
  using namespace orv;
  PiLineReader lines(memory_file(bytes), max_line_bytes);
  std::uint64_t highest_sequence = 0;
  std::size_t consumed = 0;
  for (;;) {
    auto line = lines.next_line();
    if (!line || !*line) break;
    std::string_view const text = **line;
    ORV_FUZZ_CHECK(text.size() <= max_line_bytes);
    ORV_FUZZ_CHECK(text.find('\n') == std::string_view::npos);
    ORV_FUZZ_CHECK(is_valid_utf8(text));
    consumed += text.size() + 1;
    ORV_FUZZ_CHECK(consumed <= bytes.size() + 1);
    auto message = parse_json(text);
    if (!message) break;
    std::uint64_t const before = highest_sequence;
    if (!check_pi_runtime_message(*message, "task-1", highest_sequence)) break;
    ORV_FUZZ_CHECK(highest_sequence >= before);
    (void)pi_runtime_progress(*message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const bytes = orv::fuzz::as_text(data, size);
  read_output(bytes, orv::PiRuntimeSettings{}.max_output_line_bytes);
  // A small limit as well, so that lines over it are met.
  read_output(bytes, size == 0 ? 1 : 1 + data[0] % 256);
  return 0;
}
