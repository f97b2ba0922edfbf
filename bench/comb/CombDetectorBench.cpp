// The comb detector on the pictures of a raw planar 4:2:0 file: the verdict on each
// picture, and the time per picture of the detector alone (each picture judged against the
// one before it, as in the library, from memory: the file is read first).
//
//   comb_detector_bench FILE WIDTH HEIGHT [REPEATS] [--measures]
//
// Prints one letter per picture (p progressive, t/b combed, top or bottom field first),
// the counts, and the median over REPEATS (default 5) passes of the time per picture;
// with --measures also each picture's measure against the one before it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CombDetector.h"

namespace {

using nvcuvenc::CCombDetector;
using nvcuvenc::CombVerdict;

std::vector<nvcuvenc::FramePtr> ReadPictures(const char* path, int width, int height) {
  std::vector<nvcuvenc::FramePtr> pictures;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return pictures;
  for (;;) {
    nvcuvenc::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) break;
    bool complete = true;
    for (int plane = 0; plane < 3 && complete; ++plane) {
      const int w = plane == 0 ? width : width / 2;
      const int h = plane == 0 ? height : height / 2;
      for (int y = 0; y < h && complete; ++y) {
        complete = std::fread(frame->data[plane] + y * frame->linesize[plane], 1,
                              static_cast<size_t>(w), file) == static_cast<size_t>(w);
      }
    }
    if (!complete) break;
    frame->pts = static_cast<int64_t>(pictures.size());
    pictures.push_back(std::move(frame));
  }
  std::fclose(file);
  return pictures;
}

char Letter(CombVerdict verdict) {
  return verdict == CombVerdict::kProgressive     ? 'p'
         : verdict == CombVerdict::kTopFieldFirst ? 't'
                                                  : 'b';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE WIDTH HEIGHT [REPEATS]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const bool measures = argc > 5 && std::string(argv[5]) == "--measures";
  const auto pictures = ReadPictures(argv[1], width, height);
  if (pictures.size() < 2) {
    std::fprintf(stderr, "fewer than two %dx%d pictures in %s\n", width, height, argv[1]);
    return 2;
  }
  std::string verdicts;
  std::vector<double> perPicture;
  for (int pass = 0; pass < repeats; ++pass) {
    CCombDetector detector;
    verdicts.clear();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& picture : pictures) {
      verdicts += Letter(detector.Judge(*picture, CCombDetector::Keep::kReference));
    }
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    perPicture.push_back(spent.count() / static_cast<double>(pictures.size()));
  }
  std::sort(perPicture.begin(), perPicture.end());
  for (size_t i = 1; measures && i < pictures.size(); ++i) {
    const auto luma = [](const AVFrame& f) {
      return nvcuvenc::LumaView{f.data[0], f.linesize[0], f.width, f.height};
    };
    const nvcuvenc::CombMeasure m =
        nvcuvenc::MeasureCombing(luma(*pictures[i]), luma(*pictures[i - 1]));
    std::printf("%zu %c own %llu previousTop %llu previousBottom %llu changes %llu %llu blocks %d\n",
                i, verdicts[i], static_cast<unsigned long long>(m.own),
                static_cast<unsigned long long>(m.previousTop),
                static_cast<unsigned long long>(m.previousBottom),
                static_cast<unsigned long long>(m.topChange),
                static_cast<unsigned long long>(m.bottomChange), m.movedBlocks);
  }
  const auto combed = std::count_if(verdicts.begin(), verdicts.end(), [](char c) { return c != 'p'; });
  std::printf("%s\n%zu pictures, %td combed (%td top field first)\n", verdicts.c_str(),
              pictures.size(), combed, std::count(verdicts.begin(), verdicts.end(), 't'));
  std::printf("%.3f ms per %dx%d picture (median of %d passes; %.3f to %.3f)\n",
              perPicture[perPicture.size() / 2], width, height, repeats, perPicture.front(),
              perPicture.back());
  return 0;
}
