// Brings each decoded picture into a layout the encoder reads, at the source size plus
// black borders. Layouts the encoder takes (planar 4:2:0, YUYV, UYVY, NV12) are copied;
// every other format is converted to planar 4:2:0 with swscale first. Never scales, except
// for a picture whose size or format differs from the configured one, which is scaled to
// the configured size and format so that nothing is read or written outside a buffer.
//
// Owns one buffer that holds both the output picture and the converted picture; it grows
// only in Configure, so nothing is allocated per picture. Not thread-safe: configured,
// filled and read on the job's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "support/FFmpegApi.h"

class CFrameConverter {
 public:
  // May throw an AVException pointer when FFmpeg cannot be bound.
  CFrameConverter();
  ~CFrameConverter();
  CFrameConverter(const CFrameConverter&) = delete;
  CFrameConverter& operator=(const CFrameConverter&) = delete;

  // Prepares for pictures of `pixelFormat` at width x height, with borders in pixels.
  void Configure(int32_t pixelFormat, int32_t width, int32_t height, int32_t padTop,
                 int32_t padBottom, int32_t padLeft, int32_t padRight);
  // Writes the output picture from one decoded frame (read only).
  void Convert(const AVFrame* frame);

  int32_t GetOutputWidth() const { return outputWidth; }
  int32_t GetOutputHeight() const { return outputHeight; }
  // The encoder library's surface code of the output picture: 0 UYVY, 1 YUY2, 3 NV12, 4 IYUV.
  int32_t GetSurfaceFormat() const { return surfaceFormat; }
  // Start of the output picture; valid until the next Convert, Configure or Release.
  const uint8_t* GetBuffer() const { return buffer.get(); }
  // Bytes per line of plane 0 of the output picture.
  int32_t GetPitch() const { return pitch; }
  // Frees the buffer and the scaler.
  void Release();

 private:
  int32_t sourceFormat = 0;
  int32_t sourceWidth = 0;
  int32_t sourceHeight = 0;
  int32_t workingFormat = 0;
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  int32_t pitch = 0;
  int32_t surfaceFormat = 4;
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t bufferCapacity = 0;
  SwsContext* scaler = nullptr;  // owned; freed through the table in Release
  uint8_t* outputPlanes[4] = {};
  int outputLinesizes[4] = {};
  uint8_t* convertedPlanes[4] = {};
  int convertedLinesizes[4] = {};
  int32_t borderColor[3] = {16, 128, 128};
  int32_t padTop = 0;
  int32_t padBottom = 0;
  int32_t padLeft = 0;
  int32_t padRight = 0;
  const AVUtilApi& avutil;
  const SwScaleApi& swscale;
};
