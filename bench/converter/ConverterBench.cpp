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
#include <utility>
#include <vector>

#include "decoder/FrameConverter.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRounds = 15;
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

// Milliseconds per call of one batch of `calls` calls.
double Batch(const std::function<void()>& call, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / calls;
}

// The best batch of each over kRounds rounds, the two batches of a round run back to back
// so that both see the same load of the machine.
std::pair<double, double> BestOfBoth(const std::function<void()>& first,
                                     const std::function<void()>& second, int calls) {
  Batch(first, calls / 4 + 1);  // warm caches and page tables
  Batch(second, calls / 4 + 1);
  double bestFirst = 1e30;
  double bestSecond = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    bestFirst = std::min(bestFirst, Batch(first, calls));
    bestSecond = std::min(bestSecond, Batch(second, calls));
  }
  return {bestFirst, bestSecond};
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

    // The same bytes the encoder gets of the picture, in one block.
    const size_t bytes = size_t(av_image_get_buffer_size(path.format, kWidth, kHeight, 1));
    std::vector<uint8_t> from(bytes, 1);
    std::vector<uint8_t> to(bytes);
    const auto [convert, copy] = BestOfBoth(
        [&] { converter.Convert(source); },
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
