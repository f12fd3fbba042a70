// Loaded into the web processes of a machine without a GPU render node. Their EGL display, which WebKit
// makes whatever the acceleration policy, loads Mesa's software rasteriser and LLVM; loading and relocating
// them leaves about 37 MiB of their code and read-only data resident, though the views draw in software and
// little of that code runs again. Those are clean pages of the files: given back with MADV_DONTNEED they
// stay in the page cache, unmapped, and come back from the file if anything runs them again.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "host/idle_mappings.h"

namespace {

// /proc/self/smaps of a web process is 0.3-1.5 MiB; a longer one is not acted on.
constexpr std::size_t kSmapsLimit = 16 * 1024 * 1024;

// The text is read into pages of its own, unmapped afterwards: from the heap of a short-lived thread it
// would leave that thread's arena a few MiB larger for the rest of the process.
class SmapsText {
 public:
  SmapsText() {
    void* const pages =
        ::mmap(nullptr, kSmapsLimit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
  }
  ~SmapsText() {
    if (data_ != nullptr) {
      ::munmap(data_, kSmapsLimit);
    }
  }
  SmapsText(SmapsText const&) = delete;
  SmapsText& operator=(SmapsText const&) = delete;

  // The whole of /proc/self/smaps, or nothing when it cannot be read whole.
  std::string_view read() {
    if (data_ == nullptr) {
      return {};
    }
    int const fd = ::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return {};
    }
    std::size_t size = 0;
    bool complete = false;
    while (size < kSmapsLimit) {
      ssize_t const got = ::read(fd, data_ + size, std::min<std::size_t>(kSmapsLimit - size, 64 * 1024));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        complete = got == 0;
        break;
      }
      size += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return complete ? std::string_view(data_, size) : std::string_view();
  }

 private:
  char* data_ = nullptr;
};

void give_back_idle_rasteriser_pages() {
  SmapsText text;
  for (orv::AddressRange const& range : orv::clean_file_mappings(text.read(), &orv::is_idle_rasteriser_file)) {
    (void)::madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_DONTNEED);
  }
}

// Reading smaps walks every mapping's page tables (20-30 ms for a web process after its first page) and
// holds its address space's lock meanwhile, so it runs on a short thread of its own, and a while after a
// document has loaded: not in the page's start, whose script, layout and first paint map memory all along.
constexpr guint kDelayAfterLoadSeconds = 1;

void give_back_in_background() {
  try {
    std::thread(give_back_idle_rasteriser_pages).detach();
  } catch (std::system_error const&) {
    // No thread now: the pages stay, as they would without this module.
  }
}

bool pass_pending = false;  // the web process's main thread only

void on_document_loaded(WebKitWebPage* /*page*/, gpointer /*data*/) {
  if (pass_pending) {
    return;
  }
  pass_pending = true;
  g_timeout_add_seconds(kDelayAfterLoadSeconds, +[](gpointer) -> gboolean {
    pass_pending = false;
    give_back_in_background();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void on_page_created(WebKitWebExtension* /*extension*/, WebKitWebPage* page, gpointer /*data*/) {
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

}  // namespace

// WebKit calls this once its web process is set up, its EGL display (and so the rasteriser) included. The
// first page load runs some of the driver again (1-2 MiB), so the pages are given back after each loaded
// document rather than now.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
