// The one input of a fuzz target, which each target defines in its own entry file; the
// libFuzzer main and the regression runner call it.
#pragma once

#include <cstddef>
#include <cstdint>

void FuzzOneInput(const uint8_t* data, size_t size);
