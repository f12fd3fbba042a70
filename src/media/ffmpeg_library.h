#pragma once

#include <string>

#include "support/result.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace orv {

// FFmpeg is opened with dlopen when audio is first extracted, not linked: its libraries and their closure
// (about fifty shared objects: x265, libzmq, libvpx, ...) would otherwise be mapped and relocated at every start
// of the program for a feature most runs never use. Only the functions ffmpeg_audio.cpp calls are resolved.

// Every FFmpeg function the audio extraction calls, with the library that exports it. A call outside this list
// leaves an undefined symbol, which the link refuses: the core does not link FFmpeg.
#define ORV_FFMPEG_FUNCTIONS(X)             \
  X(avutil, av_malloc)                      \
  X(avutil, av_free)                        \
  X(avutil, av_freep)                       \
  X(avutil, av_log_set_level)               \
  X(avutil, av_frame_alloc)                 \
  X(avutil, av_frame_free)                  \
  X(avutil, av_frame_unref)                 \
  X(avutil, av_channel_layout_compare)      \
  X(avutil, av_channel_layout_copy)         \
  X(avutil, av_channel_layout_uninit)       \
  X(swresample, swr_alloc_set_opts2)        \
  X(swresample, swr_init)                   \
  X(swresample, swr_convert)                \
  X(swresample, swr_free)                   \
  X(avcodec, av_packet_alloc)               \
  X(avcodec, av_packet_free)                \
  X(avcodec, av_packet_unref)               \
  X(avcodec, av_packet_get_side_data)       \
  X(avcodec, avcodec_find_decoder)          \
  X(avcodec, avcodec_alloc_context3)        \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_open2)                 \
  X(avcodec, avcodec_send_packet)           \
  X(avcodec, avcodec_receive_frame)         \
  X(avcodec, avcodec_free_context)          \
  X(avformat, avio_alloc_context)           \
  X(avformat, avio_context_free)            \
  X(avformat, av_probe_input_buffer)        \
  X(avformat, avformat_alloc_context)       \
  X(avformat, avformat_open_input)          \
  X(avformat, avformat_find_stream_info)    \
  X(avformat, av_find_best_stream)          \
  X(avformat, av_read_frame)                \
  X(avformat, avformat_close_input)

struct FfmpegFunctions {
#define ORV_FFMPEG_POINTER(library, name) decltype(&::name) name = nullptr;
  ORV_FFMPEG_FUNCTIONS(ORV_FFMPEG_POINTER)
#undef ORV_FFMPEG_POINTER
};

// The shared objects to open, in this order (each later one needs the earlier ones).
struct FfmpegLibraryNames {
  std::string avutil;
  std::string swresample;
  std::string avcodec;
  std::string avformat;
};

// The sonames of the FFmpeg whose headers the program was built with ("libavformat.so.59", ...): another
// major version has another ABI.
FfmpegLibraryNames ffmpeg_library_names();

// Opens the libraries and resolves every function; the failure names the library or the function missing.
// The libraries stay loaded for the life of the process, also after a failure.
Result<FfmpegFunctions> load_ffmpeg_functions(FfmpegLibraryNames const& names);

// The functions of ffmpeg_library_names(), loaded at the first call from any thread. The answer is kept, a
// failure too (FFmpeg installed later is used from the next start): every extraction after a failure answers
// the same text at once instead of searching the library path again.
Result<FfmpegFunctions const*> ffmpeg_functions();

}  // namespace orv
