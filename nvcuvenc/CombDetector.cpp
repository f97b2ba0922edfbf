#include "CombDetector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "BufferHandOver.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace nvcuvenc {
namespace {

// The three rows around row y of the picture and of the previous one.
struct RowTriple {
  const uint8_t* above;
  const uint8_t* row;
  const uint8_t* below;
};

RowTriple RowsAround(const LumaView& luma, int y) {
  const uint8_t* row = luma.data + static_cast<ptrdiff_t>(y) * luma.pitch;
  return {row - luma.pitch, row, row + luma.pitch};
}

// Sums over a run of one row: own weave, the row's pixels against the previous picture's
// lines (`againstPrevious`), the previous picture's pixels against this one's lines
// (`previousAgainst`), and the change.
struct RunSums {
  uint64_t own = 0;
  uint64_t againstPrevious = 0;
  uint64_t previousAgainst = 0;
  uint64_t change = 0;
};

int StandsOut(int pixel, int a, int b) {
  return std::max(0, std::min(a, b) - pixel) + std::max(0, pixel - std::max(a, b));
}

void AddPlain(const RowTriple& c, const RowTriple& p, int first, int end, RunSums& sums) {
  for (int x = first; x < end; ++x) {
    sums.own += static_cast<uint64_t>(StandsOut(c.row[x], c.above[x], c.below[x]));
    sums.againstPrevious += static_cast<uint64_t>(StandsOut(c.row[x], p.above[x], p.below[x]));
    sums.previousAgainst += static_cast<uint64_t>(StandsOut(p.row[x], c.above[x], c.below[x]));
    sums.change += static_cast<uint64_t>(std::abs(c.row[x] - p.row[x]));
  }
}

#ifdef __SSE2__
__m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Per byte: how far `pixel` lies beyond [low, high], 0 inside (only one side can be above
// 0, so OR adds them).
__m128i Beyond(__m128i pixel, __m128i low, __m128i high) {
  return _mm_or_si128(_mm_subs_epu8(low, pixel), _mm_subs_epu8(pixel, high));
}

uint64_t Lanes(__m128i sums) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

// 16 pixels at a time: this runs on every luma pixel of every picture. Returns where the
// plain loop takes over.
int AddWide(const RowTriple& c, const RowTriple& p, int first, int end, RunSums& sums) {
  const __m128i zero = _mm_setzero_si128();
  __m128i own = zero, againstPrevious = zero, previousAgainst = zero, change = zero;
  int x = first;
  for (; x + 16 <= end; x += 16) {
    const __m128i here = Load(c.row + x);
    const __m128i up = Load(c.above + x);
    const __m128i down = Load(c.below + x);
    const __m128i before = Load(p.row + x);
    const __m128i beforeUp = Load(p.above + x);
    const __m128i beforeDown = Load(p.below + x);
    const __m128i low = _mm_min_epu8(up, down);
    const __m128i high = _mm_max_epu8(up, down);
    const __m128i beforeLow = _mm_min_epu8(beforeUp, beforeDown);
    const __m128i beforeHigh = _mm_max_epu8(beforeUp, beforeDown);
    own = _mm_add_epi64(own, _mm_sad_epu8(Beyond(here, low, high), zero));
    againstPrevious =
        _mm_add_epi64(againstPrevious, _mm_sad_epu8(Beyond(here, beforeLow, beforeHigh), zero));
    previousAgainst = _mm_add_epi64(previousAgainst, _mm_sad_epu8(Beyond(before, low, high), zero));
    change = _mm_add_epi64(change, _mm_sad_epu8(here, before));
  }
  sums.own += Lanes(own);
  sums.againstPrevious += Lanes(againstPrevious);
  sums.previousAgainst += Lanes(previousAgainst);
  sums.change += Lanes(change);
  return x;
}
#endif

// Adds row y to the sums of its band's blocks. In a row of the top field (even y) the row
// against the previous picture's lines is the weave with the previous bottom field, the
// previous picture's row against this one's lines the weave with the previous top field;
// in the bottom field it is the other way round.
void AddRow(const LumaView& picture, const LumaView& previous, int y,
            std::vector<CombMeasure>& blocks) {
  const RowTriple c = RowsAround(picture, y);
  const RowTriple p = RowsAround(previous, y);
  const bool top = y % 2 == 0;
  for (size_t block = 0; block < blocks.size(); ++block) {
    const int first = static_cast<int>(block) * kCombBlock;
    const int end = std::min(picture.width, first + kCombBlock);
    RunSums sums;
    int x = first;
#ifdef __SSE2__
    x = AddWide(c, p, x, end, sums);
#endif
    AddPlain(c, p, x, end, sums);
    CombMeasure& b = blocks[block];
    b.own += sums.own;
    (top ? b.previousBottom : b.previousTop) += sums.againstPrevious;
    (top ? b.previousTop : b.previousBottom) += sums.previousAgainst;
    (top ? b.topChange : b.bottomChange) += sums.change;
  }
}

// Adds the blocks of a band that moved to the picture's measure and clears them.
void CloseBand(std::vector<CombMeasure>& blocks, CombMeasure& measure) {
  for (CombMeasure& b : blocks) {
    if (b.topChange + b.bottomChange >= kMovedChange) {
      measure.own += b.own;
      measure.previousTop += b.previousTop;
      measure.previousBottom += b.previousBottom;
      measure.topChange += b.topChange;
      measure.bottomChange += b.bottomChange;
      ++measure.movedBlocks;
    }
    b = CombMeasure{};
  }
}

}  // namespace

CombMeasure MeasureCombing(const LumaView& picture, const LumaView& previous) {
  CombMeasure measure;
  if (picture.data == nullptr || previous.data == nullptr || picture.width <= 0 ||
      picture.height < 3 || picture.width != previous.width ||
      picture.height != previous.height) {
    return measure;
  }
  std::vector<CombMeasure> blocks(static_cast<size_t>((picture.width + kCombBlock - 1) / kCombBlock));
  for (int y = 1; y + 1 < picture.height; ++y) {
    AddRow(picture, previous, y, blocks);
    if ((y + 1) % kCombBlock == 0 || y + 2 == picture.height) CloseBand(blocks, measure);
  }
  return measure;
}

CombVerdict JudgeCombing(const CombMeasure& m, CombVerdict previous) {
  if (m.movedBlocks == 0) return previous;
  const uint64_t low = std::min(m.previousTop, m.previousBottom);
  const uint64_t high = std::max(m.previousTop, m.previousBottom);
  if (m.own < kMinCombing || 3 * m.own < low) return CombVerdict::kProgressive;
  const uint64_t still = std::min(m.topChange, m.bottomChange);
  const uint64_t changed = std::max(m.topChange, m.bottomChange);
  if (changed >= kRepeatedField * still) {
    if (2 * m.own < 3 * low) return CombVerdict::kProgressive;
    return m.topChange <= m.bottomChange ? CombVerdict::kTopFieldFirst
                                         : CombVerdict::kBottomFieldFirst;
  }
  if (4 * high < 5 * std::max(low, m.own)) return CombVerdict::kProgressive;
  return m.previousTop >= m.previousBottom ? CombVerdict::kTopFieldFirst
                                           : CombVerdict::kBottomFieldFirst;
}

CombVerdict CCombDetector::Judge(const AVFrame& picture, Keep keep) {
  const LumaView current{picture.data[0], picture.linesize[0], picture.width, picture.height};
  const bool comparable = previous_.data != nullptr && current.data != nullptr &&
                          previous_.width == current.width &&
                          previous_.height == current.height && current.height >= 3;
  verdict_ = comparable ? JudgeCombing(MeasureCombing(current, previous_), verdict_)
                        : CombVerdict::kProgressive;
  // Without memory for the picture the next one is judged as the first of a stream.
  if (!Remember(picture, keep)) previous_ = LumaView{};
  return verdict_;
}

bool CCombDetector::Remember(const AVFrame& picture, Keep keep) {
  if (previousFrame_) Forget();
  previous_ = LumaView{};
  if (picture.data[0] == nullptr || picture.width <= 0 || picture.height <= 0) return false;
  if (keep == Keep::kReference && picture.buf[0] != nullptr) {
    if (!previousFrame_) previousFrame_.reset(av_frame_alloc());
    if (!previousFrame_ || av_frame_ref(previousFrame_.get(), &picture) < 0) return false;
    previous_ = {previousFrame_->data[0], previousFrame_->linesize[0], picture.width,
                 picture.height};
    return true;
  }
  const size_t width = static_cast<size_t>(picture.width);
  try {
    previousLuma_.resize(width * static_cast<size_t>(picture.height));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(previousLuma_.data() + width * static_cast<size_t>(y),
                picture.data[0] + static_cast<ptrdiff_t>(y) * picture.linesize[0], width);
  }
  previous_ = {previousLuma_.data(), static_cast<ptrdiff_t>(width), picture.width, picture.height};
  return true;
}

void CCombDetector::Forget() {
  // The bytes may go back to their pool and to the next picture from here.
  if (previousFrame_->buf[0] != nullptr) BufferReleased(previousFrame_->buf[0]->data);
  av_frame_unref(previousFrame_.get());
}

void CCombDetector::Reset() {
  if (previousFrame_) Forget();
  previous_ = LumaView{};
  verdict_ = CombVerdict::kProgressive;
}

}  // namespace nvcuvenc
