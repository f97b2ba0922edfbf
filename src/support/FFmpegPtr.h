// Owning pointers for the FFmpeg objects of the library. FFmpeg is bound at run time
// (FFmpegApi.h), so each deleter gives its object back through the process-wide table of
// the library that made it; that table is built whenever one of its objects exists.
#pragma once

#include <memory>

#include "support/FFmpegApi.h"

// An input opened with avformat_open_input.
struct InputContextDeleter {
  void operator()(AVFormatContext* context) const {
    GetAVFormatApi().avformat_close_input(&context);
  }
};
// An output context: closes its file, when one is open, then frees the context.
struct OutputContextDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->pb) GetAVFormatApi().avio_closep(&context->pb);
    GetAVFormatApi().avformat_free_context(context);
  }
};
// An I/O context made with avio_alloc_context, with its buffer: FFmpeg may have replaced
// the buffer it was given, so the context's own is the one freed.
struct IOContextDeleter {
  void operator()(AVIOContext* context) const {
    GetAVUtilApi().av_free(context->buffer);
    GetAVFormatApi().avio_context_free(&context);
  }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { GetAVCodecApi().avcodec_free_context(&context); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { GetAVCodecApi().av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { GetAVUtilApi().av_frame_free(&frame); }
};
struct ScalerDeleter {
  void operator()(SwsContext* scaler) const { GetSwScaleApi().sws_freeContext(scaler); }
};
struct FilterGraphDeleter {
  void operator()(AVFilterGraph* graph) const { GetAVFilterApi().avfilter_graph_free(&graph); }
};
struct AudioFifoDeleter {
  void operator()(AVAudioFifo* fifo) const { GetAVUtilApi().av_audio_fifo_free(fifo); }
};

using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using IOContextPtr = std::unique_ptr<AVIOContext, IOContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
