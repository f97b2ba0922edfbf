#include "decoder/VideoDecoder.h"

#include <cstring>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <new>
#include <string>
#include <thread>

#include <cpubudget/CpuBudget.h>

#include "decoder/FrameConverter.h"
#include "decoder/StreamInfo.h"
#include "support/FFmpegError.h"
#include "support/Log.h"

namespace {

constexpr const char* kLogTag = "NVDEC";
constexpr const char* kLogSource = "VideoDecoder";

// Refusals of the decoder in a row (a packet it will not take, failed pictures while it
// drains) before the decoder is taken to be stuck.
constexpr int32_t kMaxStalls = 64;
constexpr auto kReadRetryPause = std::chrono::milliseconds(5);
constexpr int32_t kMaxListedStreams = 1024;
// Packets of other streams kept while the range's first picture is looked for. Audio read
// that long before the start (about 40 s of AAC per stream) lies before the start, where
// it is cut anyway; the bound keeps a long read up to the start of a pipe in memory.
constexpr size_t kMaxHeldPackets = 4096;
// How far before the start the first seek that proved wrong seeks again, in microseconds;
// each further one goes twice as far back.
constexpr int64_t kFirstSeekBackUs = 1000000;

// A container value in microseconds (AV_TIME_BASE) in units of `timeBase`, rounded to the
// nearest unit (half up, also below zero); unknown stays unknown.
int64_t ToStreamUnits(int64_t containerValue, AVRational timeBase) {
  if (containerValue == AV_NOPTS_VALUE || timeBase.num <= 0 || timeBase.den <= 0) {
    return AV_NOPTS_VALUE;
  }
  const double unit = double(timeBase.num) / double(timeBase.den) * 1000000.0;
  const double value = std::floor(double(containerValue) / unit + 0.5);
  if (!(std::fabs(value) < 9.2e18)) return AV_NOPTS_VALUE;
  return static_cast<int64_t>(value);
}

// Decoding threads: one per three CPUs of the budget (SetCpuBudget, else those the
// process may use), rounded up, at most FFmpeg's own limit of 16. The encoder behind the
// decoder is the slower stage (libx264 needs about five times the time of an H.264 decoder
// for a picture), so it gets most of the CPUs; frame threads beyond what keeps ahead of it
// only hold more pictures (3 MB each at 1080p) and compete with the encoder's threads.
int DecoderThreads(int budget) {
  const int cpus = budget > 0 ? budget : cpubudget::UsableCpus();
  return std::min((cpus + 2) / 3, 16);
}

// The low 32 bits, as the description keeps them.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

int ReadWithRetry(const std::function<int()>& read, const std::function<bool()>& interrupted) {
  int result = read();
  while (result == AVERROR(EAGAIN) && !interrupted()) {
    VLOG(6) << "Read packet again";
    std::this_thread::sleep_for(kReadRetryPause);
    result = read();
  }
  return result;
}

CVideoDecoder::CVideoDecoder()
    : avcodec((EnsureFFmpegRegistered(), GetAVCodecApi())),
      avformat(GetAVFormatApi()),
      avutil(GetAVUtilApi()),
      packet(avcodec.av_packet_alloc()),
      frame(avutil.av_frame_alloc()) {
  if (!packet || !frame) throw std::bad_alloc();
  videoStreams[0] = -1;
}

CVideoDecoder::~CVideoDecoder() = default;

bool CVideoDecoder::OpenInput(const char* path) {
  Close();
  videoStreamCount = 0;
  videoStreams[0] = -1;
  const char* shownPath = path ? path : "";
  int result = 0;
  for (const bool longer : {false, true}) {
    formatContext.reset();
    file.Close();
    int openResult = AVERROR(EINVAL);
    AVFormatContext* opened = path ? file.OpenDemuxer(path, interrupt, &openResult) : nullptr;
    if (!opened) {
      file.Close();
      VLOG(3) << "Could not open file " << shownPath;
      VLOG(3) << FFmpegErrorText(avutil, openResult);
      return false;
    }
    formatContext.reset(opened);
    result = FindStreamInfo(*opened, longer);
    if (result < 0 || !NeedsLongerLook(*opened) || !CanReadAgain(*opened)) break;
    VLOG(6) << "An audio stream's parameters are not known yet: the input is read further";
  }
  if (result < 0) {
    VLOG(3) << "Couldn't find stream information " << shownPath;
    VLOG(3) << FFmpegErrorText(avutil, result);
    return false;
  }
  AVFormatContext* const opened = formatContext.get();
  avformat.av_dump_format(opened, 0, path, 0);
  // A picture attached to the file (a song's cover) is no video: it is one picture.
  bool cover = false;
  for (unsigned i = 0; i < opened->nb_streams && videoStreamCount < kMaxListedStreams; ++i) {
    const AVStream& stream = *opened->streams[i];
    if (stream.codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) {
      cover = true;
    } else {
      videoStreams[videoStreamCount++] = static_cast<int32_t>(i);
    }
  }
  streamIndex = videoStreams[0];
  if (streamIndex == -1) {
    if (cover) {
      VLOG(3) << "Only a cover picture, no video: " << shownPath;
    } else {
      VLOG(3) << "Didn't find a video stream " << shownPath;
    }
    return false;
  }
  return true;
}

int32_t CVideoDecoder::GetStreamCount() const { return videoStreamCount; }

void CVideoDecoder::GetStreamInfo(int32_t n, VideoStreamInfo* info) const {
  if (!info || !formatContext || n < 0 || n >= videoStreamCount) return;
  const AVStream* stream = formatContext->streams[videoStreams[n]];
  const AVCodecParameters* parameters = stream->codecpar;
  info->streamIndex = videoStreams[n];
  info->width = parameters->width;
  info->height = parameters->height;
  info->sampleAspect = parameters->sample_aspect_ratio.num != 0 ? parameters->sample_aspect_ratio
                                                                : stream->sample_aspect_ratio;
  info->frameRate = stream->r_frame_rate;
  info->bitRate = Low32(parameters->bit_rate != 0 ? parameters->bit_rate : formatContext->bit_rate);
  // The parameters carry no tolerance; a decoder's context holds FFmpeg's default.
  const CodecContextPtr defaults(avcodec.avcodec_alloc_context3(nullptr));
  info->bitRateTolerance = defaults ? defaults->bit_rate_tolerance : 0;
  info->pixelFormat = parameters->format;
  info->timeBase = stream->time_base;
  info->duration = stream->duration != AV_NOPTS_VALUE
                       ? stream->duration
                       : ToStreamUnits(formatContext->duration, stream->time_base);
  info->startTime = stream->start_time;
  if (stream->start_time == 0 && formatContext->start_time != AV_NOPTS_VALUE) {
    info->startTime = ToStreamUnits(formatContext->start_time, stream->time_base);
  }
}

ColourDescription CVideoDecoder::GetColour(int32_t index) const {
  ColourDescription colour;
  if (!formatContext || index < 0 || static_cast<unsigned>(index) >= formatContext->nb_streams)
    return colour;
  const AVCodecParameters* parameters = formatContext->streams[index]->codecpar;
  colour.primaries = parameters->color_primaries;
  colour.transfer = parameters->color_trc;
  colour.matrix = parameters->color_space;
  colour.range = parameters->color_range;
  return colour;
}

PictureTurn CVideoDecoder::GetTurn(int32_t index) const {
  if (!formatContext || index < 0 || static_cast<unsigned>(index) >= formatContext->nb_streams)
    return {};
  size_t size = 0;
  const uint8_t* matrix = avformat.av_stream_get_side_data(
      formatContext->streams[index], AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr || size < 9 * sizeof(int32_t)) return {};
  int32_t values[9];
  std::memcpy(values, matrix, sizeof values);
  return PictureTurn::FromDisplayMatrix(values).value_or(PictureTurn{});
}

bool CVideoDecoder::InitDecoder(int32_t index) {
  if (index < 0 || !formatContext || unsigned(index) >= formatContext->nb_streams) return false;
  const AVStream* stream = formatContext->streams[index];
  const AVCodecParameters* parameters = stream->codecpar;
  // Only a video stream may feed the converter.
  if (parameters->codec_type != AVMEDIA_TYPE_VIDEO) return false;
  codecContext.reset();
  streamIndex = index;
  codec = avcodec.avcodec_find_decoder(parameters->codec_id);
  if (!codec) {
    VLOG(3) << "Codec not found: tag= " << parameters->codec_tag;
    return false;
  }
  codecContext.reset(avcodec.avcodec_alloc_context3(codec));
  AVCodecContext* context = codecContext.get();
  int result = context ? avcodec.avcodec_parameters_to_context(context, parameters)
                       : AVERROR(ENOMEM);
  if (result >= 0) {
    // Lets the decoder's best-effort timestamps be in the stream's time base.
    context->pkt_timebase = stream->time_base;
    // Every decoder gets threads (frame threads for H.264 and most others, slice threads
    // for MPEG-2), so that decoding runs beside the encoder's own threads instead of in
    // front of them on the job's thread. Frame threads hold pictures back; the flush at
    // the end of the input hands them all out.
    context->thread_count = DecoderThreads(cpuBudget);
    VLOG(7) << "Decoding threads " << context->thread_count;
    result = avcodec.avcodec_open2(context, codec, nullptr);
  }
  if (result < 0) {
    VLOG(3) << "Could not open codec: tag= " << parameters->codec_tag;
    VLOG(3) << FFmpegErrorText(avutil, result);
    codecContext.reset();
    return false;
  }
  avcodec.av_packet_unref(packet.get());
  packetPending = inputEnded = draining = false;
  stalls = 0;
  const AVRational rate = stream->r_frame_rate;
  frameStep = 1;
  if (rate.num > 0 && rate.den > 0) {
    frameStep = std::max<int64_t>(
        1, avutil.av_rescale_q(1, AVRational{rate.den, rate.num}, stream->time_base));
  }
  lastTimestamp = stream->start_time != AV_NOPTS_VALUE ? stream->start_time - frameStep : 0;
  range = CPictureRange(wantedRange, formatContext->start_time, stream->time_base);
  held = rangeEnded = awaitingKey = decodedAny = false;
  stepsBack = rangeRun = 0;
  heldPackets.clear();
  leadIn.clear();
  rangeHasPicture = Position();
  return true;
}

bool CVideoDecoder::Position() {
  holding = true;
  leadingIn = wantedLeadIn > 0 && range.CutsStart() &&
              (!wantedRange.ByBytes() || wantedRange.leadInFromByte >= 0);
  const bool seekable = formatContext->pb && formatContext->pb->seekable != 0;
  const bool found = wantedRange.ByBytes() ? seekable && SeekToByte()
                     : range.CutsStart() && seekable ? SeekToStart()
                                                     : SkipToRange();
  holding = leadingIn = false;
  if (!found && !Interrupted() && !wantedRange.IsWhole()) {
    VLOG(3) << "No picture of the stream lies in the range";
  }
  return found;
}

// The first picture decoded after a seek must not be later than the start, or pictures
// of the range lie before it (a wrong or missing index put the seek too far on, or onto a
// picture the decoder cannot start from): then it seeks further back, up to the beginning
// of the input, first by time and then by bytes. The beginning may also give the stream's
// own first picture, which is later than the start when the range starts before it.
// With a lead-in it seeks further back while fewer pictures than the lead-in asks for lie
// between the picture it landed on and the start (a start on a key picture: none).
bool CVideoDecoder::SeekToStart() {
  const int64_t startUs = range.Range().startUs;
  const AVStream* stream = formatContext->streams[streamIndex];
  const int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : INT64_MIN;
  int64_t back = 0;
  bool decoded = false;
  for (int beginnings = 0; beginnings < 2;) {
    const bool beginning = back >= startUs;
    const bool sought = beginning ? SeekToBeginning(beginnings++ == 0)
                                  : SeekTo(range.SeekTargetUs() - back);
    decoded = sought && NextPicture();
    const int64_t landed = decoded ? PictureTimestamp() : 0;
    if (decoded && (range.SourceTimeUs(landed) <= startUs ||
                    (beginning && landed <= first))) {
      held = true;
      const bool found = SkipToRange();
      // A start just after the key picture sought leaves the lead-in short: the pictures
      // before that key picture are looked for from further back, up to the stream's first
      // picture or the first byte.
      const bool shortLeadIn = leadingIn && leadIn.size() < static_cast<size_t>(wantedLeadIn);
      if (!found || !shortLeadIn || beginnings == 2 || (beginning && landed <= first)) {
        return found;
      }
      VLOG(6) << "The lead-in is short; seeking again from earlier";
    } else {
      if (Interrupted()) return false;
      VLOG(6) << "The seek landed after the start; seeking again from earlier";
    }
    if (!beginning) back = back == 0 ? kFirstSeekBackUs : back * 2;
  }
  VLOG(3) << "No seek reached the start of the range; its first pictures may be missing";
  held = decoded;
  awaitingKey = false;
  return SkipToRange();
}

// By bytes, never by time, which may name a place on either side of a step of the clock;
// after a seek to a byte past the first the stream's packets up to a key one are dropped.
// The stretches are counted from there; a start the demuxer cannot reach from that byte
// leaves the range's first pictures out, which the caller sees in their count.
bool CVideoDecoder::SeekToByte() {
  const int64_t byte = leadingIn ? wantedRange.leadInFromByte : wantedRange.fromByte;
  ForgetReading();
  rangeRun = leadingIn ? wantedRange.leadInRun : wantedRange.run;
  if (avformat.avformat_seek_file(formatContext.get(), -1, byte, byte, byte, AVSEEK_FLAG_BYTE) <
      0) {
    VLOG(3) << "Cannot read the input from byte " << byte;
    return false;
  }
  // From the first byte every packet counts, as when the whole input is read.
  if (byte == 0) awaitingKey = false;
  return SkipToRange();
}

void CVideoDecoder::ForgetReading() {
  avcodec.avcodec_flush_buffers(codecContext.get());
  avcodec.av_packet_unref(packet.get());
  avutil.av_frame_unref(frame.get());
  packetPending = inputEnded = draining = held = decodedAny = false;
  stalls = stepsBack = 0;
  heldPackets.clear();
  leadIn.clear();
  awaitingKey = true;
}

bool CVideoDecoder::SeekTo(int64_t targetUs) {
  ForgetReading();
  return avformat.avformat_seek_file(formatContext.get(), -1, INT64_MIN, targetUs, targetUs, 0) >=
         0;
}

bool CVideoDecoder::SeekToBeginning(bool byTime) {
  ForgetReading();
  AVFormatContext* context = formatContext.get();
  if (!byTime) {
    // The last way back: every packet from the first byte on, key picture or not, in case
    // the demuxer marks none.
    awaitingKey = false;
    return avformat.avformat_seek_file(context, -1, 0, 0, 0, AVSEEK_FLAG_BYTE) >= 0;
  }
  const int64_t start = context->start_time != AV_NOPTS_VALUE ? context->start_time : 0;
  return avformat.avformat_seek_file(context, -1, INT64_MIN, start, start, 0) >= 0;
}

bool CVideoDecoder::NextPicture() {
  for (;;) {
    switch (ReceivePicture()) {
      case DecodeStatus::kPicture: {
        // Shown in order, a stretch's times only rise: a fall is a step of the clock.
        const int64_t time = PictureTimestamp();
        if (decodedAny && time < latestDecoded) ++stepsBack;
        latestDecoded = time;
        decodedAny = true;
        return true;
      }
      case DecodeStatus::kEnded:
        VLOG(6) << "End Of File";
        return false;
      case DecodeStatus::kNeedPacket:
        FeedDecoder();
        break;
    }
  }
}

bool CVideoDecoder::SkipToRange() {
  while (!rangeEnded) {
    if (!held && !NextPicture()) return false;
    held = true;
    const int64_t pictureTime = PictureTimestamp();
    const CPictureRange::Place place = range.Locate(pictureTime, stepsBack - rangeRun);
    if (place == CPictureRange::Place::kInside) return true;
    if (place == CPictureRange::Place::kAfter) {
      VLOG(6) << "End of the range";
      rangeEnded = true;
    }
    held = false;
    lastTimestamp = pictureTime;
    if (leadingIn && place == CPictureRange::Place::kBefore) KeepLeadIn();
    avutil.av_frame_unref(frame.get());
  }
  return false;
}

void CVideoDecoder::KeepLeadIn() {
  FramePtr kept(avutil.av_frame_alloc());
  // Without memory for the record the picture is not kept: the lead-in is shorter.
  if (!kept) return;
  avutil.av_frame_move_ref(kept.get(), frame.get());
  leadIn.push_back(std::move(kept));
  while (leadIn.size() > static_cast<size_t>(wantedLeadIn)) leadIn.pop_front();
}

bool CVideoDecoder::TakeLeadIn(CFrameConverter& converter) {
  if (leadIn.empty()) return false;
  converter.Convert(leadIn.front().get());
  leadIn.pop_front();
  return true;
}

void CVideoDecoder::HoldOtherPacket(const AVPacket& other) {
  PacketPtr copy(avcodec.av_packet_alloc());
  if (!copy || avcodec.av_packet_ref(copy.get(), &other) < 0) return;
  if (heldPackets.size() == kMaxHeldPackets) heldPackets.pop_front();
  heldPackets.push_back(std::move(copy));
}

void CVideoDecoder::ReleaseHeldPackets() {
  while (!heldPackets.empty()) {
    if (otherPackets) otherPackets(*heldPackets.front());
    heldPackets.pop_front();
  }
}

bool CVideoDecoder::DecodeFrame(int64_t* timestamp, CFrameConverter& converter) {
  if (!codecContext || !formatContext) return false;
  ReleaseHeldPackets();
  if (!SkipToRange()) return false;
  held = false;
  const int64_t pictureTime = PictureTimestamp();
  converter.Convert(frame.get());
  avutil.av_frame_unref(frame.get());
  lastTimestamp = pictureTime;
  if (timestamp) *timestamp = pictureTime;
  return true;
}

CVideoDecoder::DecodeStatus CVideoDecoder::ReceivePicture() {
  const int result = avcodec.avcodec_receive_frame(codecContext.get(), frame.get());
  if (result == 0) {
    stalls = 0;
    return DecodeStatus::kPicture;
  }
  if (result == AVERROR_EOF) return DecodeStatus::kEnded;
  if (result == AVERROR(EAGAIN)) {
    // A decoder that took the flush never waits for more input.
    return draining ? DecodeStatus::kEnded : DecodeStatus::kNeedPacket;
  }
  // A picture that failed to decode is skipped without a message; a decoder that only
  // fails while it drains is given up on.
  if (draining && ++stalls > kMaxStalls) return DecodeStatus::kEnded;
  return DecodeStatus::kNeedPacket;
}

// Hands the decoder the next packet of the chosen stream, or the flush at the end of the
// input. A packet the decoder cannot take yet (it has pictures to give first) is kept and
// offered again, a bounded number of times; a broken one is dropped.
void CVideoDecoder::FeedDecoder() {
  if (draining) return;
  if (!packetPending && !inputEnded) {
    if (ReadPacket() == ReadStatus::kEnded) {
      inputEnded = true;
    } else {
      packetPending = true;
    }
  }
  const int result =
      avcodec.avcodec_send_packet(codecContext.get(), inputEnded ? nullptr : packet.get());
  if (result == AVERROR(EAGAIN) && ++stalls <= kMaxStalls) return;
  stalls = 0;
  if (inputEnded) {
    draining = true;
    return;
  }
  avcodec.av_packet_unref(packet.get());
  packetPending = false;
}

bool CVideoDecoder::Interrupted() const {
  return interrupt.callback != nullptr && interrupt.callback(interrupt.opaque) != 0;
}

CVideoDecoder::ReadStatus CVideoDecoder::ReadPacket() {
  for (;;) {
    const int result = ReadWithRetry(
        [this] {
          avcodec.av_packet_unref(packet.get());
          return avformat.av_read_frame(formatContext.get(), packet.get());
        },
        [this] { return Interrupted(); });
    if (result < 0) {
      // An interrupted read ends the input as a stop does; anything but the end of the
      // file is a real read error, and the input ends there too.
      if (result != AVERROR_EOF && !Interrupted()) {
        char reason[AV_ERROR_MAX_STRING_SIZE] = {};
        avutil.av_strerror(result, reason, sizeof reason);
        VLOG(3) << "Read error, the input ends here: " << reason;
      }
      return ReadStatus::kEnded;
    }
    if (packet->stream_index == streamIndex) {
      // What precedes the first key picture after a seek cannot be decoded.
      if (awaitingKey && !(packet->flags & AV_PKT_FLAG_KEY)) continue;
      awaitingKey = false;
      return ReadStatus::kPacket;
    }
    if (holding) HoldOtherPacket(*packet);
    else if (otherPackets) otherPackets(*packet);
    // Packets of every other stream are dropped undecoded (by the next read's unref).
  }
}

// The presentation time of the picture in `frame`, in the stream's time base. A picture
// without one follows the last by one picture's duration, so that the times still advance.
int64_t CVideoDecoder::PictureTimestamp() const {
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) return frame->best_effort_timestamp;
  if (frame->pts != AV_NOPTS_VALUE) return frame->pts;
  return lastTimestamp + (frame->pkt_duration > 0 ? frame->pkt_duration : frameStep);
}

int64_t CVideoDecoder::GetBytePosition() const {
  if (!formatContext || !formatContext->pb) return -1;
  // Seeking by 0 from the current position only reports where reading is.
  const int64_t position = avformat.avio_seek(formatContext->pb, 0, SEEK_CUR);
  return position < 0 ? -1 : position;
}

int64_t CVideoDecoder::GetByteSize() const {
  if (!formatContext || !formatContext->pb) return -1;
  const int64_t size = avformat.avio_size(formatContext->pb);
  return size < 0 ? -1 : size;
}

void CVideoDecoder::Close() {
  codecContext.reset();
  codec = nullptr;
  formatContext.reset();
  file.Close();
  avcodec.av_packet_unref(packet.get());
  avutil.av_frame_unref(frame.get());
  packetPending = inputEnded = draining = held = awaitingKey = false;
  stalls = 0;
  heldPackets.clear();
  leadIn.clear();
}
