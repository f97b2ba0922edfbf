// The channel layouts an AAC encoding keeps. FFmpeg's AAC encoder lists none of its own; it
// takes a layout by its number of channels in FFmpeg's native order, and players know the
// ones below: mono, stereo, 5.1 (FFmpeg's "5.1": front left and right, centre, LFE, back left
// and right) and 7.1. A source layout among them is kept; another is mixed down to the
// largest of them with no more channels (5.1(side) and 6.1 to 5.1, 7.1(wide) and larger to
// 7.1, 3 to 5 channels to stereo). A layout without named channels counts as FFmpeg's
// default layout for its number of channels.
#pragma once

#include <string>

#include "support/FFmpegApi.h"

// The layout the encoding of `source` has (a native-order layout, nothing to give back).
AVChannelLayout AacLayoutFor(const AVChannelLayout& source);

// FFmpeg's name of `layout` ("5.1(side)", "mono", "3 channels").
std::string ChannelLayoutName(const AVChannelLayout& layout);

// What the encoding does to the channels of `source`: the layout's name when it is kept
// ("mono"), else "from → to" ("5.1(side) → 5.1").
std::string AacLayoutNote(const AVChannelLayout& source);
