// The comb detector on the pictures of a raw planar 4:2:0 file: the verdict on each
// picture, and the time per picture of the detector alone (each picture judged against the
// one before it, as in the library, from memory: the file is read first).
//
//   comb_detector_bench FILE WIDTH HEIGHT [REPEATS] [--measures]
//
// Prints one letter per picture (p progressive, t/b combed, top or bottom field first),
// the counts, and the median over REPEATS (default 5) passes of the time per picture, wall
// and the thread's CPU time (which a loaded machine stretches less); with --measures also
// each picture's measure against the one before it. Then the CPU time per picture of the
// measure alone with each of the loops this processor runs (plain, SSE2, AVX2), and
// whether they all give the same measures.
#include <algorithm>
#include <chrono>
#include <ctime>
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

double ThreadMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

nvcuvenc::LumaView Luma(const AVFrame& f) {
  return nvcuvenc::LumaView{f.data[0], f.linesize[0], f.width, f.height};
}

bool operator==(const nvcuvenc::CombMeasure& a, const nvcuvenc::CombMeasure& b) {
  return a.own == b.own && a.previousTop == b.previousTop &&
         a.previousBottom == b.previousBottom && a.topChange == b.topChange &&
         a.bottomChange == b.bottomChange && a.movedBlocks == b.movedBlocks;
}

// True when `loops` give the plain loop's measure on every picture.
bool SameAsPlain(const std::vector<nvcuvenc::FramePtr>& pictures, nvcuvenc::CombLoops loops) {
  for (size_t i = 1; i < pictures.size(); ++i) {
    const nvcuvenc::LumaView now = Luma(*pictures[i]);
    const nvcuvenc::LumaView before = Luma(*pictures[i - 1]);
    if (!(nvcuvenc::MeasureCombing(now, before, loops) ==
          nvcuvenc::MeasureCombing(now, before, nvcuvenc::CombLoops::kPlain))) {
      return false;
    }
  }
  return true;
}

// CPU milliseconds per picture of the measure alone with `loops`: the fastest of `repeats`
// passes, the one other work on the machine disturbed least.
double TimeLoops(const std::vector<nvcuvenc::FramePtr>& pictures, nvcuvenc::CombLoops loops,
                 int repeats) {
  std::vector<double> perPicture;
  for (int pass = 0; pass < repeats; ++pass) {
    const double start = ThreadMilliseconds();
    for (size_t i = 1; i < pictures.size(); ++i)
      nvcuvenc::MeasureCombing(Luma(*pictures[i]), Luma(*pictures[i - 1]), loops);
    perPicture.push_back((ThreadMilliseconds() - start) / static_cast<double>(pictures.size() - 1));
  }
  return *std::min_element(perPicture.begin(), perPicture.end());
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
  std::vector<double> cpuPerPicture;
  for (int pass = 0; pass < repeats; ++pass) {
    CCombDetector detector;
    verdicts.clear();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadMilliseconds();
    for (const auto& picture : pictures) {
      verdicts += Letter(detector.Judge(*picture, CCombDetector::Keep::kReference));
    }
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
    perPicture.push_back(spent.count() / static_cast<double>(pictures.size()));
    cpuPerPicture.push_back((ThreadMilliseconds() - cpuStart) /
                            static_cast<double>(pictures.size()));
  }
  std::sort(perPicture.begin(), perPicture.end());
  std::sort(cpuPerPicture.begin(), cpuPerPicture.end());
  for (size_t i = 1; measures && i < pictures.size(); ++i) {
    const nvcuvenc::CombMeasure m =
        nvcuvenc::MeasureCombing(Luma(*pictures[i]), Luma(*pictures[i - 1]));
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
  std::printf("%.3f ms CPU per picture (median; fastest pass %.3f)\n",
              cpuPerPicture[cpuPerPicture.size() / 2], cpuPerPicture.front());
  bool same = true;
  const struct {
    const char* name;
    nvcuvenc::CombLoops loops;
  } variants[] = {{"plain", nvcuvenc::CombLoops::kPlain},
                  {"sse2", nvcuvenc::CombLoops::kSse2},
                  {"avx2", nvcuvenc::CombLoops::kAvx2}};
  for (const auto& v : variants) {
    if (!nvcuvenc::CombLoopsAvailable(v.loops)) continue;
    same = SameAsPlain(pictures, v.loops) && same;
    std::printf("measure alone, %s loops: %.3f ms CPU per picture (fastest pass)\n", v.name,
                TimeLoops(pictures, v.loops, repeats));
  }
  std::printf("every loop gives the plain loop's measures: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
