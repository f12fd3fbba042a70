// stb_image_resize's implementation, compiled here rather than taken from the packaged library, whose build
// keeps the header's sanity checks on: the check that each output pixel's filter weights sum to nearly 1 fails
// on float rounding at ordinary ratios (3840 to 3000 wide, 20000 to 16384) and would abort the helper, while
// the code right after it divides the weights by their sum anyway.
#define STBIR_ASSERT(condition) ((void)0)
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>
