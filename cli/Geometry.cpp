#include "Geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <tuple>

namespace vandrel_cli {
namespace {

constexpr Size kLibraryDefaultSize{320, 240};

Ratio Reduce(int64_t num, int64_t den) {
  const int64_t g = std::gcd(num, den);
  if (g > 1) {
    num /= g;
    den /= g;
  }
  // Keep both terms small enough that the library's products with the source's pixel
  // aspect stay inside 32 bits; the loss of precision is far below what a display shows.
  constexpr int64_t kLimit = 1 << 15;
  while (num > kLimit || den > kLimit) {
    num = (num + 1) / 2;
    den = (den + 1) / 2;
  }
  return Ratio{static_cast<int32_t>(std::max<int64_t>(num, 1)),
               static_cast<int32_t>(std::max<int64_t>(den, 1))};
}

Size RoundSize(Size size, bool toMacroblocks) {
  const auto round = toMacroblocks ? RoundToMacroblock : RoundToEven;
  return Size{round(size.width), round(size.height)};
}

// Splits a border total into two even parts, the larger one second.
std::pair<int32_t, int32_t> SplitEven(int64_t total) {
  if (total <= 0) return {0, 0};
  total = (total + 1) & ~int64_t{1};
  const int64_t first = (total / 2) & ~int64_t{1};
  return {static_cast<int32_t>(first), static_cast<int32_t>(total - first)};
}

// The factors that turn the source's pixel aspect into the one that shows `display`
// on a picture of `output` pixels.
Ratio AspectFactor(Ratio display, Size output, Ratio sourceSar) {
  // output pixel aspect = display * H / W; factor = that / source pixel aspect
  const int64_t num = int64_t{display.num} * output.height * sourceSar.den;
  const int64_t den = int64_t{display.den} * output.width * sourceSar.num;
  return Reduce(num, den);
}

}  // namespace

int32_t RoundToMacroblock(int32_t value) {
  const int32_t up = (value + 15) & ~15;
  return (up - value < 16 - (up - value)) ? up : up - 16;
}

int32_t RoundToEven(int32_t value) { return value & ~1; }

Pads LetterboxPads(const SourceInfo& source, Size box) {
  const int64_t n = source.sampleAspect.num;
  const int64_t d = source.sampleAspect.den;
  const int64_t w = source.width;
  const int64_t h = source.height;
  Pads pads;
  if (w <= 0 || h <= 0 || box.width <= 0 || box.height <= 0) return pads;
  // Compare the display aspects w*n / (h*d) and W / H without division.
  if (w * n * box.height > int64_t{box.width} * h * d) {
    const int64_t paddedHeight = std::llround(static_cast<double>(w * n * box.height) /
                                              static_cast<double>(d * box.width));
    std::tie(pads.top, pads.bottom) = SplitEven(paddedHeight - h);
  } else {
    const int64_t paddedWidth = std::llround(static_cast<double>(h * d * box.width) /
                                             static_cast<double>(n * box.height));
    std::tie(pads.left, pads.right) = SplitEven(paddedWidth - w);
  }
  return pads;
}

Geometry ComputeGeometry(const Options& options, const SourceInfo* source) {
  Geometry g;
  g.pads = options.pads.value_or(Pads{});
  if (!source || source->width <= 0 || source->height <= 0) {
    g.output = RoundSize(options.padTo.value_or(options.size.value_or(kLibraryDefaultSize)),
                         options.round16);
    g.aspectFactor = Ratio{1, 1};
    g.displayAspect = options.aspect.value_or(Reduce(g.output.width, g.output.height));
    return g;
  }
  const Ratio sar = source->sampleAspect;
  if (options.padTo) {
    g.output = RoundSize(*options.padTo, options.round16);
    g.pads = LetterboxPads(*source, g.output);
  }
  const int64_t paddedWidth = int64_t{source->width} + g.pads.left + g.pads.right;
  const int64_t paddedHeight = int64_t{source->height} + g.pads.top + g.pads.bottom;
  if (options.size) {
    g.output = RoundSize(*options.size, options.round16);
  } else if (!options.padTo) {
    const int64_t displayWidth = std::llround(static_cast<double>(paddedWidth) * sar.num / sar.den);
    g.output = RoundSize(Size{
        static_cast<int32_t>(std::min<int64_t>(displayWidth, std::numeric_limits<int32_t>::max() - 15)),
        static_cast<int32_t>(paddedHeight)}, options.round16);
  }
  if (options.aspect) {
    g.displayAspect = Reduce(options.aspect->num, options.aspect->den);
  } else if (options.padTo) {
    g.displayAspect = Reduce(g.output.width, g.output.height);
  } else {
    g.displayAspect = Reduce(paddedWidth * sar.num, paddedHeight * sar.den);
  }
  if (g.output.width > 0 && g.output.height > 0) {
    g.aspectFactor = AspectFactor(g.displayAspect, g.output, sar);
  } else {
    g.aspectFactor = Ratio{1, 1};
  }
  return g;
}

}  // namespace vandrel_cli
