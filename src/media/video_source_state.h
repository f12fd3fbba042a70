#pragma once

namespace orv {

// The registered local videos of the video scheme; its fields come with the media subsystem.
struct VideoSourceState {};

}  // namespace orv
