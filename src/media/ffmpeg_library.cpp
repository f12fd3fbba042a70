/*
 * Opens four FFmpeg shared objects at run time and fills a table of function pointers from them.
 * The loader stops at the first object or symbol it cannot get, so a caller sees either a full
 * table or an error text. A function-local static holds one result for the whole process, and
 * callers get a pointer into it rather than a copy.
 */
#include "media/ffmpeg_library.h"

#include <dlfcn.h>

#include <type_traits>

#include <fmt/format.h>

namespace orv {
namespace {

// dlerror() clears the message it returns, so this has to run straight after the failed call;
// asked twice, it would give the fallback text.
std::string ffmpeg_dl_error() {
  char const* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

std::unexpected<std::string> ffmpeg_unavailable(std::string_view library, std::string_view why) {
  return std::unexpected(fmt::format("本机 FFmpeg 不可用：{}：{}", library, why));
}

}  // namespace

FfmpegLibraryNames ffmpeg_library_names() {
  return {
      .avutil = fmt::format("libavutil.so.{}", LIBAVUTIL_VERSION_MAJOR),
      .swresample = fmt::format("libswresample.so.{}", LIBSWRESAMPLE_VERSION_MAJOR),
      .avcodec = fmt::format("libavcodec.so.{}", LIBAVCODEC_VERSION_MAJOR),
      .avformat = fmt::format("libavformat.so.{}", LIBAVFORMAT_VERSION_MAJOR),
  };
}

Result<FfmpegFunctions> load_ffmpeg_functions(FfmpegLibraryNames const& names) {
  struct Opened {
    std::string const* name;
    void* handle;
  };
  // RTLD_LOCAL: FFmpeg's symbols stay out of the global scope, where they could bind libraries loaded later.
  // The handles are never closed: the functions are kept for the life of the process.
  Opened opened[] = {{&names.avutil, nullptr}, {&names.swresample, nullptr}, {&names.avcodec, nullptr},
                     {&names.avformat, nullptr}};
  for (Opened& library : opened) {
    // RTLD_NOW binds undefined functions here, so an unresolvable one fails this call instead of a
    // later FFmpeg call.
    library.handle = ::dlopen(library.name->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) return ffmpeg_unavailable(*library.name, ffmpeg_dl_error());
  }
  auto& [avutil, swresample, avcodec, avformat] = opened;

  FfmpegFunctions functions;
  auto const resolve = [](Opened const& library, char const* symbol, auto& slot) -> Status {
    void* address = ::dlsym(library.handle, symbol);
    if (address == nullptr) {
      return ffmpeg_unavailable(*library.name, fmt::format("缺少函数 {}", symbol));
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    return ok();
  };
// X(avutil, av_free) becomes resolve(avutil, "av_free", functions.av_free): the first column must
// match a binding name above, and the slot's declared type drives the cast.
#define ORV_FFMPEG_RESOLVE(library, name) ORV_TRY(resolve(library, #name, functions.name));
  ORV_FFMPEG_FUNCTIONS(ORV_FFMPEG_RESOLVE)
#undef ORV_FFMPEG_RESOLVE
  return functions;
}

Result<FfmpegFunctions const*> ffmpeg_functions() {
  static Result<FfmpegFunctions> const loaded = load_ffmpeg_functions(ffmpeg_library_names());
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace orv
