// The channels an AAC encoding keeps, and the words for what it does to them.
#include <gtest/gtest.h>

#include <string>

#include "audio/AacLayout.h"
#include "support/FFmpegApi.h"

namespace {

// The check is an EXPECT because ASSERT cannot be used in a function that returns a value; a name
// FFmpeg does not know fails the test, which then carries on.
AVChannelLayout Named(const char* name) {
  AVChannelLayout layout{};
  EXPECT_EQ(av_channel_layout_from_string(&layout, name), 0) << name;
  return layout;
}

// Gives a channel count without speaker positions, which FFmpeg describes by number, hence "6
// channels" in the notes.
AVChannelLayout Unnamed(int channels) {
  AVChannelLayout layout{};
  layout.order = AV_CHANNEL_ORDER_UNSPEC;
  layout.nb_channels = channels;
  return layout;
}

TEST(AacLayoutTest, KeepsWhatAacCarriesAndMixesTheRestDown) {
  const struct {
    AVChannelLayout source;
    // A bare name means the layout is kept; an arrow shows what replaces it, even at an equal
    // count, as in "1 channels → mono".
    const char* note;
  } cases[] = {
      {Named("mono"), "mono"},
      {Named("stereo"), "stereo"},
      {Named("5.1"), "5.1"},
      {Named("7.1"), "7.1"},
      {Named("5.1(side)"), "5.1(side) → 5.1"},
      {Named("6.1"), "6.1 → 5.1"},
      {Named("7.1(wide)"), "7.1(wide) → 7.1"},
      {Named("hexadecagonal"), "hexadecagonal → 7.1"},
      {Named("5.0"), "5.0 → stereo"},
      {Named("quad"), "quad → stereo"},
      {Named("2.1"), "2.1 → stereo"},
      {Named("downmix"), "downmix → stereo"},
      {Unnamed(1), "1 channels → mono"},
      {Unnamed(6), "6 channels → 5.1"},
      {Unnamed(3), "3 channels → stereo"},
      {Unnamed(24), "24 channels → 7.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AacLayoutNote(c.source), c.note);
    const AVChannelLayout chosen = AacLayoutFor(c.source);
    EXPECT_EQ(chosen.order, AV_CHANNEL_ORDER_NATIVE) << c.note;
    // Channels are never added: 5.0 has five, so it becomes stereo, not 5.1 with six.
    EXPECT_LE(chosen.nb_channels, c.source.nb_channels) << c.note;
  }
}

}  // namespace
