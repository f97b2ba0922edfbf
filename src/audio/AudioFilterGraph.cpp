/*
 * Builds, feeds and empties one four-filter chain at a time. Configure drops the old chain, has
 * Link create and join the filters through Add, and records the input's rate, sample format and
 * layout for Matches to compare. Push then hands frames in and Pull takes converted ones out until
 * the end comes through. The graph owns both end filters, so the source and sink pointers hold
 * only as long as it does, and each failed step of Configure goes back through Reset.
 */
#include "audio/AudioFilterGraph.h"

#include <cstdio>

#include "audio/AacLayout.h"

namespace {

std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  GetAVUtilApi().av_strerror(error, text, sizeof text);
  return text;
}

// The fallback matters because the name is added to a std::string, which must not be given a null
// pointer.
const char* FormatName(int format) {
  const char* name = GetAVUtilApi().av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
  return name ? name : "none";
}

// abuffer needs named channels: a layout without them counts as the default for its size.
std::string InputLayoutName(const AVChannelLayout& layout) {
  if (layout.order == AV_CHANNEL_ORDER_NATIVE) return ChannelLayoutName(layout);
  AVChannelLayout named{};
  GetAVUtilApi().av_channel_layout_default(&named, layout.nb_channels);
  std::string name = ChannelLayoutName(named);
  GetAVUtilApi().av_channel_layout_uninit(&named);
  return name;
}

}  // namespace

CAudioFilterGraph::~CAudioFilterGraph() { Reset(); }

void CAudioFilterGraph::Reset() {
  graph.reset();
  source = nullptr;
  sink = nullptr;
  // The layout can own a heap-allocated channel map, so it is released here; rate and format may
  // stay stale, since Matches checks the graph first.
  GetAVUtilApi().av_channel_layout_uninit(&layout);
}

bool CAudioFilterGraph::Matches(const AVFrame& frame) const {
  // The layout comparison gives 0 only for equal layouts, so a failed comparison also counts as a
  // mismatch.
  return graph && frame.sample_rate == rate && frame.format == format &&
         GetAVUtilApi().av_channel_layout_compare(&frame.ch_layout, &layout) == 0;
}

bool CAudioFilterGraph::Configure(const AVFrame& frame, const Output& output,
                                  int64_t firstSample, std::string* why) {
  Reset();
  // The rate becomes the denominator of the input's time base, in the filter arguments and in the
  // rescaling, so zero must be stopped before Link.
  if (frame.sample_rate <= 0 || frame.ch_layout.nb_channels <= 0) {
    *why = "a frame without a sample rate or channels";
    return false;
  }
  graph.reset(GetAVFilterApi().avfilter_graph_alloc());
  if (!graph || !Link(frame, output, firstSample, why)) {
    if (!graph) *why = "no memory";
    Reset();
    return false;
  }
  rate = frame.sample_rate;
  format = frame.format;
  // Keeps the frame's own layout, not the default that may have been named to abuffer, so later
  // frames with the same unnamed layout still match.
  if (GetAVUtilApi().av_channel_layout_copy(&layout, &frame.ch_layout) < 0) {
    *why = "no memory";
    Reset();
    return false;
  }
  // Comes after Link because the size applies to the sink's input link; with 1024, for example,
  // the sink gathers samples until it has 1024.
  if (output.frameSize > 0) GetAVFilterApi().av_buffersink_set_frame_size(sink, output.frameSize);
  return true;
}

AVFilterContext* CAudioFilterGraph::Add(const char* filter, const char* name,
                                        const std::string& args, std::string* why) {
  const AVFilterApi& avfilter = GetAVFilterApi();
  AVFilterContext* made = nullptr;
  const int result = avfilter.avfilter_graph_create_filter(
      &made, avfilter.avfilter_get_by_name(filter), name, args.empty() ? nullptr : args.c_str(),
      nullptr, graph.get());
  if (result < 0) {
    *why = std::string("the ") + filter + " filter does not open: " + ErrorText(result);
    return nullptr;
  }
  return made;
}

bool CAudioFilterGraph::Link(const AVFrame& frame, const Output& output, int64_t firstSample,
                             std::string* why) {
  const AVFilterApi& avfilter = GetAVFilterApi();
  const std::string in = "time_base=1/" + std::to_string(frame.sample_rate) +
                         ":sample_rate=" + std::to_string(frame.sample_rate) +
                         ":sample_fmt=" + FormatName(frame.format) +
                         ":channel_layout=" + InputLayoutName(frame.ch_layout);
  // first_pts counts in samples of the input's rate.
  const int64_t first = GetAVUtilApi().av_rescale_q(firstSample, AVRational{1, output.rate},
                                                    AVRational{1, frame.sample_rate});
  char sync[96];
  std::snprintf(sync, sizeof sync, "async=1:min_hard_comp=%f:first_pts=%lld", kTolerance,
                static_cast<long long>(first));
  // aformat converts nothing itself: it limits what format negotiation may settle on, which makes
  // aresample produce this rate, format and layout.
  const std::string out = std::string("sample_fmts=") + FormatName(output.format) +
                          ":sample_rates=" + std::to_string(output.rate) +
                          ":channel_layouts=" + ChannelLayoutName(output.layout);
  // Each filter is made only if the one before it was, so a null sink stands for a failure
  // anywhere and `why` keeps the first error.
  source = Add("abuffer", "in", in, why);
  AVFilterContext* resample = source ? Add("aresample", "sync", sync, why) : nullptr;
  AVFilterContext* convert = resample ? Add("aformat", "format", out, why) : nullptr;
  sink = convert ? Add("abuffersink", "out", "", why) : nullptr;
  if (!sink) return false;
  int result = avfilter.avfilter_link(source, 0, resample, 0);
  if (result >= 0) result = avfilter.avfilter_link(resample, 0, convert, 0);
  if (result >= 0) result = avfilter.avfilter_link(convert, 0, sink, 0);
  // Formats are negotiated across the finished links, so this must follow all three of them.
  if (result >= 0) result = avfilter.avfilter_graph_config(graph.get(), nullptr);
  if (result < 0) {
    *why = "the audio conversion cannot be set up: " + ErrorText(result);
    return false;
  }
  return true;
}

bool CAudioFilterGraph::Push(AVFrame* frame) {
  // The push flag runs the frame through the filters at once, so its output is ready for the next
  // Pull.
  return graph &&
         GetAVFilterApi().av_buffersrc_add_frame_flags(source, frame, AV_BUFFERSRC_FLAG_PUSH) >= 0;
}

CAudioFilterGraph::PullResult CAudioFilterGraph::Pull(AVFrame* frame) {
  // Without a graph there is nothing to wait for, so a draining loop stops here.
  if (!graph) return PullResult::kEnd;
  const int result = GetAVFilterApi().av_buffersink_get_frame(sink, frame);
  if (result >= 0) return PullResult::kFrame;
  // More input is needed first; the end is reported only after a null Push and once the held
  // samples are out.
  if (result == AVERROR(EAGAIN)) return PullResult::kAgain;
  if (result == AVERROR_EOF) return PullResult::kEnd;
  return PullResult::kError;
}
