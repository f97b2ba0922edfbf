#include "support/FFmpegApi.h"

#include <cstring>
#include <memory>

namespace {

void CopyBounded(char (&target)[260], const char* text) {
  std::strncpy(target, text, sizeof target - 1);
  target[sizeof target - 1] = '\0';
}

}  // namespace

DynamicFunctionBase::DynamicFunctionBase(const char* library, const char* name)
    : module_(library) {
  address_ = module_.Symbol(name);
  if (address_) return;
  auto failure = std::make_unique<AVException>();
  CopyBounded(failure->functionName, name);
  // Asked while the module is still held; module_ gives its reference back as the
  // exception leaves this constructor.
  CopyBounded(failure->modulePath, module_.Path().c_str());
  throw failure.release();
}

const AVFormatApi& GetAVFormatApi() { return ProcessWideTable<AVFormatApi>(); }
const AVCodecApi& GetAVCodecApi() { return ProcessWideTable<AVCodecApi>(); }
const AVUtilApi& GetAVUtilApi() { return ProcessWideTable<AVUtilApi>(); }
const SwScaleApi& GetSwScaleApi() { return ProcessWideTable<SwScaleApi>(); }
const AVFilterApi& GetAVFilterApi() { return ProcessWideTable<AVFilterApi>(); }

void EnsureFFmpegRegistered() {
  // A static whose initialisation throws is initialised again by the next call.
  static const bool registered = (GetAVFormatApi(), true);
  (void)registered;
}
