// The small pieces behind the encoder: cores per multiprocessor, the conversion of the
// parameter sets and the decode timestamps.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/DecodeTimestamps.h"
#include "encoder/ParameterSets.h"
#include "encoder/VideoEncoder.h"

namespace {

TEST(CoresPerMultiprocessor, Table) {
  struct Row {
    int32_t major, minor, cores;
  };
  for (const Row& r : {Row{1, 0, 8}, Row{1, 3, 8}, Row{2, 0, 32}, Row{2, 1, 48}, Row{3, 0, 192},
                       Row{3, 5, 256}, Row{7, 5, 256}, Row{1, 4, -1}, Row{2, 2, -1},
                       Row{0, 0, -1}}) {
    EXPECT_EQ(CoresPerMultiprocessor(r.major, r.minor), r.cores) << r.major << "." << r.minor;
  }
}

std::vector<uint8_t> Unit(uint16_t length, uint8_t fill) {
  std::vector<uint8_t> unit{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  unit.insert(unit.end(), length, fill);
  return unit;
}

std::vector<uint8_t> StartCoded(size_t length, uint8_t fill) {
  std::vector<uint8_t> unit{0, 0, 0, 1};
  unit.insert(unit.end(), length, fill);
  return unit;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct ConversionCase {
  const char* name;
  std::vector<uint8_t> units;
  int32_t count;
  std::vector<uint8_t> expected;
};

class ParameterSetConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ParameterSetConversion, WritesWholeUnitsOnly) {
  const auto& c = GetParam();
  std::vector<uint8_t> units = c.units;
  units.resize(256, 0xEE);  // the library's buffer is always 256 bytes
  std::vector<uint8_t> out(256 + 16, 0xAA);
  const int32_t written = ParameterSetsToAnnexB(units.data(), c.count, out.data(), 256);
  ASSERT_EQ(written, static_cast<int32_t>(c.expected.size()));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + written), c.expected);
  for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParameterSetConversion,
    ::testing::Values(
        ConversionCase{"TwoUnits", Join({Unit(10, 1), Unit(4, 2)}), 18,
                       Join({StartCoded(10, 1), StartCoded(4, 2)})},
        ConversionCase{"NothingUsed", Join({Unit(10, 1)}), 0, {}},
        ConversionCase{"NegativeCount", Join({Unit(10, 1)}), -4, {}},
        // The second unit claims more bytes than the count leaves.
        ConversionCase{"UnitPastTheCount", Join({Unit(10, 1), Unit(40, 2)}), 30,
                       StartCoded(10, 1)},
        ConversionCase{"HalfALength", Join({Unit(10, 1), {0}}), 13, StartCoded(10, 1)},
        // 253 bytes fit the library's buffer but not after a 4-byte start code.
        ConversionCase{"UnitTooLargeForTheHeader", Join({Unit(253, 3)}), 255, {}},
        // Many small units: the start codes make the result outgrow 256 bytes.
        ConversionCase{"TooManyUnits",
                       Join({Unit(62, 1), Unit(62, 2), Unit(62, 3), Unit(62, 4)}), 256,
                       Join({StartCoded(62, 1), StartCoded(62, 2), StartCoded(62, 3)})},
        // A count beyond the buffer reads no further than the buffer.
        ConversionCase{"CountBeyondTheBuffer", Join({Unit(10, 1)}), 100000,
                       StartCoded(10, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

struct DtsCase {
  const char* name;
  int32_t delay;
  std::vector<int64_t> pts;
  std::vector<int64_t> dts;
};

class DecodeTimestamps : public ::testing::TestWithParam<DtsCase> {};

TEST_P(DecodeTimestamps, IncreaseAndStayAtOrBelowPts) {
  CDecodeTimestamps timestamps;
  timestamps.Reset(GetParam().delay, 10);
  std::vector<int64_t> dts;
  for (int64_t pts : GetParam().pts) dts.push_back(timestamps.Next(pts));
  EXPECT_EQ(dts, GetParam().dts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTimestamps,
    ::testing::Values(
        DtsCase{"NoBPictures", 0, {0, 10, 20, 30}, {0, 10, 20, 30}},
        DtsCase{"OneB", 1, {0, 20, 10, 40, 30}, {-10, 0, 10, 20, 30}},
        // Two B pictures in a pyramid: the referenced B comes before the other.
        DtsCase{"Pyramid", 2, {0, 30, 20, 10, 60, 50, 40}, {-20, -10, 0, 10, 20, 30, 40}},
        DtsCase{"DelayLargerThanNeeded", 2, {0, 10, 20}, {-20, -10, 0}},
        // A pts below one already used cannot turn the decode order back.
        DtsCase{"DishonestDelay", 0, {10, 0, 20}, {10, 11, 20}},
        // A pts equal to one already used is no later in decode order either.
        DtsCase{"EqualPts", 0, {0, 10, 10, 20}, {0, 10, 11, 20}},
        DtsCase{"NegativeDelay", -3, {5, 15}, {5, 15}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeTimestampsReset, StartsAFreshStream) {
  CDecodeTimestamps timestamps;
  timestamps.Reset(1, 10);
  timestamps.Next(0);
  timestamps.Next(20);
  timestamps.Reset(0, 10);
  EXPECT_EQ(timestamps.Next(0), 0);
}

}  // namespace
