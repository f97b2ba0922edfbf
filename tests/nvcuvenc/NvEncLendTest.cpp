// Lent pictures (NV_ENCODE_LEND_PICTURE): the library reads the caller's bytes where they
// are instead of copying them, and gives each buffer back exactly once when it is done with
// it. The caller here scribbles over every buffer the moment it comes back and hands it out
// again for a later picture, so a buffer given back too early changes what the encoder
// reads, and the stream then differs from the one made of copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "NvEncHarness.h"

namespace nvenc_test {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr size_t kGuard = 64;  // readable bytes the library may read past a picture

// The caller's side of the loans: buffers handed out for pictures, each either free or
// lent, and what came back.
class Lender {
 public:
  explicit Lender(size_t bytes) : bytes_(bytes) {}
  Lender(const Lender&) = delete;
  Lender& operator=(const Lender&) = delete;

  // A free buffer (scribbled over since it came back), or a new one.
  uint8_t* Take() {
    const std::lock_guard lock(mutex_);
    for (auto& [bytes, state] : buffers_) {
      if (!state.lent) {
        state.lent = true;
        ++state.loans;
        return bytes;
      }
    }
    owned_.push_back(std::make_unique<uint8_t[]>(bytes_ + kGuard));
    uint8_t* bytes = owned_.back().get();
    buffers_[bytes] = State{true, 1};
    return bytes;
  }

  NVPictureReturn Back() { return {&Lender::Returned, this}; }

  static void Returned(const uint8_t* picture, void* user) {
    auto* self = static_cast<Lender*>(user);
    const std::lock_guard lock(self->mutex_);
    auto found = self->buffers_.find(const_cast<uint8_t*>(picture));
    if (found == self->buffers_.end() || !found->second.lent) {
      ++self->strayReturns_;
      return;
    }
    // The caller reuses the memory at once: a library still reading it reads this.
    std::fill_n(found->first, self->bytes_, static_cast<uint8_t>(0x5A + self->returns_));
    found->second.lent = false;
    ++self->returns_;
  }

  int Outstanding() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(buffers_.begin(), buffers_.end(),
                                          [](const auto& b) { return b.second.lent; }));
  }
  int Returns() const {
    const std::lock_guard lock(mutex_);
    return returns_;
  }
  int StrayReturns() const {
    const std::lock_guard lock(mutex_);
    return strayReturns_;
  }
  size_t Buffers() const {
    const std::lock_guard lock(mutex_);
    return buffers_.size();
  }

 private:
  struct State {
    bool lent = false;
    int loans = 0;
  };
  const size_t bytes_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<uint8_t[]>> owned_;
  std::map<uint8_t*, State> buffers_;
  int returns_ = 0;
  int strayReturns_ = 0;  // given back without being lent, or twice
};

EncodeFrameParams Params(const uint8_t* bytes, int32_t surface, bool last) {
  return RawFrameParams(bytes, kWidth, kHeight, surface, TightPitch(surface, kWidth), last);
}

struct LendCase {
  const char* name;
  int32_t surface;
  int outWidth;    // the input size when 0
  int deinterlace;
  const char* filter;  // on the moving test pattern
};

// The picture paths: as it is to the encoder, converted, scaled, and judged by the comb
// detector and deinterlaced (which keep references to earlier pictures).
const LendCase kLendCases[] = {
    {"planar_as_is", NV_SURFACE_IYUV, 0, 0, ""},
    {"nv12_converted", NV_SURFACE_NV12, 0, 0, ""},
    {"packed_converted", NV_SURFACE_UYVY, 0, 0, ""},
    {"planar_scaled", NV_SURFACE_IYUV, 256, 0, ""},
    {"planar_progressive_judged", NV_SURFACE_IYUV, 0, 1, ""},
    {"planar_deinterlaced", NV_SURFACE_IYUV, 0, 1, "tinterlace=mode=interleave_top"},
    {"packed_deinterlaced", NV_SURFACE_YUY2, 0, 1, "tinterlace=mode=interleave_top"},
};

class NvEncLend : public testing::TestWithParam<LendCase> {
 protected:
  // The stream of `pictures` with every picture copied (`lender` null) or lent.
  static std::vector<uint8_t> Encode(const std::vector<Picture>& pictures, const LendCase& c,
                                     Lender* lender) {
    TestEncoder encoder;
    EXPECT_EQ(encoder.Set(NVVE_P_INTERVAL, 3), 0);
    EXPECT_EQ(encoder.Set(NVVE_SET_DEINTERLACE, c.deinterlace), 0);
    const int outWidth = c.outWidth == 0 ? kWidth : c.outWidth;
    EXPECT_EQ(encoder.Open(kWidth, kHeight, outWidth, outWidth * kHeight / kWidth), 0);
    const int pitch = TightPitch(c.surface, kWidth);
    for (size_t i = 0; i < pictures.size(); ++i) {
      const std::vector<uint8_t> surface = ToSurface(pictures[i], c.surface, pitch);
      const bool last = i + 1 == pictures.size();
      if (lender == nullptr) {
        EXPECT_EQ(encoder.EncodeRaw(surface.data(), kWidth, kHeight, c.surface, pitch, last), 0);
        continue;
      }
      uint8_t* bytes = lender->Take();
      std::copy(surface.begin(), surface.end(), bytes);
      EncodeFrameParams params = Params(bytes, c.surface, last);
      NVPictureReturn back = lender->Back();
      EXPECT_EQ(NVEncodeFrame(encoder.handle(), &params, NV_ENCODE_LEND_PICTURE, &back), 0) << i;
    }
    // Every loan is back once the last call has returned.
    if (lender != nullptr) {
      EXPECT_EQ(lender->Outstanding(), 0);
    }
    EXPECT_EQ(encoder.recorder.frames.size(), pictures.size());
    return Stream(encoder.recorder.frames);
  }
};

TEST_P(NvEncLend, LentPicturesEncodeAsCopiedOnes) {
  const LendCase& c = GetParam();
  const int rate = c.filter[0] == '\0' ? 25 : 12;
  const std::vector<Picture> pictures = MakePattern(kWidth, kHeight, 16, rate, c.filter);
  ASSERT_EQ(pictures.size(), 16u);
  const std::vector<uint8_t> copied = Encode(pictures, c, nullptr);
  Lender lender(ToSurface(pictures[0], c.surface, TightPitch(c.surface, kWidth)).size());
  const std::vector<uint8_t> lent = Encode(pictures, c, &lender);
  EXPECT_FALSE(copied.empty());
  EXPECT_TRUE(lent == copied) << "the lent stream differs from the copied one";
  EXPECT_EQ(lender.Returns(), 16);
  EXPECT_EQ(lender.StrayReturns(), 0);
  // Buffers came back while the stream went on and were lent again.
  EXPECT_LT(lender.Buffers(), 16u);
}

INSTANTIATE_TEST_SUITE_P(Paths, NvEncLend, testing::ValuesIn(kLendCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NvEncLendContract, TheLibrarySaysItTakesLoans) {
  TestEncoder encoder;
  int32_t lends = 0;
  EXPECT_EQ(NVGetParamValue(encoder.handle(), NVVE_LENDS_PICTURES, &lends), 0);
  EXPECT_EQ(lends, 1);
  EXPECT_NE(encoder.Set(NVVE_LENDS_PICTURES, 0), 0);  // read only
}

// A picture the library does not take comes back within the call, and one without a way
// back is not taken at all.
TEST(NvEncLendContract, RefusedPicturesComeBackWithinTheCall) {
  const std::vector<Picture> pictures = MakeNumberedPictures(kWidth, kHeight, 1);
  const std::vector<uint8_t> surface = ToSurface(pictures[0], NV_SURFACE_IYUV, kWidth);
  Lender lender(surface.size());
  TestEncoder encoder;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  NVPictureReturn back = lender.Back();

  uint8_t* bytes = lender.Take();
  EncodeFrameParams badPitch = Params(bytes, NV_SURFACE_IYUV, false);
  badPitch.pitch = kWidth - 1;
  EXPECT_EQ(NVEncodeFrame(encoder.handle(), &badPitch, NV_ENCODE_LEND_PICTURE, &back), -1);
  EXPECT_EQ(lender.Outstanding(), 0);

  bytes = lender.Take();
  EncodeFrameParams good = Params(bytes, NV_SURFACE_IYUV, false);
  int unknown = 0;
  EXPECT_EQ(NVEncodeFrame(&unknown, &good, NV_ENCODE_LEND_PICTURE, &back), -1);
  EXPECT_EQ(lender.Outstanding(), 0);

  bytes = lender.Take();
  good.picture = bytes;
  EXPECT_EQ(NVEncodeFrame(encoder.handle(), &good, NV_ENCODE_LEND_PICTURE, nullptr), -1);
  EXPECT_EQ(lender.Outstanding(), 1);  // not taken: still the caller's
  Lender::Returned(bytes, &lender);

  // After the last picture, later ones are refused and come back at once.
  bytes = lender.Take();
  std::copy(surface.begin(), surface.end(), bytes);
  good = Params(bytes, NV_SURFACE_IYUV, true);
  EXPECT_EQ(NVEncodeFrame(encoder.handle(), &good, NV_ENCODE_LEND_PICTURE, &back), 0);
  EXPECT_EQ(lender.Outstanding(), 0);
  bytes = lender.Take();
  good.picture = bytes;
  EXPECT_EQ(NVEncodeFrame(encoder.handle(), &good, NV_ENCODE_LEND_PICTURE, &back), -1);
  EXPECT_EQ(lender.Outstanding(), 0);
  EXPECT_EQ(lender.StrayReturns(), 0);
}

// A stream that ends without its last picture (destroyed, or reopened) gives back every
// loan before the call that ends it returns, the pictures still waiting included.
TEST(NvEncLendContract, EveryLoanIsBackWhenTheStreamIsDestroyedOrReopened) {
  const std::vector<Picture> pictures =
      MakePattern(kWidth, kHeight, 12, 25, "tinterlace=mode=interleave_top");
  ASSERT_EQ(pictures.size(), 12u);
  for (const bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "destroyed" : "reopened");
    const std::vector<uint8_t> first = ToSurface(pictures[0], NV_SURFACE_IYUV, kWidth);
    Lender lender(first.size());
    auto encoder = std::make_unique<TestEncoder>();
    ASSERT_EQ(encoder->Set(NVVE_SET_DEINTERLACE, 1), 0);
    ASSERT_EQ(encoder->Open(kWidth, kHeight), 0);
    NVPictureReturn back = lender.Back();
    for (const Picture& picture : pictures) {
      const std::vector<uint8_t> surface = ToSurface(picture, NV_SURFACE_IYUV, kWidth);
      uint8_t* bytes = lender.Take();
      std::copy(surface.begin(), surface.end(), bytes);
      EncodeFrameParams params = Params(bytes, NV_SURFACE_IYUV, false);
      ASSERT_EQ(NVEncodeFrame(encoder->handle(), &params, NV_ENCODE_LEND_PICTURE, &back), 0);
    }
    if (destroy) {
      encoder.reset();
    } else {
      ASSERT_EQ(NVCreateHWEncoder(encoder->handle()), 0);
    }
    EXPECT_EQ(lender.Outstanding(), 0);
    EXPECT_EQ(lender.Returns(), 12);
    EXPECT_EQ(lender.StrayReturns(), 0);
  }
}

}  // namespace
}  // namespace nvenc_test
