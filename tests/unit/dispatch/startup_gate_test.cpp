#include "dispatch/startup_gate.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(StartupGate, KeptCallsRunInArrivalOrderWithThoseArrivingMeanwhile) {
  StartupGate gate;
  std::vector<int> runs;
  gate.run_when_open([&] {
    runs.push_back(1);
    // Arrives while the kept calls run: it must not overtake the second one.
    gate.run_when_open([&] { runs.push_back(3); });
  });
  gate.run_when_open([&] { runs.push_back(2); });
  EXPECT_TRUE(runs.empty());
  EXPECT_FALSE(gate.wait_open_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));

  gate.open();
  EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(gate.is_open());
  EXPECT_TRUE(gate.wait_open_until(std::chrono::steady_clock::now()));
  gate.run_when_open([&] { runs.push_back(4); });
  gate.open();
  EXPECT_EQ(runs, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace orv
