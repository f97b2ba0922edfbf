// Callbacks for the encoder library that count what it delivers into one reused buffer:
// the benchmarks only measure, they keep no encoded bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/NvEncApi.h"

struct CountingSink {
  std::vector<unsigned char> buffer;
  long long bytes = 0;
  int frames = 0;

  static EncoderCallbacks Callbacks() {
    EncoderCallbacks c{};
    c.OnAcquireBitstream = [](int32_t* capacity, void* user) {
      auto* sink = static_cast<CountingSink*>(user);
      *capacity = static_cast<int32_t>(sink->buffer.size());
      return sink->buffer.data();
    };
    c.OnReleaseBitstream = [](int32_t count, unsigned char*, void* user) {
      static_cast<CountingSink*>(user)->bytes += count;
    };
    c.OnBeginFrame = [](const FrameInfo*, void*) {};
    c.OnEndFrame = [](const FrameInfo*, void* user) { ++static_cast<CountingSink*>(user)->frames; };
    return c;
  }
};
