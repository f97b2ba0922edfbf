// Decoded audio converted to what the encoder takes, by a libavfilter graph as FFmpeg's own
// command line builds it: abuffer → aresample → aformat → abuffersink.
//
// aresample follows the frames' timestamps ("async"): where they leave a hole it puts
// silence, where they overlap the sound before it drops samples, whenever the difference
// exceeds kTolerance; below that the samples run on as they are. Its output starts at a
// given sample ("first_pts"): sound before it is cut, a late start is padded with silence.
// The sink hands out frames of the encoder's frame size, and one short frame at the end.
//
// A graph takes one input format (rate, sample format, channel layout); a frame of another
// needs a new graph (Matches tells), which the owner configures after draining this one.
// Used on one thread.
#pragma once

#include <cstdint>
#include <string>

#include "support/FFmpegPtr.h"

class CAudioFilterGraph {
 public:
  // Differences between timestamps and samples up to this (seconds) are left alone; they
  // are the rounding of the containers' clocks (FLV and Matroska count milliseconds).
  static constexpr double kTolerance = 0.02;

  // What the graph makes.
  struct Output {
    int rate = 0;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    AVChannelLayout layout{};  // native order, owned by the caller
    int frameSize = 0;         // 0: frames as they come
  };

  enum class PullResult { kFrame, kAgain, kEnd, kError };

  CAudioFilterGraph() = default;
  ~CAudioFilterGraph();
  CAudioFilterGraph(const CAudioFilterGraph&) = delete;
  CAudioFilterGraph& operator=(const CAudioFilterGraph&) = delete;

  // Builds a graph for frames like `frame` (timestamps in 1 / its rate), whose output
  // starts at `firstSample` (in samples of the output's rate). On failure the graph is
  // gone and `why` says why.
  bool Configure(const AVFrame& frame, const Output& output, int64_t firstSample,
                 std::string* why);
  bool Configured() const { return graph != nullptr; }
  // True when `frame` has the format the graph takes.
  bool Matches(const AVFrame& frame) const;
  // Gives `frame` (null: the end of the input) to the graph, which takes its data.
  bool Push(AVFrame* frame);
  // The next output frame into `frame`, timestamps in 1 / the output's rate.
  PullResult Pull(AVFrame* frame);
  // Drops the graph.
  void Reset();

 private:
  bool Link(const AVFrame& frame, const Output& output, int64_t firstSample, std::string* why);
  AVFilterContext* Add(const char* filter, const char* name, const std::string& args,
                       std::string* why);

  FilterGraphPtr graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  int rate = 0;
  int format = AV_SAMPLE_FMT_NONE;
  AVChannelLayout layout{};  // the input's, as the frames give it
};
