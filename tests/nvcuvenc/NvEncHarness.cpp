/*
 * Drives the NV encoder API for tests and turns what it delivers into data that can be checked.
 * TestEncoder creates and configures an encoder and registers its recorder; after Open, pictures
 * go in through the encode methods. The callbacks assemble a DeliveredFrame for each begin/end
 * pair. The collected frames can then be decoded with libavcodec, inspected with ffprobe, joined
 * into one stream or searched for x264 settings text.
 */
#include "NvEncHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "common/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace nvenc_test {
namespace {

// FFmpeg's free functions take a pointer to the pointer and null it, so each deleter passes the
// address of its own by-value copy.
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

CallbackRecorder& Recorder(void* user) { return *static_cast<CallbackRecorder*>(user); }

}  // namespace

EncoderCallbacks CallbackRecorder::Callbacks() {
  EncoderCallbacks callbacks{};
  // None of these lambdas captures anything; they reach the recorder through the user pointer,
  // which must be the one registered with them.
  callbacks.OnAcquireBitstream = [](int32_t* capacity, void* user) -> unsigned char* {
    auto& r = Recorder(user);
    r.events += 'A';
    // Refilling the whole buffer each time erases earlier output, so the kGuard bytes past
    // capacity reveal overruns from the latest acquisition. A refused frame is told its capacity
    // is 0 yet still gets a valid pointer. The refusal test reads current.number, so OnBeginFrame
    // has to run first.
    r.buffer.assign(static_cast<size_t>(r.capacity) + kGuard, kGuardByte);
    *capacity = r.current.number == r.refuseFrame ? 0 : r.capacity;
    return r.buffer.data();
  };
  callbacks.OnReleaseBitstream = [](int32_t count, unsigned char* data, void* user) {
    auto& r = Recorder(user);
    r.events += 'R';
    // Replaces rather than appends, so a frame keeps only the bytes of its last release.
    r.current.bytes.assign(data, data + count);
  };
  callbacks.OnBeginFrame = [](const FrameInfo* info, void* user) {
    auto& r = Recorder(user);
    r.events += 'B';
    r.threads.insert(std::this_thread::get_id());
    // Starting with empty bytes means a frame that never releases a bitstream is recorded as empty
    // instead of inheriting the previous payload.
    r.current = DeliveredFrame{info->frameNumber, info->pictureType, {}};
    ++r.begun;
  };
  callbacks.OnEndFrame = [](const FrameInfo* info, void* user) {
    auto& r = Recorder(user);
    r.events += 'E';
    EXPECT_EQ(info->frameNumber, r.current.number);
    r.frames.push_back(r.current);
  };
  return callbacks;
}

// Returns true if no buffer has been acquired yet, since there is nothing to scan.
bool CallbackRecorder::GuardIntact() const {
  for (size_t i = static_cast<size_t>(capacity); i < buffer.size(); ++i) {
    if (buffer[i] != kGuardByte) return false;
  }
  return true;
}

TestEncoder::TestEncoder() {
  EXPECT_EQ(NVCreateEncoder(&handle_), 0);
  EXPECT_EQ(NVSetCodec(handle_, NV_CODEC_H264), 0);
  EXPECT_EQ(NVSetDefaultParam(handle_), 0);
  EXPECT_EQ(Set(NVVE_GPU_OFFLOAD_LEVEL, 16), 0);
  EXPECT_EQ(Set(NVVE_FIELD_ENC_MODE, 0), 0);
  NVRegisterCB(handle_, CallbackRecorder::Callbacks(), &recorder);
}

// The destructor body runs before members are destroyed, so the recorder still exists while the
// encoder shuts down.
TestEncoder::~TestEncoder() { NVDestroyEncoder(handle_); }

int32_t TestEncoder::Set(int32_t id, int32_t value) { return NVSetParamValue(handle_, id, &value); }

// An outWidth of 0 selects the input size and ignores outHeight. The first rejected setting stops
// the rest and yields -100 without creating the hardware encoder.
int32_t TestEncoder::Open(int width, int height, int outWidth, int outHeight) {
  if (outWidth == 0) {
    outWidth = width;
    outHeight = height;
  }
  if (SetValue(NVVE_OUT_SIZE, NVSize{outWidth, outHeight}) != 0 ||
      SetValue(NVVE_IN_SIZE, NVSize{width, height}) != 0 ||
      Set(NVVE_SPS_PPS_OPTION, 1) != 0 || Set(NVVE_DISABLE_SPS_PPS, 0) != 0) {
    return -100;
  }
  return NVCreateHWEncoder(handle_);
}

EncodeFrameParams RawFrameParams(const uint8_t* bytes, int width, int height, int32_t surface,
                                 int pitch, bool last) {
  EncodeFrameParams params{};
  params.width = width;
  params.height = height;
  params.pitch = pitch;
  params.surfaceFormat = surface;
  params.pictureStructure = 3;
  params.topFieldFirst = surface == NV_SURFACE_YUY2 ? 1 : 0;
  params.chromaInterleaved = surface == NV_SURFACE_NV12 ? 1 : 0;
  params.lastFrame = last ? 1 : 0;
  // Only the pointer is stored, so the pixels must outlive the use of these params.
  params.picture = bytes;
  return params;
}

int32_t TestEncoder::EncodeRaw(const uint8_t* bytes, int width, int height, int32_t surface,
                               int pitch, bool last) {
  EncodeFrameParams params = RawFrameParams(bytes, width, height, surface, pitch, last);
  return NVEncodeFrame(handle_, &params, 0, nullptr);
}

int32_t TestEncoder::Encode(const Picture& picture, int32_t surface, int pitch, bool last) {
  // A pitch of 0 means tightly packed rows. The converted surface lives only until this method
  // returns.
  if (pitch == 0) pitch = TightPitch(surface, picture.width);
  const std::vector<uint8_t> bytes = ToSurface(picture, surface, pitch);
  return EncodeRaw(bytes.data(), picture.width, picture.height, surface, pitch, last);
}

bool TestEncoder::EncodeAll(const std::vector<Picture>& pictures, int32_t surface, int pitch) {
  bool ok = true;
  for (size_t i = 0; i < pictures.size(); ++i) {
    // Encode stands left of && so that later pictures are still submitted after a failure. With
    // three pictures, only i = 2 gets the last flag; an empty list sends nothing and returns true.
    ok = Encode(pictures[i], surface, pitch, i + 1 == pictures.size()) == 0 && ok;
  }
  return ok;
}

std::vector<DecodedPicture> Decode(const std::vector<DeliveredFrame>& frames) {
  std::vector<DecodedPicture> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::unique_ptr<AVCodecContext, CodecCloser> context(avcodec_alloc_context3(codec));
  context->thread_count = 1;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return out;
  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  // Takes every picture that is ready, because one packet may yield none or several.
  auto receive = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      out.push_back({FromFrame(*frame), frame->pts, frame->pict_type,
                     frame->key_frame != 0});
      av_frame_unref(frame.get());
    }
  };
  for (const DeliveredFrame& f : frames) {
    av_new_packet(packet.get(), static_cast<int>(f.bytes.size()));
    std::memcpy(packet->data, f.bytes.data(), f.bytes.size());
    // The decoder carries pts through to the picture, which ties each output back to its encoder
    // frame number even when pictures are reordered.
    packet->pts = f.number;
    avcodec_send_packet(context.get(), packet.get());
    av_packet_unref(packet.get());
    receive();
  }
  // A null packet puts the decoder into draining mode; without it, pictures still held back would
  // be lost.
  avcodec_send_packet(context.get(), nullptr);
  receive();
  return out;
}

std::vector<uint8_t> Stream(const std::vector<DeliveredFrame>& frames) {
  std::vector<uint8_t> stream;
  for (const auto& f : frames) stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
  return stream;
}

ProbeResult Probe(const std::vector<DeliveredFrame>& frames) {
  testing_support::ScratchDir dir;
  const std::string path = dir.File("stream.h264");
  {
    // The enclosing scope closes the file, flushing it to disk before ffprobe opens it.
    const std::vector<uint8_t> stream = Stream(frames);
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
  }
  const auto result = testing_support::RunProgram(
      {"ffprobe", "-v", "error", "-show_entries",
       "stream=profile,width,height,sample_aspect_ratio,r_frame_rate,has_b_frames:"
       "frame=pict_type,key_frame",
       "-of", "flat", path});
  ProbeResult probe;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Flat output has one key=value per line: streams.stream.0.profile="High" becomes field
    // profile with value High, its quotes stripped. Lines without '=' are skipped.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    const auto dot = key.rfind('.');
    const std::string field = key.substr(dot + 1);
    if (key.rfind("streams.", 0) == 0) probe.stream[field] = value;
    if (key.rfind("frames.", 0) == 0 && field == "pict_type") probe.pictTypes.push_back(value);
    if (key.rfind("frames.", 0) == 0 && field == "key_frame") probe.keyFrames.push_back(std::stoi(value));
  }
  return probe;
}

// Looks only at the first frame, where x264 embeds its settings as readable text. std::string can
// hold zero bytes, so the search covers the whole binary payload. The text ends at the next zero
// byte, or at the end of the frame if there is none; no match gives an empty string.
std::string EncoderSettingsText(const std::vector<DeliveredFrame>& frames) {
  if (frames.empty()) return {};
  const std::string bytes(frames.front().bytes.begin(), frames.front().bytes.end());
  const auto start = bytes.find("x264 - core");
  if (start == std::string::npos) return {};
  const auto end = bytes.find('\0', start);
  return bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace nvenc_test
