#include "Deinterlacer.h"

#include <cstring>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/dict.h>
}

namespace nvcuvenc {
namespace {

// Frame numbers travel as timestamps of one unit per picture.
constexpr AVRational kNumberBase{1, 1};

// Marks the picture as idet's single-picture detection classified it.
void MarkFromDetection(AVFrame& picture) {
  const AVDictionaryEntry* entry =
      av_dict_get(picture.metadata, "lavfi.idet.single.current_frame", nullptr, 0);
  const char* kind = entry != nullptr ? entry->value : "";
  const bool tff = std::strcmp(kind, "tff") == 0;
  const bool bff = std::strcmp(kind, "bff") == 0;
  picture.interlaced_frame = tff || bff ? 1 : 0;
  picture.top_field_first = tff ? 1 : 0;
}

}  // namespace

bool CDeinterlacer::BuildChain(FilterGraphPtr& graph, AVFilterContext*& source,
                               AVFilterContext*& sink, const char* filters, int width,
                               int height) {
  graph.reset(avfilter_graph_alloc());
  if (!graph) return false;
  // One thread per chain: the encoder already uses every core.
  graph->nb_threads = 1;
  const std::string args = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                           ":pix_fmt=" + std::to_string(AV_PIX_FMT_YUV420P) +
                           ":time_base=1/1:pixel_aspect=1/1";
  if (avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", args.c_str(),
                                   nullptr, graph.get()) < 0 ||
      avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr,
                                   nullptr, graph.get()) < 0) {
    return false;
  }
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  bool ok = outputs != nullptr && inputs != nullptr;
  if (ok) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    ok = avfilter_graph_parse_ptr(graph.get(), filters, &inputs, &outputs, nullptr) >= 0 &&
         avfilter_graph_config(graph.get(), nullptr) >= 0;
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  return ok;
}

bool CDeinterlacer::Configure(int width, int height) {
  scratch_.reset(av_frame_alloc());
  detected_.reset(av_frame_alloc());
  return scratch_ && detected_ &&
         BuildChain(detectGraph_, detectSource_, detectSink_, "idet", width, height) &&
         BuildChain(deinterlaceGraph_, deinterlaceSource_, deinterlaceSink_,
                    "yadif=mode=send_frame:parity=auto:deint=interlaced", width, height);
}

bool CDeinterlacer::DrainDeinterlacer(const PictureSink& sink) {
  const AVRational base = av_buffersink_get_time_base(deinterlaceSink_);
  for (;;) {
    const int result = av_buffersink_get_frame(deinterlaceSink_, scratch_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) return false;
    scratch_->pts = av_rescale_q(scratch_->pts, base, kNumberBase);
    const bool accepted = sink(scratch_.get());
    av_frame_unref(scratch_.get());
    if (!accepted) return false;
  }
}

bool CDeinterlacer::DrainDetector(const PictureSink& sink) {
  for (;;) {
    const int result = av_buffersink_get_frame(detectSink_, detected_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) return false;
    MarkFromDetection(*detected_);
    // The deinterlacer takes the picture over (and leaves detected_ empty).
    if (av_buffersrc_add_frame(deinterlaceSource_, detected_.get()) < 0) {
      av_frame_unref(detected_.get());
      return false;
    }
    if (!DrainDeinterlacer(sink)) return false;
  }
}

bool CDeinterlacer::Push(const AVFrame* picture, const PictureSink& sink) {
  if (!detectGraph_) return false;
  // KEEP_REF: the stage takes its own reference and leaves the caller's frame alone.
  if (av_buffersrc_add_frame_flags(detectSource_, const_cast<AVFrame*>(picture),
                                   AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
    return false;
  }
  return DrainDetector(sink);
}

bool CDeinterlacer::Flush(const PictureSink& sink) {
  if (!detectGraph_) return false;
  if (av_buffersrc_add_frame(detectSource_, nullptr) < 0 || !DrainDetector(sink)) return false;
  if (av_buffersrc_add_frame(deinterlaceSource_, nullptr) < 0) return false;
  return DrainDeinterlacer(sink);
}

}  // namespace nvcuvenc
