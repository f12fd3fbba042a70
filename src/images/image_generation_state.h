#pragma once

namespace orv {

// The per-thread image generation gate; its fields come with image generation.
struct ImageGenerationState {};

}  // namespace orv
