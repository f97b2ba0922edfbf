// Time per 1080p picture of the converter's copy paths (planar 4:2:0 and NV12, with and
// without borders) against a plain memcpy of the picture's bytes. Target: within 1.5 times
// memcpy. Prints one line per path; the exit code is 1 when a path misses the target.
//
//   converter_bench [pictures per round, default 200]
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "decoder/FrameConverter.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRounds = 7;
constexpr double kTarget = 1.5;

struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

std::unique_ptr<AVFrame, FrameFreer> MakeFrame(AVPixelFormat format) {
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  frame->format = format;
  frame->width = kWidth;
  frame->height = kHeight;
  if (av_frame_get_buffer(frame.get(), 0) < 0) std::abort();
  for (int p = 0; p < 4 && frame->buf[p]; ++p) {
    for (size_t i = 0; i < frame->buf[p]->size; ++i) frame->buf[p]->data[i] = uint8_t(i * 31);
  }
  return frame;
}

// Best time of kRounds rounds, in milliseconds per call.
double MillisecondsPerCall(const std::function<void()>& call, int calls) {
  for (int i = 0; i < calls / 4 + 1; ++i) call();  // warm caches and page tables
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) call();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / calls);
  }
  return best;
}

struct Path {
  const char* name;
  AVPixelFormat format;
  int border;  // on each side
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const Path paths[] = {
      {"yuv420p", AV_PIX_FMT_YUV420P, 0},
      {"yuv420p+borders", AV_PIX_FMT_YUV420P, 16},
      {"nv12", AV_PIX_FMT_NV12, 0},
      {"nv12+borders", AV_PIX_FMT_NV12, 16},
  };
  std::printf("%-16s %12s %12s %8s\n", "path", "convert ms", "memcpy ms", "ratio");
  bool met = true;
  for (const Path& path : paths) {
    const auto frame = MakeFrame(path.format);
    CFrameConverter converter;
    converter.Configure(path.format, kWidth, kHeight, path.border, path.border, path.border,
                        path.border);
    const AVFrame* source = frame.get();
    const double convert = MillisecondsPerCall([&] { converter.Convert(source); }, calls);

    // The same bytes the encoder gets of the picture, in one block.
    const size_t bytes = size_t(av_image_get_buffer_size(path.format, kWidth, kHeight, 1));
    std::vector<uint8_t> from(bytes, 1);
    std::vector<uint8_t> to(bytes);
    const double copy = MillisecondsPerCall(
        [&] {
          std::memcpy(to.data(), from.data(), bytes);
          asm volatile("" : : "r"(to.data()) : "memory");
        },
        calls);
    const double ratio = convert / copy;
    met = met && ratio <= kTarget;
    std::printf("%-16s %12.3f %12.3f %8.2f\n", path.name, convert, copy, ratio);
  }
  std::printf("target: within %.1f x memcpy: %s\n", kTarget, met ? "met" : "missed");
  return met ? 0 : 1;
}
