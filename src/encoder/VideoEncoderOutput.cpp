// The output side of CVideoEncoder: the container with its one H.264 stream, the hardware
// encoder's start with the parameter sets as extradata, the output timestamps of the
// submitted pictures, and one packet per encoded frame.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "decoder/FrameConverter.h"
#include "encoder/ParameterSets.h"
#include "encoder/VideoEncoder.h"
#include "support/FFmpegError.h"
#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "NVENC";
constexpr const char* kLogSource = "VideoEncoder";

constexpr int32_t kHeaderBufferSize = 256;
constexpr int32_t kOffloadFull = 16;
constexpr int32_t kOffloadPartial = -1;
constexpr AVRational kStreamTimeBase{1, 1000};
constexpr AVRational kDefaultFrameRate{30000, 1001};
}  // namespace

int32_t ParameterSetsToAnnexB(const uint8_t* units, int32_t count, uint8_t* out,
                              int32_t capacity) {
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  const int32_t available = std::min(std::max(count, 0), kHeaderBufferSize);
  int32_t read = 0;
  int32_t written = 0;
  while (read < available) {
    if (available - read < 2) break;
    const int32_t length = (units[read] << 8) | units[read + 1];
    read += 2;
    if (length > available - read || length + 4 > capacity - written) break;
    std::memcpy(out + written, kStartCode, sizeof kStartCode);
    std::memcpy(out + written + 4, units + read, length);
    written += 4 + length;
    read += length;
  }
  return written;
}

void CVideoEncoder::ReleaseOutput() {
  stream = nullptr;
  headerWritten = false;
  // The context's pb is outputFile's: the context must not close it as one of its own.
  if (formatContext) formatContext->pb = nullptr;
  outputFile.Close();
  formatContext.reset();
  codecContext.reset();
}

bool CVideoEncoder::CreateOutput(const char* path, const char* container) {
  ReleaseOutput();  // an output left by an earlier job that never closed it
  AVFormatContext* created = nullptr;
  const int result = avformat.avformat_alloc_output_context2(&created, nullptr, container, path);
  if (!created) {
    VLOG(3) << "Cant create output format " << (container ? container : "");
    VLOG(3) << FFmpegErrorText(avutil, result);
    return false;
  }
  formatContext.reset(created);
  codecContext.reset(avcodec.avcodec_alloc_context3(nullptr));
  AVStream* made = codecContext ? avformat.avformat_new_stream(created, nullptr) : nullptr;
  if (!made) {
    VLOG(3) << "Could not alloc stream";
    return false;  // the context stays, without a stream, until the next release
  }
  stream = made;
  AVCodecContext& codec = *codecContext;
  if (created->oformat->flags & AVFMT_GLOBALHEADER) codec.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  codec.codec_type = AVMEDIA_TYPE_VIDEO;
  codec.codec_id = AV_CODEC_ID_H264;
  codec.ticks_per_frame = 1;
  codec.codec_tag = avformat.av_codec_get_tag(created->oformat->codec_tag, AV_CODEC_ID_H264);
  codec.chroma_sample_location = AVCHROMA_LOC_LEFT;
  stream->time_base = kStreamTimeBase;
  codec.pix_fmt = AV_PIX_FMT_YUV420P;
  codec.has_b_frames = 0;
  stream->r_frame_rate = kDefaultFrameRate;
  stream->avg_frame_rate = kDefaultFrameRate;
  codec.time_base = AVRational{kDefaultFrameRate.den, kDefaultFrameRate.num * codec.ticks_per_frame};
  codec.sample_aspect_ratio = AVRational{0, 1};
  stream->sample_aspect_ratio = AVRational{0, 1};
  return true;
}

bool CVideoEncoder::OpenOutput(const char* path, const char* container) {
  if (!available) return false;
  if (!CreateOutput(path, container)) {
    ReleaseOutput();
    return false;
  }
  const char* failure = nullptr;
  NVEncoder handle = encoderHandle.get();
  if (nvenc->NVSetCodec(handle, NV_CODEC_H264) != 0) {
    failure = "SetCodecType to H264 FAIL";
  } else if (nvenc->NVSetDefaultParam(handle) != 0) {
    failure = "SetDefaultParam FAIL";
  } else if (!SetQuietly(NVVE_GPU_OFFLOAD_LEVEL, kOffloadFull)) {
    VLOG(6) << "Set partial GPU offload level";
    if (!SetQuietly(NVVE_GPU_OFFLOAD_LEVEL, kOffloadPartial)) failure = "Set offload level FAIL";
  }
  if (!failure && !SetQuietly(NVVE_FIELD_ENC_MODE, 0)) failure = "Set field enc mode FAIL";
  if (failure) {
    VLOG(3) << failure;
    ReleaseOutput();
    return false;
  }
  const EncoderCallbacks callbacks{OnAcquireBitstream, OnReleaseBitstream, OnBeginFrame,
                                   OnEndFrame};
  nvenc->NVRegisterCB(handle, callbacks, &callbackContext);
  return true;
}

bool CVideoEncoder::InitEncoder(int32_t surfaceFormat) {
  frameTimes.clear();
  frameCount = 0;
  pictureEnd = 0;
  writtenEnd = 0;
  outputFailed = false;
  lendsPictures = false;
  if (!available) return false;
  if (!stream) return false;  // no OpenOutput succeeded for this job
  const bool globalHeader = (codecContext->flags & AV_CODEC_FLAG_GLOBAL_HEADER) != 0;
  if (!SetParam(NVVE_SPS_PPS_OPTION, globalHeader ? 1 : 0)) {
    VLOG(3) << "Error setting SPS/PPS header options";
    return false;
  }
  if (!SetParam(NVVE_DISABLE_SPS_PPS, 0)) {
    VLOG(3) << "Error setting NALU framing type";
    return false;
  }
  NVEncoder handle = encoderHandle.get();
  if (nvenc->NVCreateHWEncoder(handle) < 0) {
    VLOG(7) << "Unable to create NVIDIA HW Video Encoder";
    return false;
  }
  VLOG(6) << "NVIDIA HW Video Encoder OK";
  // A library that takes loans reads each picture where the converter wrote it; one that
  // does not know the id copies it, as every library of the interface does.
  int32_t lends = 0;
  lendsPictures = nvenc->NVGetParamValue(handle, NVVE_LENDS_PICTURES, &lends) == 0 && lends == 1;

  uint8_t units[kHeaderBufferSize] = {};
  int32_t used = 0;
  const int32_t headerResult = nvenc->NVGetSPSPPS(handle, units, kHeaderBufferSize, &used);
  uint8_t annexB[kHeaderBufferSize] = {};
  const int32_t annexBSize = ParameterSetsToAnnexB(units, used, annexB, kHeaderBufferSize);
  if (headerResult < 0) {
    VLOG(3) << "NVGetSPSPPS() error getting SPSPPS buffer";
  }
  VLOG(6) << "SPSPPS buffer size " << used;

  frameParams.surfaceFormat = surfaceFormat;
  frameParams.pictureStructure = 3;
  frameParams.topFieldFirst = surfaceFormat == NV_SURFACE_YUY2 ? 1 : 0;
  frameParams.repeatFirstField = 0;
  frameParams.chromaInterleaved = surfaceFormat == NV_SURFACE_NV12 ? 1 : 0;
  frameParams.lastFrame = 0;

  if (globalHeader) {
    // FFmpeg reads extradata in blocks: the padding after it must exist and be zero.
    avutil.av_free(codecContext->extradata);
    codecContext->extradata = static_cast<uint8_t*>(
        avutil.av_mallocz(static_cast<size_t>(annexBSize) + AV_INPUT_BUFFER_PADDING_SIZE));
    codecContext->extradata_size = codecContext->extradata ? annexBSize : 0;
    if (codecContext->extradata) std::memcpy(codecContext->extradata, annexB, annexBSize);
  }

  AVFormatContext& output = *formatContext;
  // The host's path is a local file whatever it holds ("pipe:1" is a file of that name).
  if (!outputFile.Open(output.url, outputInterrupt)) {
    const int error = errno;
    VLOG(3) << "Error create output file " << output.url;
    VLOG(3) << FFmpegErrorText(avutil, AVERROR(error));
    return false;
  }
  output.pb = outputFile.Context();
  if (displayMatrix) {
    // Muxers that hold a display matrix (MP4) write it from the stream's side data.
    uint8_t* matrix = avformat.av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX,
                                                       sizeof(*displayMatrix));
    if (matrix != nullptr) std::memcpy(matrix, displayMatrix->data(), sizeof(*displayMatrix));
  }
  AVDictionary* muxerOptions = nullptr;
  if (beforeHeader) beforeHeader(output, *stream, &muxerOptions);
  int result = avcodec.avcodec_parameters_from_context(stream->codecpar, codecContext.get());
  if (result >= 0) result = avformat.avformat_write_header(&output, &muxerOptions);
  avutil.av_dict_free(&muxerOptions);
  if (result < 0) {
    VLOG(3) << "Could not write header for output file (incorrect codec parameters)"
            << output.url;
    VLOG(3) << FFmpegErrorText(avutil, result);
    return false;
  }
  headerWritten = true;

  // Enough for any frame of the job, upscaled or tiny, with the headers of the first.
  callbackContext.bitstreamCapacity =
      EncodedFrameCapacity(frameParams.width, frameParams.height, outputWidth, outputHeight);
  // A frame lasts at least one tick of the stream, so that timestamps always advance.
  frameDuration =
      std::max<int64_t>(avutil.av_rescale_q(1, codecContext->time_base, stream->time_base), 1);
  decodeTimestamps.Reset(codecContext->has_b_frames, frameDuration);
  // One frame lasts one tick of the codec time base (ticks_per_frame is 1).
  outputClock.Reset(inputTimeBase, codecContext->time_base, stream->time_base);
  return headerResult >= 0;
}

bool CVideoEncoder::EncodeFrame(int64_t timestamp, CFrameConverter& converter, bool last) {
  if (!available) return false;
  if (!headerWritten) return false;  // InitEncoder did not open the output
  const int64_t pts = outputClock.Next(timestamp);
  frameTimes.emplace(frameCount, pts);
  pictureEnd = pts + frameDuration;
  ++frameCount;

  frameParams.picture = converter.GetBuffer();
  frameParams.pitch = converter.GetPitch();
  frameParams.lastFrame = last ? 1 : 0;
  // Lent, the picture is not copied: the converter writes the next one into another slot
  // until the library gives this one back.
  NVPictureReturn back{&CPictureSlots::Returned, converter.PictureLender()};
  const bool lent = lendsPictures && converter.LendPicture();
  const uint32_t flags = lent ? uint32_t{NV_ENCODE_LEND_PICTURE} : 0u;
  const int32_t result =
      nvenc->NVEncodeFrame(encoderHandle.get(), &frameParams, flags, lent ? &back : nullptr);
  if (!WriteFrames()) return false;
  if (result < 0) {
    VLOG(3) << "EncodeFrame() error when encoding frame ";
    return false;
  }
  return true;
}

bool CVideoEncoder::SetLeadIn(int32_t pictures) {
  if (!available) return false;
  if (SetQuietly(NVVE_LEAD_IN, pictures)) return true;
  VLOG(6) << "The encoder library takes no lead-in: the stream starts afresh";
  return false;
}

bool CVideoEncoder::LeadIn(const CFrameConverter& converter) {
  if (!available || !headerWritten) return false;
  frameParams.picture = converter.GetBuffer();
  frameParams.pitch = converter.GetPitch();
  frameParams.lastFrame = 0;
  if (nvenc->NVEncodeFrame(encoderHandle.get(), &frameParams, 0, nullptr) < 0) {
    VLOG(3) << "EncodeFrame() error when leading the stream in";
    return false;
  }
  return true;
}

int64_t CVideoEncoder::FallbackPts(uint32_t frameNumber) const {
  const AVRational base = stream->time_base;
  const AVRational rate = stream->r_frame_rate;
  const int64_t nominal = static_cast<int64_t>(frameNumber) * frameDuration;
  if (base.num == 0 || base.den == 0 || rate.num == 0 || rate.den == 0) return nominal;
  const double product = (static_cast<double>(base.num) / static_cast<double>(base.den)) *
                         (static_cast<double>(rate.num) / static_cast<double>(rate.den));
  const double pts = static_cast<double>(frameNumber) / product;
  // Truncation toward zero, for values a 64-bit timestamp can hold.
  constexpr double kLimit = 9.2e18;
  if (!std::isfinite(pts) || std::fabs(pts) >= kLimit) return nominal;
  return static_cast<int64_t>(pts);
}

bool CVideoEncoder::WritePacket(const EncodedFrame& frame) {
  int64_t pts = 0;
  if (auto found = frameTimes.find(frame.frameNumber); found != frameTimes.end()) {
    pts = found->second;
    frameTimes.erase(found);
  } else {
    pts = FallbackPts(frame.frameNumber);
    VLOG(3) << "Wrong frame num " << frame.frameNumber << " calc TS from num " << pts;
  }
  AVPacket& out = *packet;
  avcodec.av_packet_unref(&out);
  // The packet borrows the pooled buffer; the muxer does not keep it past the call.
  out.data = frame.data;
  out.size = frame.size;
  out.pts = pts;
  out.dts = decodeTimestamps.Next(pts);
  out.duration = frameDuration;
  out.flags = frame.pictureType == 1 ? AV_PKT_FLAG_KEY : 0;
  out.stream_index = 0;
  const int64_t writtenPts = out.pts;
  const int64_t writtenDts = out.dts;
  // The interleaving muxer copies a packet that owns no buffer before it keeps it.
  const int result = interleaved ? avformat.av_interleaved_write_frame(formatContext.get(), &out)
                                 : avformat.av_write_frame(formatContext.get(), &out);
  out.data = nullptr;
  out.size = 0;
  if (result >= 0) {
    writtenEnd = std::max(writtenEnd, writtenPts + frameDuration);
    return true;
  }
  if (!outputFailed) {  // the writes after it fail alike
    VLOG(3) << "Write frame fail with pts=" << writtenPts << " dts=" << writtenDts;
    VLOG(3) << FFmpegErrorText(avutil, result);
  }
  outputFailed = true;
  return false;
}

bool CVideoEncoder::WriteOtherPacket(AVPacket& other) {
  if (!interleaved || !headerWritten) {
    avcodec.av_packet_unref(&other);
    return false;
  }
  return avformat.av_interleaved_write_frame(formatContext.get(), &other) >= 0;
}

bool CVideoEncoder::WriteFrames() {
  CFrameBuffer& frames = callbackContext.frames;
  while (const EncodedFrame* frame = frames.PeekOldest()) {
    if (!headerWritten || !packet) {
      frames.DiscardFilled();  // nowhere to write them: they belong to no open output
      return false;
    }
    const bool written = WritePacket(*frame);
    frames.ReleaseOldest();
    if (!written) return false;
  }
  return true;
}

bool CVideoEncoder::CloseOutput() {
  bool complete = true;
  if (formatContext && formatContext->pb && headerWritten) {
    // Both report the I/O context's first write error, also one of an earlier buffered
    // write that no packet's result showed.
    int result = avformat.av_write_trailer(formatContext.get());
    formatContext->pb = nullptr;
    if (const int closed = outputFile.Close(); result >= 0) result = closed;
    complete = result >= 0;
    if (!complete && !outputFailed) {  // else the failed write said it already
      VLOG(3) << "Write trailer fail for output file " << formatContext->url;
      VLOG(3) << FFmpegErrorText(avutil, result);
    }
  }
  ReleaseOutput();  // closes the file and frees the context, its stream and extradata
  // What a failed write left queued belongs to this output; the next one starts empty.
  callbackContext.frames.DiscardFilled();
  return complete;
}
