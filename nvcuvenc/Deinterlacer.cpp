/*
 * Sends pictures through an FFmpeg graph of buffer source, yadif and buffer sink. Configure must
 * succeed first, as it builds the graph and clears the state. The comb detector's verdict then
 * either lets a picture go past in PassesBy or becomes the marks that Push puts on its own
 * reference before feeding it. Push and Flush both end in Drain, which hands finished pictures to
 * the caller's sink.
 */
#include "Deinterlacer.h"

#include <algorithm>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace nvcuvenc {
namespace {

// Frame numbers travel as timestamps of one unit per picture.
constexpr AVRational kNumberBase{1, 1};

// send_frame gives one picture out for each one in, so the numbering holds; parity=auto takes the
// field order from the mark that Push sets on each frame.
constexpr char kChain[] = "yadif=mode=send_frame:parity=auto:deint=interlaced";

}  // namespace

bool CDeinterlacer::Configure(int width, int height, int threads) {
  started_ = false;
  detector_.Reset();
  marked_.reset(av_frame_alloc());
  scratch_.reset(av_frame_alloc());
  graph_.reset(avfilter_graph_alloc());
  if (!marked_ || !scratch_ || !graph_) return false;
  // Set before the filters are made: the graph's slice threads start with the first.
  graph_->nb_threads = std::max(threads, 1);
  // For 1920x1080 the string starts with video_size=1920x1080. The time base of 1/1 makes pts 7
  // mean picture 7.
  const std::string args = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                           ":pix_fmt=" + std::to_string(AV_PIX_FMT_YUV420P) +
                           ":time_base=1/1:pixel_aspect=1/1";
  if (avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", args.c_str(),
                                   nullptr, graph_.get()) < 0 ||
      avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr,
                                   nullptr, graph_.get()) < 0) {
    return false;
  }
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  bool ok = outputs != nullptr && inputs != nullptr;
  if (ok) {
    // The names are seen from the chain: the source's output feeds its open input "in". They are
    // duplicated because avfilter_inout_free frees them.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    ok = avfilter_graph_parse_ptr(graph_.get(), kChain, &inputs, &outputs, nullptr) >= 0 &&
         avfilter_graph_config(graph_.get(), nullptr) >= 0;
  }
  // The parser leaves in both pointers whatever it did not link, so they are freed on success and
  // failure alike.
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  return ok;
}

StageResult CDeinterlacer::Drain(const PictureSink& sink) {
  const AVRational base = av_buffersink_get_time_base(sink_);
  for (;;) {
    const int result = av_buffersink_get_frame(sink_, scratch_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return StageResult::kOk;
    if (result < 0) return FromAvError(result);
    // The filter may change the time base: with 1/2 at the sink, pts 10 becomes picture 5 again.
    scratch_->pts = av_rescale_q(scratch_->pts, base, kNumberBase);
    const StageResult taken = sink(*scratch_);
    av_frame_unref(scratch_.get());
    // A refusal ends the loop at once; pictures still in the graph stay there for a later Drain.
    if (taken != StageResult::kOk) return taken;
  }
}

bool CDeinterlacer::PassesBy(const AVFrame& picture, CCombDetector::Keep keep) {
  // Once yadif holds a picture back, one let past here would overtake it.
  if (started_) return false;
  return detector_.Judge(picture, keep) == CombVerdict::kProgressive;
}

StageResult CDeinterlacer::Push(const AVFrame& picture, const PictureSink& sink) {
  if (!graph_) return StageResult::kFailed;
  if (av_frame_ref(marked_.get(), &picture) < 0) return StageResult::kNoMemory;
  started_ = true;
  const CombVerdict verdict = detector_.Judge(picture, CCombDetector::Keep::kReference);
  // The marks live in the frame record, not in the shared bytes.
  marked_->interlaced_frame = verdict == CombVerdict::kProgressive ? 0 : 1;
  marked_->top_field_first = verdict == CombVerdict::kBottomFieldFirst ? 0 : 1;
  // The chain takes the reference over and leaves marked_ empty.
  if (const int added = av_buffersrc_add_frame(source_, marked_.get()); added < 0) {
    // av_frame_ref needs an empty destination, so the next Push depends on this.
    av_frame_unref(marked_.get());
    return FromAvError(added);
  }
  return Drain(sink);
}

StageResult CDeinterlacer::Flush(const PictureSink& sink) {
  if (!graph_) return StageResult::kFailed;
  if (!started_) return StageResult::kOk;
  // A null frame signals the end of input and makes yadif release what it holds; the source then
  // takes no more pictures until Configure builds a new graph.
  if (const int added = av_buffersrc_add_frame(source_, nullptr); added < 0)
    return FromAvError(added);
  return Drain(sink);
}

}  // namespace nvcuvenc
