// What players need to show the output's pictures as the source's: the colour
// description, which the encoder library writes into the bitstream and the container's
// stream parameters carry too (MP4's colr box, Matroska's colour elements), and the
// display matrix.
#include "encoder/VideoEncoder.h"
#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "NVENC";
constexpr const char* kLogSource = "VideoEncoder";
}  // namespace

bool CVideoEncoder::SetColour(const ColourDescription& colour) {
  if (!available) return false;
  const struct {
    NVParamId id;
    int32_t value;
  } values[] = {{NVVE_COLOUR_PRIMARIES, colour.primaries},
                {NVVE_COLOUR_TRANSFER, colour.transfer},
                {NVVE_COLOUR_MATRIX, colour.matrix},
                {NVVE_COLOUR_RANGE, colour.range}};
  bool accepted = true;
  for (const auto& v : values) {
    if (!SetQuietly(v.id, v.value)) {
      VLOG(3) << "Set colour description FAIL, id " << v.id << " = " << v.value;
      accepted = false;
    }
  }
  if (stream) {
    codecContext->color_primaries = static_cast<AVColorPrimaries>(colour.primaries);
    codecContext->color_trc = static_cast<AVColorTransferCharacteristic>(colour.transfer);
    codecContext->colorspace = static_cast<AVColorSpace>(colour.matrix);
    codecContext->color_range = static_cast<AVColorRange>(colour.range);
  }
  return accepted;
}

void CVideoEncoder::SetDisplayTurn(const PictureTurn& turn) {
  if (turn.IsIdentity()) {
    displayMatrix.reset();
  } else {
    displayMatrix = turn.DisplayMatrix();
  }
}
