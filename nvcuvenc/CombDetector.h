// Decides whether a picture shows combing: two fields of different moments woven into one
// frame. Fine static detail (small text, one-pixel lines, grain) makes lines alternate as
// well, so the picture is judged against the one before it: combing comes from motion
// between the two fields of one picture, and shows in how the picture's fields fit the
// previous picture's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FFmpegPtr.h"

namespace nvcuvenc {

// 8-bit luma of one picture; `data` is read only.
struct LumaView {
  const uint8_t* data = nullptr;
  ptrdiff_t pitch = 0;
  int width = 0;
  int height = 0;
};

// How far a pixel stands out from the lines above and below it: by how much it lies
// beyond both (brighter than the brighter, or darker than the darker), else 0. Summed over
// three weaves of the picture's rows with the previous picture's:
//  - own: the picture itself (its top field, the even rows, with its bottom field);
//  - previousTop: the previous picture's top field with this one's bottom field;
//  - previousBottom: this picture's top field with the previous picture's bottom field;
// and the change of each field since the previous picture (sum of |difference|). All are
// summed over the kCombBlock x kCombBlock blocks that moved: those whose luma changed by
// kMovedChange or more in sum (one level per pixel of a whole block), so that static
// detail, however fine, never counts. The first and last rows are not read (they lack a
// line on one side); blocks are counted from row 0, so the first band holds 31 rows.
struct CombMeasure {
  uint64_t own = 0;
  uint64_t previousTop = 0;
  uint64_t previousBottom = 0;
  uint64_t topChange = 0;
  uint64_t bottomChange = 0;
  int movedBlocks = 0;
};

inline constexpr int kCombBlock = 32;
inline constexpr uint64_t kMovedChange = kCombBlock * kCombBlock;

// The loops that add the sums up: all give the same measure, the wider the faster.
enum class CombLoops {
  kWidest,  // AVX2 where the processor has it, else SSE2 (else plain)
  kPlain,   // one pixel at a time
  kSse2,    // 16 pixels at a time
  kAvx2,    // 32 pixels at a time
};
// True when `loops` run on this processor (kWidest and kPlain always do).
bool CombLoopsAvailable(CombLoops loops);

// `picture` and `previous` have the same size, at least 3 rows.
CombMeasure MeasureCombing(const LumaView& picture, const LumaView& previous,
                           CombLoops loops = CombLoops::kWidest);

enum class CombVerdict { kProgressive, kTopFieldFirst, kBottomFieldFirst };

// The rule, on a measure (m = the smaller of previousTop and previousBottom, M the larger):
//  - without a moved block there is nothing to judge: the previous verdict stands (a
//    repeated picture is as combed as the one it repeats);
//  - own < kMinCombing: too little alternation to show, progressive;
//  - own < m / 3: the picture's own fields fit together far better than either does with
//    the previous picture's, as in a moving progressive picture or across a cut:
//    progressive;
//  - one field repeated (its change at most 1/kRepeatedField of the other's; telecine):
//    combed when own >= 1.5 m, since the weave of the repeated field with the previous
//    picture's other field is then a clean picture and this one is not; the repeated
//    field is the earlier one;
//  - else combed when M >= 1.25 max(m, own): in an interlaced picture the weave that
//    spans a field and a half (the previous picture's first field with this one's second)
//    combs clearly more than the two that span half a field, which names the field
//    order; in a progressive picture both weaves with the previous picture span one
//    picture and comb alike, unless its content moves up or down (the weaves then differ
//    as its rows do; the own weave test above mostly catches that).
inline constexpr uint64_t kMinCombing = 1024;
inline constexpr uint64_t kRepeatedField = 4;
CombVerdict JudgeCombing(const CombMeasure& measure, CombVerdict previous);

// The verdicts of a stream of pictures, each judged against the one before it.
class CCombDetector {
 public:
  // How the detector keeps the picture it compares the next one with.
  enum class Keep {
    kReference,  // a new reference to the frame: its buffers own its bytes
    kCopy,       // a copy of the luma: the bytes are only lent for the call
  };

  // Judges plane 0 (8-bit luma) of `picture` against the picture judged before, then
  // keeps it for the next call. The first picture, and one whose size differs from the
  // previous one's, has nothing to be judged against and is progressive.
  CombVerdict Judge(const AVFrame& picture, Keep keep);

  // Forgets the previous picture.
  void Reset();

 private:
  bool Remember(const AVFrame& picture, Keep keep);
  // Drops the reference to the previous picture.
  void Forget();

  FramePtr previousFrame_;             // with Keep::kReference
  std::vector<uint8_t> previousLuma_;  // with Keep::kCopy
  LumaView previous_;
  CombVerdict verdict_ = CombVerdict::kProgressive;
};

}  // namespace nvcuvenc
