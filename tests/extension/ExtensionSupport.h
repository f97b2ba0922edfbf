// Helpers of the extension tests: the library loaded the way a host loads it, a transcoder
// with its extension, one job run to its end, and the top-level boxes of an MP4 file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/HostApi.h"
#include "vandrel/VandrelExtension.h"

namespace extension_test {

// build/lib/libvandrel.so through dlopen; stays loaded until the process ends.
HostApi& Library();

// A transcoder from the library with its extension (null when the library has none).
class Transcoder {
 public:
  Transcoder();
  ~Transcoder();
  Transcoder(const Transcoder&) = delete;
  Transcoder& operator=(const Transcoder&) = delete;

  IVideoTranscoder* operator->() const { return transcoder; }
  IVandrelExtension* extension = nullptr;
  IVideoTranscoder* transcoder = nullptr;

  // Starts a job from `input` to `output` at width x height (container 0 MP4, 1 Matroska)
  // and waits for its end; returns its status.
  int32_t Run(const std::string& input, const std::string& output, int32_t container = 0,
              int32_t width = 320, int32_t height = 240);
  // Sets the params and paths and starts the job without waiting.
  void Start(const std::string& input, const std::string& output, int32_t container = 0,
             int32_t width = 320, int32_t height = 240);
  int32_t Wait();
};

// The command line that runs a host program: as it is, or under a sanitizer with the
// build's library folder named to the loader and without the leak check (FFmpeg's own
// dependencies allocate when loaded and are unloaded at exit, which the checker reports
// against them; the hosts' checks are their output).
std::vector<std::string> HostCommand(std::vector<std::string> argv);

// A program running as a child process, its output thrown away; killed with SIGKILL by
// Kill or at destruction.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True while it has not ended (reaps it when it has).
  bool Running();
  // Kills it with SIGKILL and waits for it; true when the signal is what ended it.
  bool Kill();

 private:
  int pid = -1;
};

struct Box {
  std::string type;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The complete top-level boxes of a file, in file order; a box cut short ends the list.
std::vector<Box> TopLevelBoxes(const std::string& path);
// Their types joined by spaces ("ftyp moov mdat").
std::string BoxOrder(const std::string& path);

// The settings text that x264 writes into the stream's first picture ("x264 - core ...
// options: cabac=1 ref=3 ..."), "" when the file has none.
std::string X264Settings(const std::string& path);

}  // namespace extension_test
