#include "CombDetector.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace nvcuvenc {
namespace {

// +1 or -1 when the pixel stands out from both lines next to it in the same direction
// while its own field's lines stay within the limit; 0 otherwise.
int CombSign(const uint8_t* row, ptrdiff_t pitch, int x) {
  const int here = row[x];
  const int above = row[x - pitch] - here;
  const int below = row[x + pitch] - here;
  if (std::abs(row[x - 2 * pitch] - here) > kCombDifference ||
      std::abs(row[x + 2 * pitch] - here) > kCombDifference) {
    return 0;
  }
  if (above > kCombDifference && below > kCombDifference) return -1;
  if (above < -kCombDifference && below < -kCombDifference) return 1;
  return 0;
}

// Combing alternates: the pixel and the one below it stand out in opposite directions.
// A single thin line stands out alone and does not count.
bool Combed(const uint8_t* row, ptrdiff_t pitch, int x) {
  const int sign = CombSign(row, pitch, x);
  return sign != 0 && CombSign(row + pitch, pitch, x) == -sign;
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
  for (int y = 2; y + 3 < height; ++y) {
    const uint8_t* row = picture.data[0] + y * pitch;
    for (int x = 0; x < width; ++x) {
      if (Combed(row, pitch, x)) ++counts[static_cast<size_t>(x / kCombBlock)];
    }
    // End of a band of blocks: keep its worst block, start the next band.
    if ((y + 1) % kCombBlock == 0 || y + 4 == height) {
      measure.worstBlock = std::max(measure.worstBlock, *std::max_element(counts.begin(), counts.end()));
      std::fill(counts.begin(), counts.end(), 0);
    }
  }
  measure.combed = measure.worstBlock >= kCombedPixelsPerBlock;
  return measure;
}

}  // namespace nvcuvenc
