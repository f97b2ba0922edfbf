#include "audio/AacLayout.h"

namespace {

struct Kept {
  int channels;
  uint64_t mask;
};
// Largest first.
constexpr Kept kKept[] = {{8, AV_CH_LAYOUT_7POINT1},
                          {6, AV_CH_LAYOUT_5POINT1_BACK},
                          {2, AV_CH_LAYOUT_STEREO},
                          {1, AV_CH_LAYOUT_MONO}};

AVChannelLayout Native(const Kept& kept) {
  AVChannelLayout layout{};
  layout.order = AV_CHANNEL_ORDER_NATIVE;
  layout.nb_channels = kept.channels;
  layout.u.mask = kept.mask;
  return layout;
}

// `source` in native order: itself when it names its channels, else the default for its
// number of channels (which may still be unnamed beyond FFmpeg's defaults).
AVChannelLayout Named(const AVChannelLayout& source) {
  if (source.order == AV_CHANNEL_ORDER_NATIVE) return source;
  AVChannelLayout named{};
  GetAVUtilApi().av_channel_layout_default(&named, source.nb_channels);
  return named;
}

}  // namespace

AVChannelLayout AacLayoutFor(const AVChannelLayout& source) {
  const AVChannelLayout named = Named(source);
  for (const Kept& kept : kKept) {
    const AVChannelLayout layout = Native(kept);
    if (GetAVUtilApi().av_channel_layout_compare(&layout, &named) == 0) return layout;
  }
  // Mixed down: the largest kept layout with no more channels than the source.
  for (const Kept& kept : kKept) {
    if (kept.channels <= source.nb_channels) return Native(kept);
  }
  return Native(kKept[3]);
}

std::string ChannelLayoutName(const AVChannelLayout& layout) {
  char name[64] = {};
  if (GetAVUtilApi().av_channel_layout_describe(&layout, name, sizeof name) < 0) {
    return std::to_string(layout.nb_channels) + " channels";
  }
  return name;
}

std::string AacLayoutNote(const AVChannelLayout& source) {
  const AVChannelLayout chosen = AacLayoutFor(source);
  const std::string to = ChannelLayoutName(chosen);
  if (GetAVUtilApi().av_channel_layout_compare(&chosen, &source) == 0) return to;
  return ChannelLayoutName(source) + " → " + to;
}
