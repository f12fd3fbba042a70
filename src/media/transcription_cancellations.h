#pragma once

namespace orv {

// The cancel flags of running local transcriptions; its fields come with the media subsystem.
struct TranscriptionCancellations {};

}  // namespace orv
