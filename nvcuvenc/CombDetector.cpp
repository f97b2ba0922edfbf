#include "CombDetector.h"

#include <algorithm>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace nvcuvenc {
namespace {

// Per pixel of one row: +1 or -1 when the pixel stands out from both lines next to it in
// the same direction (-1: both are brighter) while its own field's lines two above and
// below stay within the limit; 0 otherwise. This runs on every luma pixel of every
// picture, so 16 pixels go at a time where SSE2 is there; `first` is where the plain
// loop takes over.
void RowSignsFrom(const uint8_t* row, ptrdiff_t pitch, int first, int width, int8_t* signs) {
  const uint8_t* twoAbove = row - 2 * pitch;
  const uint8_t* above = row - pitch;
  const uint8_t* below = row + pitch;
  const uint8_t* twoBelow = row + 2 * pitch;
  for (int x = first; x < width; ++x) {
    const int here = row[x];
    const int up = above[x] - here;
    const int down = below[x] - here;
    const int farUp = twoAbove[x] - here;
    const int farDown = twoBelow[x] - here;
    const int calm = (farUp <= kCombDifference) & (farUp >= -kCombDifference) &
                     (farDown <= kCombDifference) & (farDown >= -kCombDifference);
    const int dip = (up > kCombDifference) & (down > kCombDifference);
    const int peak = (up < -kCombDifference) & (down < -kCombDifference);
    signs[x] = static_cast<int8_t>(calm * (peak - dip));
  }
}

#ifdef __SSE2__
// Unsigned bytes: a - b where a > b, else 0; and the masks (0xFF) of bytes above the limit
// and of bytes within it.
__m128i Excess(__m128i a, __m128i b) { return _mm_subs_epu8(a, b); }
__m128i Within(__m128i v, __m128i limit) {
  return _mm_cmpeq_epi8(_mm_subs_epu8(v, limit), _mm_setzero_si128());
}
__m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

void RowSigns(const uint8_t* row, ptrdiff_t pitch, int width, int8_t* signs) {
  const __m128i limit = _mm_set1_epi8(static_cast<char>(kCombDifference));
  const __m128i one = _mm_set1_epi8(1);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i here = Load(row + x);
    const __m128i up = Load(row - pitch + x);
    const __m128i down = Load(row + pitch + x);
    const __m128i farUp = Load(row - 2 * pitch + x);
    const __m128i farDown = Load(row + 2 * pitch + x);
    // |a - b| within the limit, for both lines of the pixel's own field.
    const __m128i calm =
        _mm_and_si128(Within(_mm_or_si128(Excess(farUp, here), Excess(here, farUp)), limit),
                      Within(_mm_or_si128(Excess(farDown, here), Excess(here, farDown)), limit));
    const __m128i dip = _mm_andnot_si128(
        _mm_or_si128(Within(Excess(up, here), limit), Within(Excess(down, here), limit)), calm);
    const __m128i peak = _mm_andnot_si128(
        _mm_or_si128(Within(Excess(here, up), limit), Within(Excess(here, down), limit)), calm);
    // dip is 0xFF, which is -1 as a signed byte; peak becomes +1.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(signs + x),
                     _mm_or_si128(dip, _mm_and_si128(peak, one)));
  }
  RowSignsFrom(row, pitch, x, width, signs);
}
#else
void RowSigns(const uint8_t* row, ptrdiff_t pitch, int width, int8_t* signs) {
  RowSignsFrom(row, pitch, 0, width, signs);
}
#endif

// Adds to each 32-pixel block's count the pixels of a row that are combed: combing
// alternates, so the pixel and the one below it stand out in opposite directions. A
// single thin line stands out alone and does not count. Combing also follows the edge of
// whatever moved, so a pixel whose neighbours on the left and right stand out neither
// (nor in its direction) is noise, such as film grain or a noisy texture, and does not
// count either. `signs` and `signsBelow` are readable one entry before and after the row.
void CountCombed(const int8_t* signs, const int8_t* signsBelow, int width,
                 std::vector<int>& counts) {
  for (int start = 0, block = 0; start < width; start += kCombBlock, ++block) {
    const int end = std::min(width, start + kCombBlock);
    int combed = 0;
    int x = start;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    for (; x + 16 <= end; x += 16) {
      const __m128i sign = _mm_loadu_si128(reinterpret_cast<const __m128i*>(signs + x));
      const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(signs + x - 1));
      const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(signs + x + 1));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(signsBelow + x));
      const __m128i opposite = _mm_andnot_si128(
          _mm_cmpeq_epi8(sign, zero), _mm_cmpeq_epi8(_mm_add_epi8(sign, next), zero));
      const __m128i followed = _mm_or_si128(_mm_cmpeq_epi8(sign, left), _mm_cmpeq_epi8(sign, right));
      // The sum of the 16 flags, in two halves.
      const __m128i sums = _mm_sad_epu8(_mm_and_si128(_mm_and_si128(opposite, followed), one), zero);
      combed += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
    }
#endif
    for (; x < end; ++x) {
      const int sign = signs[x];
      combed += (sign != 0) & (sign + signsBelow[x] == 0) &
                ((signs[x - 1] == sign) | (signs[x + 1] == sign));
    }
    counts[static_cast<size_t>(block)] += combed;
  }
}

}  // namespace

CombMeasure MeasureCombing(const AVFrame& picture) {
  CombMeasure measure;
  const int width = picture.width;
  const int height = picture.height;
  const ptrdiff_t pitch = picture.linesize[0];
  if (width <= 0 || height < 6 || picture.data[0] == nullptr) return measure;
  const int blocksAcross = (width + kCombBlock - 1) / kCombBlock;
  std::vector<int> counts(static_cast<size_t>(blocksAcross), 0);
  // Each row's signs are worked out once and serve as the row and as the row below.
  // Both rows keep a 0 before and after the picture's width for CountCombed.
  std::vector<int8_t> signRow(static_cast<size_t>(width) + 2, 0);
  std::vector<int8_t> signRowBelow(static_cast<size_t>(width) + 2, 0);
  int8_t* signs = signRow.data() + 1;
  int8_t* signsBelow = signRowBelow.data() + 1;
  RowSigns(picture.data[0] + 2 * pitch, pitch, width, signs);
  for (int y = 2; y + 3 < height; ++y) {
    RowSigns(picture.data[0] + (y + 1) * pitch, pitch, width, signsBelow);
    CountCombed(signs, signsBelow, width, counts);
    std::swap(signs, signsBelow);
    // End of a band of blocks: keep its worst block, start the next band. Once a band
    // shows combing the verdict stands, and the rest of the picture is not read.
    if ((y + 1) % kCombBlock == 0 || y + 4 == height) {
      measure.worstBlock = std::max(measure.worstBlock, *std::max_element(counts.begin(), counts.end()));
      if (measure.worstBlock >= kCombedPixelsPerBlock) break;
      std::fill(counts.begin(), counts.end(), 0);
    }
  }
  measure.combed = measure.worstBlock >= kCombedPixelsPerBlock;
  return measure;
}

}  // namespace nvcuvenc
