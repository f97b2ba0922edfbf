// Hooks of the logging library for tests only: making createLogger fail and counting the
// references that callers take and drop. Production code never calls these.
#pragma once

#include <orvane/ILogger.h>

#include <cstdint>

extern "C" {
// From now on createLogger returns `result` without handing out a logger when `result` is
// not 0; 0 restores normal operation. Returns the previous setting.
ORVANE_EXPORT int32_t orvaneTestingSetCreateResult(int32_t result);

// References handed out so far on the shared logger: one per successful createLogger plus
// one per AddRef.
ORVANE_EXPORT int64_t orvaneTestingReferencesTaken();

// References given back so far with Release.
ORVANE_EXPORT int64_t orvaneTestingReferencesDropped();
}
