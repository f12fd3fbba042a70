#pragma once
// What the bridge benchmark and its floor (a bare GTK + WebKitGTK program) share, so both move the same bytes
// and count memory the same way. Plain C++: the floor uses nothing of the program.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace bench_bridge {

// The event payload sizes measured: a small status object and a runtime event's line.
inline constexpr std::size_t kPayloadSizes[] = {60, 200};

// The text member's length for a payload of about `size` bytes, as a JSON object
// {"kind":"delta","seq":N,"text":"..."} with a five-digit N.
inline std::size_t payload_text_length(std::size_t size) {
  constexpr std::size_t kFrame = 38 + 5;
  return size > kFrame ? size - kFrame : 1;
}

// The payload's JSON text, in the key order nlohmann's object dumps.
inline std::string payload_json(int seq, std::string const& text) {
  std::string json = "{\"kind\":\"delta\",\"seq\":";
  json += std::to_string(seq);
  json += ",\"text\":\"";
  json += text;
  json += "\"}";
  return json;
}

// ASCII filler with some variety, so no layer can shortcut identical texts.
inline std::string payload_text(std::size_t size) {
  std::string text;
  std::size_t const length = payload_text_length(size);
  for (std::size_t i = 0; i < length; ++i) {
    text += static_cast<char>('a' + (i * 7) % 26);
  }
  return text;
}

// The moment this program was executed. The benchmark executes itself once more (the first image only reads
// the clock and calls execv), so that its start figures include what comes before static initialisation:
// the dynamic loader mapping and relocating every shared library. If the second exec fails, the figures
// begin here.
inline std::chrono::steady_clock::time_point exec_moment(char** argv) {
  using Clock = std::chrono::steady_clock;
  constexpr char kVariable[] = "ORV_BENCH_EXEC_AT_NS";
  if (char const* at = std::getenv(kVariable)) {
    auto const since_epoch = std::chrono::nanoseconds(std::strtoll(at, nullptr, 10));
    unsetenv(kVariable);  // not for the processes started later
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
  }
  Clock::time_point const now = Clock::now();
  auto const since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  setenv(kVariable, std::to_string(since_epoch).c_str(), 1);
  execv("/proc/self/exe", argv);
  unsetenv(kVariable);
  return now;
}

struct ProcessMemory {
  std::string name;  // the process's command name
  long pss_kib = 0;
  long anon_kib = 0;  // PSS of anonymous pages (heaps, the page's script heap, bitmaps)
  long file_kib = 0;  // PSS of mapped files (libraries, fonts)
};

struct TreeMemory {
  long pss_kib = 0;
  long unique_kib = 0;  // private pages, clean and dirty: counted once whatever else runs
  long distinct_pages = -1;  // each physical page of the tree once (pagemap; -1 when not readable, not root)
  int processes = 0;
  std::vector<ProcessMemory> each;
};

// Adds the physical frame of every resident page of the process to `frames` (from /proc/PID/pagemap, whose
// frame numbers only root sees); swapped-out pages are counted in `swapped`. False when unreadable.
inline bool add_physical_pages(int pid, std::unordered_set<std::uint64_t>& frames, long& swapped) {
  std::string const base = "/proc/" + std::to_string(pid);
  std::ifstream smaps(base + "/smaps");
  int const pagemap = open((base + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (!smaps || pagemap < 0) {
    if (pagemap >= 0) close(pagemap);
    return false;
  }
  long const page = sysconf(_SC_PAGESIZE);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // mappings with resident or swapped pages
  std::string line;
  while (std::getline(smaps, line)) {
    std::size_t const dash = line.find('-');
    std::size_t const space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space && line[space - 1] != ':') {
      ranges.emplace_back(std::stoull(line.substr(0, dash), nullptr, 16),
                          std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16));
      ranges.back().second |= 1ULL << 63;  // marked unused until Rss or Swap says otherwise
    } else if (!ranges.empty() && (line.starts_with("Rss:") || line.starts_with("Swap:")) &&
               std::atol(line.c_str() + line.find(':') + 1) > 0) {
      ranges.back().second &= ~(1ULL << 63);
    }
  }
  bool readable = true;
  std::vector<std::uint64_t> entries;
  for (auto const& [start, end] : ranges) {
    if ((end >> 63) != 0) continue;
    entries.resize((end - start) / page);
    ssize_t const got = pread(pagemap, entries.data(), entries.size() * 8, static_cast<off_t>(start / page * 8));
    for (ssize_t i = 0; i < got / 8; ++i) {
      std::uint64_t const entry = entries[i];
      if ((entry >> 63) & 1) {
        std::uint64_t const frame = entry & ((1ULL << 55) - 1);
        if (frame == 0) readable = false;
        frames.insert(frame);
      } else if ((entry >> 62) & 1) {
        ++swapped;
      }
    }
  }
  close(pagemap);
  return readable;
}

inline long smaps_field(std::string const& rollup, char const* name) {
  std::size_t at = rollup.find(name);
  return at == std::string::npos ? 0 : std::stol(rollup.substr(at + std::char_traits<char>::length(name)));
}

// PSS and unique pages of this process and every descendant (WebKit's web and network processes).
inline TreeMemory tree_memory() {
  std::vector<std::pair<int, int>> parents;  // pid, ppid
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      int pid = std::atoi(entry->d_name);
      if (pid <= 0) {
        continue;
      }
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      std::size_t close = line.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      int ppid = 0;
      rest >> state >> ppid;
      parents.emplace_back(pid, ppid);
    }
    closedir(proc);
  }
  std::set<int> tree = {getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto const& [pid, ppid] : parents) {
      if (tree.contains(ppid) && tree.insert(pid).second) {
        grew = true;
      }
    }
  }
  TreeMemory memory;
  std::unordered_set<std::uint64_t> frames;
  long swapped = 0;
  bool frames_readable = true;
  for (int pid : tree) {
    frames_readable = add_physical_pages(pid, frames, swapped) && frames_readable;
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::stringstream rollup;
    rollup << file.rdbuf();
    std::string const text = rollup.str();
    if (text.empty()) {
      continue;
    }
    memory.pss_kib += smaps_field(text, "\nPss:");
    ProcessMemory process{.name = {},
                          .pss_kib = smaps_field(text, "\nPss:"),
                          .anon_kib = smaps_field(text, "Pss_Anon:"),
                          .file_kib = smaps_field(text, "Pss_File:")};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, process.name);
    memory.each.push_back(std::move(process));
    memory.unique_kib += smaps_field(text, "Private_Clean:") + smaps_field(text, "Private_Dirty:");
    ++memory.processes;
  }
  if (frames_readable) {
    memory.distinct_pages = static_cast<long>(frames.size()) + swapped;
  }
  return memory;
}

inline void print_tree_memory(char const* who) {
  TreeMemory memory = tree_memory();
  std::printf("memory of %s: PSS %.1f MB over %d processes, unique %ld pages (%.1f MB)\n", who,
              static_cast<double>(memory.pss_kib) / 1024.0, memory.processes, memory.unique_kib / 4,
              static_cast<double>(memory.unique_kib) / 1024.0);
  if (memory.distinct_pages >= 0) {
    std::printf("memory of %s: %ld distinct physical pages (%.1f MiB), each counted once\n", who,
                memory.distinct_pages, static_cast<double>(memory.distinct_pages * sysconf(_SC_PAGESIZE)) / 1048576.0);
  }
  for (ProcessMemory const& process : memory.each) {
    std::printf("  %s: PSS %.1f MB (anonymous %.1f MB, files %.1f MB)\n", process.name.c_str(),
                static_cast<double>(process.pss_kib) / 1024.0, static_cast<double>(process.anon_kib) / 1024.0,
                static_cast<double>(process.file_kib) / 1024.0);
  }
  std::fflush(stdout);
}

}  // namespace bench_bridge
