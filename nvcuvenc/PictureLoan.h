// A picture the caller lends to the library instead of having it copied: its bytes, and
// how they go back. The loan is given back exactly once: when the frame made from it (and
// every reference to that frame's buffer) is gone, or, when no frame was made, when the
// loan itself goes.
#pragma once

#include <cstdint>

#include "FFmpegPtr.h"
#include "SurfaceLayout.h"
#include "binding/NvEncApi.h"

namespace nvcuvenc {

class CPictureLoan {
 public:
  // No loan: Frame makes nothing and nothing goes back.
  CPictureLoan() = default;
  // The caller's `picture`, to go back through `back`.
  CPictureLoan(const uint8_t* picture, const NVPictureReturn& back);
  // Gives the picture back unless a frame has taken it over.
  ~CPictureLoan();
  CPictureLoan(CPictureLoan&& other) noexcept;
  CPictureLoan& operator=(CPictureLoan&&) = delete;
  CPictureLoan(const CPictureLoan&) = delete;
  CPictureLoan& operator=(const CPictureLoan&) = delete;

  bool Held() const { return back_.OnReturnPicture != nullptr; }

  // A frame over the lent bytes as `view` describes them (pts = `frameNumber`), its
  // buffer read-only: the stages read the caller's planes where they are, and the last
  // reference to go gives the picture back. The loan passes to the frame. Null (the loan
  // kept) when no memory is left or nothing is held.
  FramePtr Frame(const SurfaceView& view, int64_t frameNumber);

 private:
  const uint8_t* picture_ = nullptr;
  NVPictureReturn back_{nullptr, nullptr};
};

}  // namespace nvcuvenc
