// Drives libnvcuvenc.so.1 through its C functions and checks what comes out by decoding
// it with libavcodec (or ffprobe).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NvEncPictures.h"
#include "binding/NvEncApi.h"

namespace nvenc_test {

struct DeliveredFrame {
  int32_t number = -1;
  int32_t type = 0;
  std::vector<uint8_t> bytes;
};

// Records the callbacks: events ('B'egin, 'A'cquire, 'R'elease, 'E'nd) and the frames.
struct CallbackRecorder {
  static EncoderCallbacks Callbacks();
  std::string events;
  std::vector<DeliveredFrame> frames;
  int32_t capacity = 4 << 20;
  int32_t refuseFrame = -1;  // the frame number offered no room (capacity 0)
  std::atomic<int> begun{0};  // frames begun; may be read while the library delivers
  // capacity bytes for the library plus guard bytes after them.
  std::vector<uint8_t> buffer;
  DeliveredFrame current;
  std::set<std::thread::id> threads;  // where the callbacks ran
  static constexpr size_t kGuard = 4096;
  static constexpr uint8_t kGuardByte = 0xA5;
  bool GuardIntact() const;
};

// The frame parameters of one progressive picture at `bytes` in `surface`'s layout.
EncodeFrameParams RawFrameParams(const uint8_t* bytes, int width, int height, int32_t surface,
                                 int pitch, bool last);

// One encoder handle prepared the way the transcoder prepares it.
class TestEncoder {
 public:
  TestEncoder();
  ~TestEncoder();
  TestEncoder(const TestEncoder&) = delete;
  TestEncoder& operator=(const TestEncoder&) = delete;

  int32_t Set(int32_t id, int32_t value);
  template <typename T>
  int32_t SetValue(int32_t id, T value) {
    return NVSetParamValue(handle_, id, &value);
  }
  // Ids 1, 21, 36, 35, then NVCreateHWEncoder.
  int32_t Open(int width, int height, int outWidth = 0, int outHeight = 0);
  int32_t Encode(const Picture& picture, int32_t surface, int pitch, bool last);
  int32_t EncodeRaw(const uint8_t* bytes, int width, int height, int32_t surface, int pitch,
                    bool last);
  // Encodes every picture, the last with the last flag; true when every call returned 0.
  bool EncodeAll(const std::vector<Picture>& pictures, int32_t surface = NV_SURFACE_IYUV,
                 int pitch = 0);

  NVEncoder handle() const { return handle_; }
  CallbackRecorder recorder;

 private:
  NVEncoder handle_ = nullptr;
};

struct DecodedPicture {
  Picture picture;
  int64_t pts = 0;  // the frame number the picture was delivered with
  int pictType = 0; // FFmpeg's picture type
  bool key = false;
};

// Decodes the frames one packet each (pts = frame number), in delivery order.
std::vector<DecodedPicture> Decode(const std::vector<DeliveredFrame>& frames);

// The whole stream, frames concatenated.
std::vector<uint8_t> Stream(const std::vector<DeliveredFrame>& frames);

// ffprobe's view of the stream written to a file: stream fields (key "stream.<name>") and
// the frames' pict_type and key_frame in display order ("frame.pict_type", ...).
struct ProbeResult {
  std::map<std::string, std::string> stream;
  std::vector<std::string> pictTypes;
  std::vector<int> keyFrames;
};
ProbeResult Probe(const std::vector<DeliveredFrame>& frames);

// The x264 settings text the stream carries in its first frame ("... deblock=1:0:0 ...").
std::string EncoderSettingsText(const std::vector<DeliveredFrame>& frames);

}  // namespace nvenc_test
