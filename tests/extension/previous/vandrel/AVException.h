// What CreateVandrel throws, as a pointer, when an FFmpeg library or one of its functions
// cannot be bound. The catcher owns the object and deletes it.
#pragma once

struct __attribute__((visibility("default"))) AVException {
  char functionName[260];  // the export that failed to bind, zero-terminated
  char modulePath[260];    // the library's file as the loader reports it; empty if none
};
