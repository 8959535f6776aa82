// The run's time limit: 0 is none, and a limit that passes stops the run with its own text.
#include "cif/stop.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class CifStop : public testing::Test {
 protected:
  void SetUp() override { ResetCifStop(); }
  void TearDown() override { ResetCifStop(); }
};

TEST_F(CifStop, NoLimitForZero) {
  SetCifRunLimit(0s);
  EXPECT_FALSE(WaitForCifStop(20ms));
  EXPECT_EQ(CifStopRequested(), CifStopCause::None);
}

TEST_F(CifStop, ALimitThatPassesStopsTheRunAndSaysSo) {
  SetCifRunLimit(1s);
  EXPECT_TRUE(WaitForCifStop(1h));  // the deadline, not the hour, ends the wait
  EXPECT_EQ(CifStopRequested(), CifStopCause::TimeLimit);
  EXPECT_EQ(CifStopText(CifStopRequested()), "the run's time limit of 1 s passed");
  RequestCifStop(CifStopCause::Signal);  // the first cause stays
  EXPECT_EQ(CifStopRequested(), CifStopCause::TimeLimit);
}

}  // namespace
