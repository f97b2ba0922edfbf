// Brings each decoded picture into a layout the encoder reads, at the source size plus
// black borders. Layouts the encoder takes (planar 4:2:0, YUYV, UYVY, NV12) are copied;
// every other format is converted to planar 4:2:0 with swscale first. Never scales, except
// for a picture whose size or format differs from the configured one, which is scaled to
// the configured size and format so that nothing is read or written outside a buffer.
//
// The output picture lives in a slot of CPictureSlots, which the encoder may lend to its
// library (LendPicture): the next picture is then written into another slot, so a lent
// picture is never overwritten. Slots are reused once given back, so after the first few
// pictures nothing is allocated per picture; the converted picture (and, when turning, the
// unturned one) stays in one buffer of the converter's own, which grows only in Configure.
// Not thread-safe: configured, filled and read on the job's thread (only the return of a
// lent slot may come from another).
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/PictureSlots.h"
#include "support/ColourDescription.h"
#include "support/FFmpegApi.h"
#include "support/FFmpegPtr.h"
#include "support/PictureTurn.h"

class CFrameConverter {
 public:
  // May throw an AVException pointer when FFmpeg cannot be bound.
  CFrameConverter();
  ~CFrameConverter();
  CFrameConverter(const CFrameConverter&) = delete;
  CFrameConverter& operator=(const CFrameConverter&) = delete;

  // Prepares for pictures of `pixelFormat` at width x height, with borders in pixels
  // (negative sizes and borders count as 0), and paints the whole output picture black.
  // A size that gives no picture (a width or height of 0) makes Convert do nothing. In the
  // packed 4:2:2 layouts the picture starts at an even column, so an odd left border gives
  // one column to the right border.
  void Configure(int32_t pixelFormat, int32_t width, int32_t height, int32_t padTop,
                 int32_t padBottom, int32_t padLeft, int32_t padRight);
  // Writes the output picture from one decoded frame (read only: its planes, line sizes,
  // format, width and height). A frame of another size or format is scaled to the
  // configured ones; one that swscale cannot convert leaves the output picture as it was.
  // Before the first Convert after Configure the output picture is black.
  void Convert(const AVFrame* frame);

  // Turns every output picture (borders included) as `turn` says, from the next Configure
  // on: the output size is then the turned one and the layout planar 4:2:0, for an encoder
  // whose container cannot say how to show the pictures. Identity (the default) turns
  // nothing.
  void SetTurn(const PictureTurn& turn) { nextTurn = turn; }

  // What the output pictures' samples are, for a source described as `source`: the same,
  // except where the conversion changes it. swscale turns full-range "JPEG" layouts into
  // limited range, and RGB into limited-range BT.601 YUV.
  ColourDescription OutputColour(const ColourDescription& source) const;

  int32_t GetOutputWidth() const { return turning ? turnedWidth : outputWidth; }
  int32_t GetOutputHeight() const { return turning ? turnedHeight : outputHeight; }
  // The encoder library's surface code of the output picture: 0 UYVY, 1 YUY2, 3 NV12, 4 IYUV.
  int32_t GetSurfaceFormat() const { return surfaceFormat; }
  // Start of the output picture, followed by at least 64 readable bytes; valid until the
  // next Convert, Configure or Release (while lent, until given back).
  const uint8_t* GetBuffer() const { return current; }
  // Lends the output picture (GetBuffer) once more to the encoder library, which gives it
  // back through CPictureSlots::Returned with PictureLender() as the user pointer. From
  // now on nothing writes it until every loan is back: the next picture goes into another
  // slot. False (nothing lent) when CPictureSlots::kMaxLent slots are on loan already.
  bool LendPicture() { return current != nullptr && slots->Lend(current); }
  void* PictureLender() const { return slots.get(); }
  // Bytes per line of plane 0 of the output picture.
  int32_t GetPitch() const { return turning ? turnedLinesizes[0] : pitch; }
  // Frees the buffer, the free slots and the scaler (slots on loan go once given back).
  void Release();

 private:
  // Where one plane of the source picture lands in the output picture, in bytes.
  struct PlacedPlane {
    int32_t left;   // bytes from the start of an output line
    int32_t top;    // output lines above the picture
    int32_t bytes;  // bytes per picture line
    int32_t rows;   // picture lines
  };

  struct ScalerInput {
    int32_t format;
    int32_t width;
    int32_t height;
    bool operator==(const ScalerInput&) const = default;
  };

  static int32_t PlaneCount(int32_t format);
  PlacedPlane Placement(int32_t plane) const;
  void PaintBorders();
  // Makes `scaler` convert a frame of this size and format to the working format at the
  // source size; false when swscale cannot.
  bool PrepareScaler(const ScalerInput& input);
  void Place(const uint8_t* const planes[], const int linesizes[]);
  // Sizes the turned picture after Configure; false when there is none to make.
  bool PrepareTurn();
  // Makes the output picture a slot nobody borrows, before it is written.
  void WritablePicture();
  // Points the output picture's planes (the turned ones when turning) into `current`.
  void PointPlanes();
  // Writes the output picture from planes at the source size in the working format.
  void WriteOutput(const uint8_t* const planes[], const int linesizes[]);
  // Writes the turned copy of the output picture.
  void Turn();

  const AVUtilApi& avutil;
  const SwScaleApi& swscale;
  int32_t sourceFormat = 0;
  int32_t sourceWidth = 0;
  int32_t sourceHeight = 0;
  int32_t workingFormat = 0;
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  int32_t pitch = 0;
  int32_t surfaceFormat = 4;
  std::unique_ptr<uint8_t[]> buffer;  // the converted picture; when turning, the unturned one
  uint32_t bufferCapacity = 0;
  std::shared_ptr<CPictureSlots> slots;
  uint8_t* current = nullptr;  // the output picture: a slot, taken from `slots`
  bool sourceUsable = false;  // the source size gives a picture
  bool outputUsable = false;  // the output size gives a picture
  ScalerPtr scaler;
  // An input that swscale refused, so that it is not tried again for every picture.
  ScalerInput refusedInput = {-1, -1, -1};
  uint8_t* outputPlanes[4] = {};
  int outputLinesizes[4] = {};
  uint8_t* convertedPlanes[4] = {};
  int convertedLinesizes[4] = {};
  int32_t borderColor[3] = {16, 128, 128};
  int32_t padTop = 0;
  int32_t padBottom = 0;
  int32_t padLeft = 0;
  int32_t padRight = 0;
  PictureTurn nextTurn;   // for the next Configure
  PictureTurn turn;       // as configured
  bool turning = false;   // a turn other than the identity is configured and usable
  int32_t turnedWidth = 0;
  int32_t turnedHeight = 0;
  uint64_t turnedBytes = 0;
  uint8_t* turnedPlanes[4] = {};
  int turnedLinesizes[4] = {};
};
