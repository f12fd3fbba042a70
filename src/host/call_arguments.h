#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// Limits of one call from a page, checked on the main thread before anything of it is copied.
inline constexpr std::size_t kMaxCallArgumentsTextBytes = 256 * 1024 * 1024;
inline constexpr std::size_t kMaxCallBinaryBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxCallBuffers = 1024;
// UTF-16 units of a text in one bridge message; the bridge script sends longer ones ahead in pieces of 128 Ki.
inline constexpr std::size_t kMaxCallTextInOneMessage = 1024 * 1024;
// Nesting of the arguments, as orvendale-invoke reads them.
inline constexpr std::size_t kMaxCallArgumentsDepth = 128;

// The key of the one-member object by which the bridge script stands in for the n-th byte array
// (`Uint8Array`, `ArrayBuffer`) of a call: {"\u0000bytes": n}.
inline constexpr std::string_view kBufferMarkerKey{"\0bytes", 6};

// Reads call arguments with the strict reader: a repeated key or nesting of kMaxCallArgumentsDepth fails.
// Members named in `byte_members` are read straight into binary values, and every buffer marker becomes its
// buffer as a binary value (each buffer is used once). A raw byte body becomes bytes. The failure is the
// reader's text.
Result<CommandBody> read_call_arguments(UnreadArguments arguments, std::span<std::string_view const> byte_members = {});

// "invalid args for command `{command}`: {reason}", the answer to arguments that cannot be read.
std::string unreadable_arguments_text(std::string_view command, std::string_view reason);

}  // namespace orv
