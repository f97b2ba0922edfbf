// The range starts a join reads from a plan: as `vandrel plan` prints it, and as a program
// that rewrote it with another layout of the same JSON does.
#include <gtest/gtest.h>

#include "JoinCommand.h"
#include "PlanCommand.h"

namespace {

using vandrel_cli::MicrosecondsText;
using vandrel_cli::PlanStarts;

TEST(PlanStartsTest, ReadsEveryRangeStartInOrderWhateverTheSpacing) {
  EXPECT_EQ(PlanStarts("{\"ranges\":[{\"start_us\":0},{\"start_us\":2002000}]}"),
            (std::vector<int64_t>{0, 2002000}));
  EXPECT_EQ(PlanStarts("{\"ranges\": [{\"start_us\": 0}, {\"start_us\" :\n 41708333}]}"),
            (std::vector<int64_t>{0, 41708333}));
  EXPECT_TRUE(PlanStarts("{\"ranges\":[]}").empty());
  EXPECT_TRUE(PlanStarts("not json").empty());
}

TEST(PlanStartsTest, MicrosecondsAsExactSeconds) {
  EXPECT_EQ(MicrosecondsText(0), "0.000000");
  EXPECT_EQ(MicrosecondsText(6006000), "6.006000");
  EXPECT_EQ(MicrosecondsText(41708333), "41.708333");
  EXPECT_EQ(MicrosecondsText(-1500), "-0.001500");
}

}  // namespace
