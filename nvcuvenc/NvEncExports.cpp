// The library's C interface. Every function refuses an unknown handle and lets no C++
// exception out into a C caller.
#include <utility>

#include "HandleRegistry.h"
#include "PictureLoan.h"
#include "binding/NvEncApi.h"

// Keeps a function exported even when the library is built with hidden visibility by default.
#define NVCUVENC_EXPORT __attribute__((visibility("default")))

namespace {

constexpr int32_t kFailure = -1;

// Runs `call` on the handle's session while the lease lives, so a destroy on another thread waits
// until `call` has returned. A refused handle and a thrown exception both come out as kFailure,
// and the caller cannot tell them apart.
template <typename Call>
int32_t WithSession(NVEncoder encoder, Call call) noexcept {
  try {
    const auto lease = nvcuvenc::CHandleRegistry::Instance().Find(encoder);
    return lease.get() == nullptr ? kFailure : call(*lease.get());
  } catch (...) {
    return kFailure;
  }
}

}  // namespace

extern "C" {

NVCUVENC_EXPORT int32_t NVGetHWEncodeCaps(void) {
  try {
    return nvcuvenc::CEncoderSession::EncoderAvailable() ? 0 : kFailure;
  } catch (...) {
    return kFailure;
  }
}

// On failure *encoder becomes null, a value the registry does not hand out, so later calls with it
// are refused like those with an unknown handle.
NVCUVENC_EXPORT int32_t NVCreateEncoder(NVEncoder* encoder) {
  if (encoder == nullptr) return kFailure;
  try {
    *encoder = nvcuvenc::CHandleRegistry::Instance().Create();
    return 0;
  } catch (...) {
    *encoder = nullptr;
    return kFailure;
  }
}

NVCUVENC_EXPORT int32_t NVSetCodec(NVEncoder encoder, int32_t codec) {
  return WithSession(encoder, [&](auto& s) { return s.SetCodec(codec); });
}

NVCUVENC_EXPORT int32_t NVSetDefaultParam(NVEncoder encoder) {
  return WithSession(encoder, [&](auto& s) { return s.SetDefaultParam(); });
}

NVCUVENC_EXPORT int32_t NVSetParamValue(NVEncoder encoder, int32_t id, void* value) {
  return WithSession(encoder, [&](auto& s) { return s.SetParam(id, value); });
}

NVCUVENC_EXPORT int32_t NVGetParamValue(NVEncoder encoder, int32_t id, void* value) {
  return WithSession(encoder, [&](auto& s) { return s.GetParam(id, value); });
}

NVCUVENC_EXPORT void NVRegisterCB(NVEncoder encoder, EncoderCallbacks callbacks, void* user) {
  // The 0 is there only because WithSession needs a result. It is dropped, so the caller is not
  // told when the handle was refused.
  WithSession(encoder, [&](auto& s) {
    s.RegisterCallbacks(callbacks, user);
    return 0;
  });
}

NVCUVENC_EXPORT int32_t NVCreateHWEncoder(NVEncoder encoder) {
  return WithSession(encoder, [&](auto& s) { return s.CreateHWEncoder(); });
}

NVCUVENC_EXPORT int32_t NVGetSPSPPS(NVEncoder encoder, unsigned char* buffer, int32_t size,
                                    int32_t* used) {
  return WithSession(encoder, [&](auto& s) { return s.GetSPSPPS(buffer, size, used); });
}

NVCUVENC_EXPORT int32_t NVEncodeFrame(NVEncoder encoder, EncodeFrameParams* params,
                                      uint32_t flags, void* pictureReturn) {
  // Without this flag pictureReturn is never read, and null params are passed on to the session;
  // they are refused here only for a lent picture, whose address is read from them.
  const bool lent = (flags & NV_ENCODE_LEND_PICTURE) != 0;
  const auto* back = static_cast<const NVPictureReturn*>(pictureReturn);
  // A lent picture without a way back (or without a record) is not taken at all.
  if (lent && (params == nullptr || back == nullptr || back->OnReturnPicture == nullptr))
    return kFailure;
  // Made here, so that a picture lent to an unknown handle comes back as well.
  nvcuvenc::CPictureLoan loan =
      lent ? nvcuvenc::CPictureLoan(params->picture, *back) : nvcuvenc::CPictureLoan();
  // The lambda captures the loan by reference, so it stays owned by this function until
  // EncodeFrame is reached. When the handle is refused the lambda does not run, and the loan's
  // destructor calls OnReturnPicture before this function returns.
  return WithSession(encoder, [&](auto& s) { return s.EncodeFrame(params, std::move(loan)); });
}

// Goes to the registry directly instead of through WithSession: a lease held by this very call
// would keep the count at 1 or more, and Destroy would wait for it forever.
NVCUVENC_EXPORT int32_t NVDestroyEncoder(NVEncoder encoder) {
  try {
    using Result = nvcuvenc::CHandleRegistry::DestroyResult;
    // An unknown handle and a destroy from the session's own callback give the same kFailure; in
    // the second case the session lives on and can be destroyed later from outside the callback.
    return nvcuvenc::CHandleRegistry::Instance().Destroy(encoder) == Result::kDestroyed ? 0
                                                                                         : kFailure;
  } catch (...) {
    return kFailure;
  }
}

}  // extern "C"
