#include "CombDetector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "BufferHandOver.h"

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace nvcuvenc {
namespace {

// Sums of one block by the field of their rows: the rows' own weave, the rows' pixels
// against the previous picture's lines (`againstPrevious`), the previous picture's pixels
// against this one's lines (`previousAgainst`), and the change.
struct FieldSums {
  uint64_t againstPrevious = 0;
  uint64_t previousAgainst = 0;
  uint64_t change = 0;
};
struct BlockSums {
  uint64_t own = 0;
  FieldSums field[2];  // rows of the top field (even y), of the bottom field
};

// The sums of one band of rows, block by block: the same integers whichever loop adds them
// (this runs on every luma pixel of every picture, so the loops are vector code). The
// AVX2 loop adds into vector lanes (kLanes per sum: own, then against, previous against
// and change for each field), added up once per band instead of once per block and row.
constexpr int kLanes = 4;
constexpr int kSums = 7;
enum : int { kOwn = 0, kAgainst = 1, kPreviousAgainst = 3, kChange = 5 };  // + field
struct BandSums {
  std::vector<BlockSums> blocks;  // the plain loop's sums
  std::vector<uint64_t> lanes;    // blocks x kSums x kLanes
  uint64_t* Lanes(size_t block, int sum) { return &lanes[(block * kSums + sum) * kLanes]; }
};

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

int StandsOut(int pixel, int a, int b) {
  return std::max(0, std::min(a, b) - pixel) + std::max(0, pixel - std::max(a, b));
}

// Adds columns [first, end) of one row, one pixel at a time.
void AddPlain(const RowTriple& c, const RowTriple& p, int first, int end, BlockSums& block,
              int field) {
  FieldSums& sums = block.field[field];
  for (int x = first; x < end; ++x) {
    block.own += static_cast<uint64_t>(StandsOut(c.row[x], c.above[x], c.below[x]));
    sums.againstPrevious += static_cast<uint64_t>(StandsOut(c.row[x], p.above[x], p.below[x]));
    sums.previousAgainst += static_cast<uint64_t>(StandsOut(p.row[x], c.above[x], c.below[x]));
    sums.change += static_cast<uint64_t>(std::abs(c.row[x] - p.row[x]));
  }
}

void RowPlain(const RowTriple& c, const RowTriple& p, int width, int field, BandSums& band) {
  for (size_t block = 0; block < band.blocks.size(); ++block) {
    const int first = static_cast<int>(block) * kCombBlock;
    AddPlain(c, p, first, std::min(width, first + kCombBlock), band.blocks[block], field);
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

// Columns [first, end) of one row of a block: 16 at a time, the rest plain.
// Inlined into both row loops: called for every block of every row, a call costs as much
// as the sums (measured: 2.5 times the time at 720 columns).
__attribute__((always_inline)) inline void AddSse2(const RowTriple& c, const RowTriple& p,
                                                   int first, int end, size_t block,
                                                   int field, BandSums& band) {
  const __m128i zero = _mm_setzero_si128();
  __m128i own = zero, against = zero, previousAgainst = zero, change = zero;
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
    against = _mm_add_epi64(against, _mm_sad_epu8(Beyond(here, beforeLow, beforeHigh), zero));
    previousAgainst = _mm_add_epi64(previousAgainst, _mm_sad_epu8(Beyond(before, low, high), zero));
    change = _mm_add_epi64(change, _mm_sad_epu8(here, before));
  }
  BlockSums& sums = band.blocks[block];
  sums.own += Lanes(own);
  sums.field[field].againstPrevious += Lanes(against);
  sums.field[field].previousAgainst += Lanes(previousAgainst);
  sums.field[field].change += Lanes(change);
  if (x < end) AddPlain(c, p, x, end, sums, field);
}

void RowSse2(const RowTriple& c, const RowTriple& p, int width, int field, BandSums& band) {
  for (size_t block = 0; block < band.blocks.size(); ++block) {
    const int first = static_cast<int>(block) * kCombBlock;
    AddSse2(c, p, first, std::min(width, first + kCombBlock), block, field, band);
  }
}

// A whole block's row (32 pixels) in one step where the processor has AVX2.
#define VANDREL_AVX2 __attribute__((target("avx2")))
VANDREL_AVX2 inline __m256i Load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
VANDREL_AVX2 inline __m256i Beyond32(__m256i pixel, __m256i low, __m256i high) {
  return _mm256_or_si256(_mm256_subs_epu8(low, pixel), _mm256_subs_epu8(pixel, high));
}
VANDREL_AVX2 inline void AddLanes32(uint64_t* lanes, __m256i sums) {
  auto* at = reinterpret_cast<__m256i*>(lanes);
  _mm256_storeu_si256(at, _mm256_add_epi64(_mm256_loadu_si256(at), sums));
}

VANDREL_AVX2 void RowAvx2(const RowTriple& c, const RowTriple& p, int width, int field,
                          BandSums& band) {
  static_assert(kCombBlock == 32 && kLanes == 4);
  const __m256i zero = _mm256_setzero_si256();
  const size_t whole = static_cast<size_t>(width / kCombBlock);
  for (size_t block = 0; block < whole; ++block) {
    const int x = static_cast<int>(block) * kCombBlock;
    const __m256i here = Load32(c.row + x);
    const __m256i up = Load32(c.above + x);
    const __m256i down = Load32(c.below + x);
    const __m256i before = Load32(p.row + x);
    const __m256i beforeUp = Load32(p.above + x);
    const __m256i beforeDown = Load32(p.below + x);
    const __m256i low = _mm256_min_epu8(up, down);
    const __m256i high = _mm256_max_epu8(up, down);
    const __m256i beforeLow = _mm256_min_epu8(beforeUp, beforeDown);
    const __m256i beforeHigh = _mm256_max_epu8(beforeUp, beforeDown);
    AddLanes32(band.Lanes(block, kOwn), _mm256_sad_epu8(Beyond32(here, low, high), zero));
    AddLanes32(band.Lanes(block, kAgainst + field),
               _mm256_sad_epu8(Beyond32(here, beforeLow, beforeHigh), zero));
    AddLanes32(band.Lanes(block, kPreviousAgainst + field),
               _mm256_sad_epu8(Beyond32(before, low, high), zero));
    AddLanes32(band.Lanes(block, kChange + field), _mm256_sad_epu8(here, before));
  }
  // A last block narrower than 32 columns.
  if (whole < band.blocks.size()) {
    AddSse2(c, p, static_cast<int>(whole) * kCombBlock, width, whole, field, band);
  }
}
#undef VANDREL_AVX2
#endif

bool HasAvx2() {
#if defined(__SSE2__) && defined(__GNUC__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

using AddRow = void (*)(const RowTriple&, const RowTriple&, int, int, BandSums&);

AddRow RowLoop(CombLoops loops) {
#ifdef __SSE2__
  if (loops == CombLoops::kWidest) loops = HasAvx2() ? CombLoops::kAvx2 : CombLoops::kSse2;
  if (loops == CombLoops::kAvx2 && HasAvx2()) return RowAvx2;
  if (loops != CombLoops::kPlain) return RowSse2;
#endif
  (void)loops;
  return RowPlain;
}

// Adds the blocks of a band that moved to the picture's measure and clears them. In a row
// of the top field (even y) the row against the previous picture's lines is the weave
// with the previous bottom field, the previous picture's row against this one's lines the
// weave with the previous top field; in the bottom field it is the other way round.
void CloseBand(BandSums& band, CombMeasure& measure) {
  for (size_t block = 0; block < band.blocks.size(); ++block) {
    BlockSums b = band.blocks[block];
    const auto lanes = [&](int sum) {
      const uint64_t* at = band.Lanes(block, sum);
      return at[0] + at[1] + at[2] + at[3];
    };
    b.own += lanes(kOwn);
    for (int f = 0; f < 2; ++f) {
      b.field[f].againstPrevious += lanes(kAgainst + f);
      b.field[f].previousAgainst += lanes(kPreviousAgainst + f);
      b.field[f].change += lanes(kChange + f);
    }
    band.blocks[block] = BlockSums{};
    const FieldSums& top = b.field[0];
    const FieldSums& bottom = b.field[1];
    if (top.change + bottom.change < kMovedChange) continue;
    measure.own += b.own;
    measure.previousTop += top.previousAgainst + bottom.againstPrevious;
    measure.previousBottom += top.againstPrevious + bottom.previousAgainst;
    measure.topChange += top.change;
    measure.bottomChange += bottom.change;
    ++measure.movedBlocks;
  }
  std::fill(band.lanes.begin(), band.lanes.end(), 0);
}

}  // namespace

bool CombLoopsAvailable(CombLoops loops) {
#ifdef __SSE2__
  return loops != CombLoops::kAvx2 || HasAvx2();
#else
  return loops == CombLoops::kPlain || loops == CombLoops::kWidest;
#endif
}

CombMeasure MeasureCombing(const LumaView& picture, const LumaView& previous, CombLoops loops) {
  CombMeasure measure;
  if (picture.data == nullptr || previous.data == nullptr || picture.width <= 0 ||
      picture.height < 3 || picture.width != previous.width ||
      picture.height != previous.height) {
    return measure;
  }
  const AddRow addRow = RowLoop(loops);
  const size_t blocks = static_cast<size_t>((picture.width + kCombBlock - 1) / kCombBlock);
  BandSums band;
  band.blocks.resize(blocks);
  band.lanes.resize(blocks * kSums * kLanes);
  // Row by row, so that each row is read from memory once (the three rows around it stay
  // in the cache); rows 0 and height - 1 are not read.
  for (int y = 1; y + 1 < picture.height; ++y) {
    addRow(RowsAround(picture, y), RowsAround(previous, y), picture.width, y % 2, band);
    if ((y + 1) % kCombBlock == 0 || y + 2 == picture.height) CloseBand(band, measure);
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
