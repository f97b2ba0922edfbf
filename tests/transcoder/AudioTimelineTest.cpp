// The continuous times of a source audio stream (CAudioTimeline): jumps of the clock closed
// up, repeated and slightly earlier times moved, holes kept; and the carrier, which drops
// the sound past the pictures as it is read instead of keeping it to the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/AudioCarrier.h"
#include "audio/AudioTimeline.h"

namespace {

constexpr AVRational kBase{1, 90000};   // MPEG-TS and -PS
// 1024 samples * 90000 / 48000 = 1920 ticks, so a stream without gaps steps by exactly this much.
constexpr int64_t kPacket = 1920;       // one AAC packet at 48 kHz
constexpr int64_t kSecond = 90000;
constexpr int64_t kNone = AV_NOPTS_VALUE;
using Placed = CAudioTimeline::Placed;

// One packet as read from the source. A row can give the dts alone, as {kPacket}, and take the
// other two values from the defaults.
struct In {
  int64_t dts;
  int64_t pts = kNone;  // kNone: the dts
  int64_t duration = kPacket;
};
// What Place must leave in the packet and what it must return for it.
struct Out {
  int64_t dts;
  int64_t pts;
  Placed placed;
};
// Packets and expectations pair up by index. The packets of a case go through the same timeline in
// order, so an expectation can depend on the rows before it.
struct Case {
  const char* name;
  std::vector<In> in;
  std::vector<Out> out;
};

// Far enough on that a step of 990 s back still lands on a positive time, 10 s.
constexpr int64_t kFar = 1000 * kSecond;  // a broadcast clock ~1000 s on
// Leaves room for the few packet lengths added in the last case, while the distance from here to
// the lowest times does not fit in 64 bits.
constexpr int64_t kBig = std::numeric_limits<int64_t>::max() - 10 * kPacket;

// A closed jump shifts the packets after it too: with 60 s added, the third packet goes from
// 5403840 to 3840 and the fourth from 5405760 to 5760, yet the fourth reports kAsItWas because the
// shift did not change there. A kMoved packet leaves no shift behind: the repeated 1920 becomes
// 3840, and the next packet keeps its own 5760.
const Case kCases[] = {
    {"in order", {{0}, {kPacket}, {2 * kPacket}},
     {{0, 0, Placed::kAsItWas}, {kPacket, kPacket, Placed::kAsItWas},
      {2 * kPacket, 2 * kPacket, Placed::kAsItWas}}},
    {"a hole of 2 s stays", {{0}, {kPacket + 2 * kSecond}, {2 * kPacket + 2 * kSecond}},
     {{0, 0, Placed::kAsItWas}, {kPacket + 2 * kSecond, kPacket + 2 * kSecond, Placed::kAsItWas},
      {2 * kPacket + 2 * kSecond, 2 * kPacket + 2 * kSecond, Placed::kAsItWas}}},
    {"a jump of 60 s forward is closed up",
     {{0}, {kPacket}, {2 * kPacket + 60 * kSecond}, {3 * kPacket + 60 * kSecond}},
     {{0, 0, Placed::kAsItWas}, {kPacket, kPacket, Placed::kAsItWas},
      {2 * kPacket, 2 * kPacket, Placed::kJumpClosed}, {3 * kPacket, 3 * kPacket, Placed::kAsItWas}}},
    {"a jump of 990 s back is closed up",
     {{kFar}, {kFar + kPacket}, {kFar - 990 * kSecond}, {kFar - 990 * kSecond + kPacket}},
     {{kFar, kFar, Placed::kAsItWas}, {kFar + kPacket, kFar + kPacket, Placed::kAsItWas},
      {kFar + 2 * kPacket, kFar + 2 * kPacket, Placed::kJumpClosed},
      {kFar + 3 * kPacket, kFar + 3 * kPacket, Placed::kAsItWas}}},
    {"a repeated time moves one packet only",
     {{0}, {kPacket}, {kPacket}, {3 * kPacket}},
     {{0, 0, Placed::kAsItWas}, {kPacket, kPacket, Placed::kAsItWas},
      {2 * kPacket, 2 * kPacket, Placed::kMoved}, {3 * kPacket, 3 * kPacket, Placed::kAsItWas}}},
    {"a time one tick after the last moves the packet, a small overlap does not",
     {{0}, {1}, {3 * kPacket - 1}},
     {{0, 0, Placed::kAsItWas}, {kPacket, kPacket, Placed::kMoved},
      {3 * kPacket - 1, 3 * kPacket - 1, Placed::kAsItWas}}},
    {"half a second back moves the packet after the one before",
     {{kSecond}, {kSecond + kPacket}, {kSecond / 2}},
     {{kSecond, kSecond, Placed::kAsItWas}, {kSecond + kPacket, kSecond + kPacket, Placed::kAsItWas},
      {kSecond + 2 * kPacket, kSecond + 2 * kPacket, Placed::kMoved}}},
    {"a repeated time without durations goes one tick on",
     {{0, kNone, 0}, {0, kNone, 0}, {kPacket, kNone, 0}},
     {{0, 0, Placed::kAsItWas}, {1, 1, Placed::kMoved}, {kPacket, kPacket, Placed::kAsItWas}}},
    {"the presentation delay moves with the packet",
     {{0, 300}, {kPacket, kPacket + 300}, {kPacket + 60 * kSecond, kPacket + 60 * kSecond + 300}},
     {{0, 300, Placed::kAsItWas}, {kPacket, kPacket + 300, Placed::kAsItWas},
      {2 * kPacket, 2 * kPacket + 300, Placed::kJumpClosed}}},
    {"a packet without a time is left as it is",
     {{0}, {kNone}, {kPacket}},
     {{0, 0, Placed::kAsItWas}, {kNone, kNone, Placed::kNoTime}, {kPacket, kPacket, Placed::kAsItWas}}},
    {"times at the ends of the range do not overflow",
     {{kBig}, {std::numeric_limits<int64_t>::min() + 1}, {kBig + kPacket}},
     {{kBig, kBig, Placed::kAsItWas}, {kBig + kPacket, kBig + kPacket, Placed::kJumpClosed},
      {kBig + 2 * kPacket, kBig + 2 * kPacket, Placed::kJumpClosed}}},
};

TEST(AudioTimelineTest, MakesEveryStreamsTimesContinuous) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new timeline for each case, since the last time and the shift carry over from packet to
    // packet.
    CAudioTimeline timeline(kBase);
    ASSERT_EQ(c.in.size(), c.out.size());
    for (size_t i = 0; i < c.in.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      AVPacket* packet = av_packet_alloc();
      ASSERT_NE(packet, nullptr);
      packet->dts = c.in[i].dts;
      packet->pts = c.in[i].pts != kNone ? c.in[i].pts : c.in[i].dts;
      packet->duration = c.in[i].duration;
      // Place rewrites the packet's times in place, so it has to run before the two checks below.
      EXPECT_EQ(timeline.Place(*packet), c.out[i].placed);
      EXPECT_EQ(packet->dts, c.out[i].dts);
      EXPECT_EQ(packet->pts, c.out[i].pts);
      av_packet_free(&packet);
    }
  }
}

// An hour of sound past 2 s of pictures: the carrier holds at most the lead's worth of it
// at any time (the packets share one buffer, whose references count what is held) and
// writes the part before the pictures' end.
TEST(AudioTimelineTest, SoundPastThePicturesIsDroppedAsItIsRead) {
  AVFormatContext* input = avformat_alloc_context();
  ASSERT_NE(input, nullptr);
  AVStream* stream = avformat_new_stream(input, nullptr);
  ASSERT_NE(stream, nullptr);
  // One tick is one sample, so packet i starts at i * 1024.
  stream->time_base = AVRational{1, 48000};
  stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  stream->codecpar->codec_id = AV_CODEC_ID_AAC;
  stream->codecpar->sample_rate = 48000;
  stream->codecpar->frame_size = 1024;
  av_channel_layout_default(&stream->codecpar->ch_layout, 2);
  AVFormatContext* output = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, "matroska", nullptr), 0);
  // Every packet refers to this one buffer, which makes its reference count a measure of the
  // packets alive.
  AVBufferRef* data = av_buffer_allocz(64);
  ASSERT_NE(data, nullptr);
  {
    // The carrier lives in this inner block so that it is gone before the final reference count
    // and before the contexts it was given are freed.
    AudioSettings settings;
    settings.mode = AudioMode::kCopy;
    CAudioCarrier carrier(input, settings);
    carrier.AddStreams(*output);
    ASSERT_TRUE(carrier.Carries());
    int written = 0;
    // Unreferencing here gives the buffer reference back, so a written packet does not count as
    // held.
    carrier.Start([&](AVPacket& packet) {
      ++written;
      av_packet_unref(&packet);
      return true;
    });
    const AVRational ms{1, 1000};
    carrier.SetOrigin(0, ms);
    // The pictures reach 2 s before any sound arrives and do not move again until Finish, so
    // nearly the whole hour lies past them.
    carrier.Advance(2000, ms);
    AVPacket* packet = av_packet_alloc();
    ASSERT_NE(packet, nullptr);
    int held = 0;
    // 168750 packets.
    constexpr int64_t kHour = 3600 * 48000 / 1024;
    for (int64_t i = 0; i < kHour; ++i) {
      packet->buf = av_buffer_ref(data);
      packet->data = data->data;
      packet->size = data->size;
      packet->pts = packet->dts = i * 1024;
      packet->duration = 1024;
      packet->stream_index = 0;
      carrier.Take(*packet);
      // Drops whatever reference this packet still has, so that the count below sees just the
      // carrier's.
      av_packet_unref(packet);
      // The one subtracted is the test's own reference in data.
      held = std::max(held, av_buffer_get_ref_count(data) - 1);
    }
    av_packet_free(&packet);
    // 2 s of pictures and the lead past them, in packets of 1024 samples, and one more.
    EXPECT_LE(held, (2 + CAudioCarrier::kLead) * 48000 / 1024 + 2);
    // At least the 93 whole packets that fit in 2 s are held at once; without this, a carrier that
    // kept nothing would pass the upper limit.
    EXPECT_GE(held, 2 * 48000 / 1024);
    carrier.Finish(2000, ms);
    // Packet 93 starts at sample 95232, before the end at 96000, and packet 94 at 96256, after it;
    // counted from 0 that makes 94.
    EXPECT_EQ(written, 94);  // the packets that start before 2 s
  }
  // With the carrier destroyed only the test's reference may remain; a higher count means a packet
  // was leaked.
  EXPECT_EQ(av_buffer_get_ref_count(data), 1);
  av_buffer_unref(&data);
  avformat_free_context(output);
  avformat_free_context(input);
}

}  // namespace
