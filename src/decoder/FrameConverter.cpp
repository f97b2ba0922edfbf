#include "decoder/FrameConverter.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The layouts the encoder reads directly, with its surface codes.
struct DirectLayout {
  AVPixelFormat format;
  int32_t surface;
};
constexpr DirectLayout kDirectLayouts[] = {
    {AV_PIX_FMT_YUV420P, 4},
    {AV_PIX_FMT_YUYV422, 1},
    {AV_PIX_FMT_UYVY422, 0},
    {AV_PIX_FMT_NV12, 3},
};
constexpr int32_t kPlanar420Surface = 4;
// Room left after each picture inside the buffer.
constexpr int32_t kGuardBytes = 64;

int32_t HalfUp(int32_t value) { return (value + 1) / 2; }

int32_t NonNegative(int32_t value) { return std::max<int32_t>(value, 0); }

// The sum of a size and two borders, held below what any picture could have when it
// would not fit in 32 bits (the image size check then refuses it).
int32_t OutputExtent(int32_t size, int32_t before, int32_t after) {
  const int64_t sum = int64_t{size} + before + after;
  return static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
}

// The layouts swscale reads as full range whatever the picture says.
bool IsFullRangeLayout(int32_t format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: case AV_PIX_FMT_YUVJ422P: case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P: case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

bool IsPacked(int32_t format) {
  return format == AV_PIX_FMT_YUYV422 || format == AV_PIX_FMT_UYVY422;
}

}  // namespace

CFrameConverter::CFrameConverter()
    : avutil(GetAVUtilApi()), swscale(GetSwScaleApi()) {}

CFrameConverter::~CFrameConverter() = default;

void CFrameConverter::Configure(int32_t pixelFormat, int32_t width, int32_t height,
                                int32_t top, int32_t bottom, int32_t left, int32_t right) {
  sourceFormat = pixelFormat;
  sourceWidth = NonNegative(width);
  sourceHeight = NonNegative(height);
  turn = nextTurn;
  workingFormat = AV_PIX_FMT_YUV420P;
  surfaceFormat = kPlanar420Surface;
  for (const DirectLayout& layout : kDirectLayouts) {
    // Turned pictures are planar 4:2:0, whose planes turn one sample at a time.
    if (layout.format == pixelFormat && turn.IsIdentity()) {
      workingFormat = layout.format;
      surfaceFormat = layout.surface;
    }
  }
  padTop = NonNegative(top);
  padBottom = NonNegative(bottom);
  padLeft = NonNegative(left);
  padRight = NonNegative(right);
  outputWidth = OutputExtent(sourceWidth, padLeft, padRight);
  outputHeight = OutputExtent(sourceHeight, padTop, padBottom);

  const auto working = static_cast<AVPixelFormat>(workingFormat);
  // Negative (an error) for a width or height of 0 or a size too large for a picture.
  const int sourceSize = avutil.av_image_get_buffer_size(working, sourceWidth, sourceHeight, 1);
  const int outputSize = avutil.av_image_get_buffer_size(working, outputWidth, outputHeight, 1);
  sourceUsable = sourceSize > 0;
  outputUsable = outputSize > 0;
  const uint64_t outputBytes = outputUsable ? static_cast<uint64_t>(outputSize) : 0;
  const uint64_t sourceBytes = sourceUsable ? static_cast<uint64_t>(sourceSize) : 0;
  turning = !turn.IsIdentity() && PrepareTurn();
  // Turning keeps the unturned picture in the own buffer, in front of the converted one;
  // otherwise the output picture is the slot itself.
  const uint64_t ownOutput = turning ? outputBytes + kGuardBytes : 0;
  const uint64_t needed = ownOutput + sourceBytes + kGuardBytes;
  if (needed > bufferCapacity) {
    buffer.reset(new uint8_t[needed]);
    bufferCapacity = static_cast<uint32_t>(needed);
  }

  std::fill(std::begin(outputPlanes), std::end(outputPlanes), nullptr);
  std::fill(std::begin(outputLinesizes), std::end(outputLinesizes), 0);
  std::fill(std::begin(convertedPlanes), std::end(convertedPlanes), nullptr);
  std::fill(std::begin(convertedLinesizes), std::end(convertedLinesizes), 0);
  if (turning) {
    avutil.av_image_fill_arrays(outputPlanes, outputLinesizes, buffer.get(), working, outputWidth,
                                outputHeight, 1);
  }
  if (sourceUsable) {
    avutil.av_image_fill_arrays(convertedPlanes, convertedLinesizes, buffer.get() + ownOutput,
                                working, sourceWidth, sourceHeight, 1);
  }
  if (!slots) slots = CPictureSlots::Make();
  if (current != nullptr) slots->Put(current);
  slots->Reset(turning ? turnedBytes : outputBytes);
  current = slots->Take().bytes;
  PointPlanes();
  pitch = outputLinesizes[0];
  borderColor[0] = 16;
  borderColor[1] = 128;
  borderColor[2] = 128;
  refusedInput = {-1, -1, -1};
  // The borders never change from picture to picture, so they are painted once here and
  // Convert only writes where the picture sits. The picture handed out before the first
  // Convert is thus black.
  PaintBorders();
  if (turning) Turn();
}

void CFrameConverter::PointPlanes() {
  if (!outputUsable) return;
  if (turning) {
    avutil.av_image_fill_arrays(turnedPlanes, turnedLinesizes, current, AV_PIX_FMT_YUV420P,
                                turnedWidth, turnedHeight, 1);
  } else {
    avutil.av_image_fill_arrays(outputPlanes, outputLinesizes, current,
                                static_cast<AVPixelFormat>(workingFormat), outputWidth,
                                outputHeight, 1);
  }
}

void CFrameConverter::WritablePicture() {
  if (current == nullptr || !slots->IsLent(current)) return;
  slots->Put(current);
  const CPictureSlots::Slot slot = slots->Take();
  current = slot.bytes;
  PointPlanes();
  // A slot written before keeps its borders (they never change); the picture's area is
  // written next. A turned picture is written whole.
  if (slot.fresh && !turning) PaintBorders();
}

void CFrameConverter::WriteOutput(const uint8_t* const planes[], const int linesizes[]) {
  if (!turning) WritablePicture();
  Place(planes, linesizes);
  if (turning) {
    WritablePicture();
    Turn();
  }
}

ColourDescription CFrameConverter::OutputColour(const ColourDescription& source) const {
  ColourDescription output = source;
  if (sourceFormat == workingFormat) return output;  // copied as it is
  const AVPixFmtDescriptor* layout =
      avutil.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(sourceFormat));
  if (layout != nullptr && (layout->flags & AV_PIX_FMT_FLAG_RGB) != 0) {
    output.matrix = AVCOL_SPC_SMPTE170M;  // swscale's default coefficients
    output.range = AVCOL_RANGE_MPEG;
  } else if (IsFullRangeLayout(sourceFormat)) {
    output.range = AVCOL_RANGE_MPEG;
  }
  return output;
}

void CFrameConverter::Convert(const AVFrame* frame) {
  if (!frame || !outputUsable || !sourceUsable) return;
  const ScalerInput input{frame->format, frame->width, frame->height};
  const bool asConfigured = input == ScalerInput{sourceFormat, sourceWidth, sourceHeight};
  if (asConfigured && sourceFormat == workingFormat) {
    WriteOutput(frame->data, frame->linesize);
    return;
  }
  // Another format, or a picture whose size or format changed midway: bring it to the
  // working format at the configured size, so that placing it reads and writes only
  // what the configured layout holds.
  if (!PrepareScaler(input)) return;
  swscale.sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height,
                    convertedPlanes, convertedLinesizes);
  WriteOutput(convertedPlanes, convertedLinesizes);
}

void CFrameConverter::Release() {
  buffer.reset();
  bufferCapacity = 0;
  if (slots) {
    if (current != nullptr) slots->Put(current);
    slots->Reset(0);
  }
  current = nullptr;
  turning = false;
  scaler.reset();
  // Nothing may be written through the planes of the freed buffer.
  outputUsable = false;
  sourceUsable = false;
  std::fill(std::begin(outputPlanes), std::end(outputPlanes), nullptr);
  std::fill(std::begin(convertedPlanes), std::end(convertedPlanes), nullptr);
  std::fill(std::begin(turnedPlanes), std::end(turnedPlanes), nullptr);
}

int32_t CFrameConverter::PlaneCount(int32_t format) {
  if (format == AV_PIX_FMT_YUV420P) return 3;
  if (format == AV_PIX_FMT_NV12) return 2;
  return 1;
}

// Chroma lands at half the border amounts, rounded down, as in every subsampled layout. A
// packed 4:2:2 line pairs two pixels with one U and one V, so the picture starts at an
// even pixel there: an odd left border loses one column to the right border.
CFrameConverter::PlacedPlane CFrameConverter::Placement(int32_t plane) const {
  if (IsPacked(workingFormat)) {
    return {4 * (padLeft / 2), padTop, 4 * HalfUp(sourceWidth), sourceHeight};
  }
  if (plane == 0) return {padLeft, padTop, sourceWidth, sourceHeight};
  const int32_t bytesPerSample = workingFormat == AV_PIX_FMT_NV12 ? 2 : 1;
  return {bytesPerSample * (padLeft / 2), padTop / 2, bytesPerSample * HalfUp(sourceWidth),
          HalfUp(sourceHeight)};
}

void CFrameConverter::PaintBorders() {
  if (!outputUsable) return;
  const auto y = static_cast<uint8_t>(borderColor[0]);
  const auto u = static_cast<uint8_t>(borderColor[1]);
  const auto v = static_cast<uint8_t>(borderColor[2]);
  const size_t lumaBytes = size_t(outputLinesizes[0]) * size_t(outputHeight);
  const size_t chromaRows = size_t(HalfUp(outputHeight));
  if (IsPacked(workingFormat)) {
    // Each line holds whole pixel pairs, so the four-byte pattern runs on across lines.
    const uint8_t pattern[4] = {y, u, y, v};
    const uint8_t swapped[4] = {u, y, v, y};
    const uint8_t* pair = workingFormat == AV_PIX_FMT_YUYV422 ? pattern : swapped;
    for (size_t i = 0; i < lumaBytes; ++i) outputPlanes[0][i] = pair[i % 4];
    return;
  }
  std::memset(outputPlanes[0], y, lumaBytes);
  if (workingFormat == AV_PIX_FMT_NV12) {
    uint8_t* chroma = outputPlanes[1];
    const size_t chromaBytes = size_t(outputLinesizes[1]) * chromaRows;
    for (size_t i = 0; i < chromaBytes; i += 2) {
      chroma[i] = u;
      chroma[i + 1] = v;
    }
    return;
  }
  std::memset(outputPlanes[1], u, size_t(outputLinesizes[1]) * chromaRows);
  std::memset(outputPlanes[2], v, size_t(outputLinesizes[2]) * chromaRows);
}

bool CFrameConverter::PrepareScaler(const ScalerInput& input) {
  if (input == refusedInput) return false;
  // swscale asserts on a format it has no description for instead of refusing it.
  if (input.width <= 0 || input.height <= 0 || !swscale.sws_isSupportedInput(
                                                   static_cast<AVPixelFormat>(input.format))) {
    scaler.reset();
    refusedInput = input;
    return false;
  }
  // The cached context is reused while the conversion stays the same; otherwise it is
  // freed and replaced (also when the replacement cannot be made).
  SwsContext* next = swscale.sws_getCachedContext(
      scaler.release(), input.width, input.height, static_cast<AVPixelFormat>(input.format),
      sourceWidth, sourceHeight, static_cast<AVPixelFormat>(workingFormat), SWS_BICUBIC,
      nullptr, nullptr, nullptr);
  scaler.reset(next);
  if (!next) refusedInput = input;
  return next != nullptr;
}

void CFrameConverter::Place(const uint8_t* const planes[], const int linesizes[]) {
  for (int32_t p = 0; p < PlaneCount(workingFormat); ++p) {
    const PlacedPlane at = Placement(p);
    uint8_t* target = outputPlanes[p] + ptrdiff_t(at.top) * outputLinesizes[p] + at.left;
    if (linesizes[p] == at.bytes && outputLinesizes[p] == at.bytes &&
        int64_t{at.bytes} * at.rows <= std::numeric_limits<int>::max()) {
      // Both planes without gaps between lines: one block.
      const int blockBytes = at.bytes * at.rows;
      avutil.av_image_copy_plane(target, blockBytes, planes[p], blockBytes, blockBytes, 1);
      continue;
    }
    avutil.av_image_copy_plane(target, outputLinesizes[p], planes[p], linesizes[p], at.bytes,
                               at.rows);
  }
  pitch = outputLinesizes[0];
}

bool CFrameConverter::PrepareTurn() {
  if (!outputUsable) return false;
  turnedWidth = turn.SwapsSides() ? outputHeight : outputWidth;
  turnedHeight = turn.SwapsSides() ? outputWidth : outputHeight;
  const int size = avutil.av_image_get_buffer_size(AV_PIX_FMT_YUV420P, turnedWidth,
                                                   turnedHeight, 1);
  if (size <= 0) return false;
  turnedBytes = static_cast<uint64_t>(size);
  return true;
}

// Every sample moves to (a x + c y, b x + d y), moved back into the turned plane; along a
// source row the target index then advances by a fixed step. Rows go in bands of 32 so
// that the targets of a band, columns apart after a quarter turn, stay in the cache.
void CFrameConverter::Turn() {
  constexpr int32_t kBand = 32;
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t width = p == 0 ? outputWidth : HalfUp(outputWidth);
    const int32_t height = p == 0 ? outputHeight : HalfUp(outputHeight);
    const int32_t shownWidth = turn.SwapsSides() ? height : width;
    const int32_t shownHeight = turn.SwapsSides() ? width : height;
    const ptrdiff_t pitch = turnedLinesizes[p];
    const ptrdiff_t shiftX = turn.a + turn.c < 0 ? shownWidth - 1 : 0;
    const ptrdiff_t shiftY = turn.b + turn.d < 0 ? shownHeight - 1 : 0;
    const ptrdiff_t alongRow = turn.b * pitch + turn.a;
    const ptrdiff_t alongColumn = turn.d * pitch + turn.c;
    const uint8_t* source = outputPlanes[p];
    uint8_t* target = turnedPlanes[p] + shiftY * pitch + shiftX;
    for (int32_t top = 0; top < height; top += kBand) {
      for (int32_t left = 0; left < width; left += kBand) {
        const int32_t right = std::min(width, left + kBand);
        for (int32_t y = top; y < std::min(height, top + kBand); ++y) {
          const uint8_t* from = source + ptrdiff_t(y) * outputLinesizes[p];
          ptrdiff_t to = y * alongColumn + left * alongRow;
          for (int32_t x = left; x < right; ++x, to += alongRow) target[to] = from[x];
        }
      }
    }
  }
}
