#include "PictureLoan.h"

#include <new>
#include <utility>

#include "BufferHandOver.h"

namespace nvcuvenc {
namespace {

// The buffer's free function: the last reference to the lent bytes is gone.
void GiveBack(void* opaque, uint8_t* data) {
  const auto* back = static_cast<NVPictureReturn*>(opaque);
  // Every thread that read the bytes marked the end of its use (BufferReleased); the
  // caller, which writes them next, comes after all of them.
  BufferTaken(data);
  back->OnReturnPicture(data, back->user);
  delete back;
}

}  // namespace

CPictureLoan::CPictureLoan(const uint8_t* picture, const NVPictureReturn& back)
    : picture_(picture), back_(back) {}

CPictureLoan::CPictureLoan(CPictureLoan&& other) noexcept
    : picture_(std::exchange(other.picture_, nullptr)),
      back_(std::exchange(other.back_, NVPictureReturn{nullptr, nullptr})) {}

CPictureLoan::~CPictureLoan() {
  if (Held()) back_.OnReturnPicture(picture_, back_.user);
}

FramePtr CPictureLoan::Frame(const SurfaceView& view, int64_t frameNumber) {
  if (!Held() || view.planes[0] != picture_ || view.bytes == 0) return nullptr;
  FramePtr frame(av_frame_alloc());
  auto* back = new (std::nothrow) NVPictureReturn(back_);
  if (!frame || back == nullptr) {
    delete back;
    return nullptr;
  }
  // The stages only read a picture they did not make; READONLY makes any that would
  // write take a copy first.
  auto* data = const_cast<uint8_t*>(picture_);
  frame->buf[0] = av_buffer_create(data, view.bytes, GiveBack, back, AV_BUFFER_FLAG_READONLY);
  if (frame->buf[0] == nullptr) {
    delete back;
    return nullptr;
  }
  back_ = NVPictureReturn{nullptr, nullptr};  // the frame's buffer gives it back now
  frame->format = view.format;
  frame->width = view.width;
  frame->height = view.height;
  frame->pts = frameNumber;
  for (int i = 0; i < 3; ++i) {
    frame->data[i] = const_cast<uint8_t*>(view.planes[i]);
    frame->linesize[i] = view.linesizes[i];
  }
  return frame;
}

}  // namespace nvcuvenc
