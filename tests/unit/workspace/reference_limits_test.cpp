/*
 * Checks that reference_size_limit picks its limit from the last extension of the path, in any
 * letter case: ppt, pptx and ppsm get 700 * 1,048,576 = 734,003,200 bytes, and other names,
 * including a bare .pptx without a stem, get 100 MB.
 */
#include "workspace/reference_limits.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(ReferenceSizeLimit, PresentationsMayBeLargerThanOtherDocuments) {
  struct Case {
    char const* path;
    std::uint64_t bytes;
    std::string_view label;
  };
  Case const cases[] = {
      {"/p/deck.pptx", 734'003'200, "700MB"},    {"/p/DECK.PPT", 734'003'200, "700MB"},
      {"/p/show.PpSm", 734'003'200, "700MB"},    {"/p/report.pdf", 104'857'600, "100MB"},
      {"/p/README", 104'857'600, "100MB"},       {"/p/.pptx", 104'857'600, "100MB"},
      {"/p/deck.pptx.txt", 104'857'600, "100MB"}, {"/p/a.\xff", 104'857'600, "100MB"},
  };
  for (auto const& c : cases) {
    auto const limit = reference_size_limit(c.path);
    EXPECT_EQ(limit.bytes, c.bytes) << c.path;
    EXPECT_EQ(limit.label, c.label) << c.path;
  }
}

}  // namespace
}  // namespace orv
