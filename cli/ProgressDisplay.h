// Shows how far a transcode has come. On a terminal one line is redrawn in place (percent,
// bar, elapsed time, ETA, estimated frame rate); on a pipe or a file a plain line is
// written every interval and flushed, so that logs and scripts see steady progress.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace vandrel_cli {

enum class ProgressMode { Off, Terminal, Plain };

// Off when quiet, Terminal when `stream` is a terminal, else Plain.
ProgressMode ChooseProgressMode(std::FILE* stream, bool quiet);

// "mm:ss", or "h:mm:ss" from one hour; "--:--" for a negative or non-finite time.
std::string FormatClock(double seconds);

class ProgressDisplay {
 public:
  // `out` stays the caller's. `totalFrames` (0 when unknown) turns the fraction into an
  // estimated frame rate. `plainInterval` is the seconds between plain lines.
  ProgressDisplay(std::FILE* out, ProgressMode mode, double plainInterval, double totalFrames);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // For an input of unknown length: `bytesRead` tells how far the input has been read, and
  // the text says so while the library reports no fraction. Called before the first Update.
  void ShowBytesRead(std::function<uint64_t()> bytesRead) { bytesRead_ = std::move(bytesRead); }

  // Draws the state if a redraw is due; cheap to call often.
  void Update(double fraction, double elapsedSeconds);
  // Writes a line of its own without tearing the in-place line.
  void Message(const std::string& text);
  // Draws the final state on a terminal and ends the in-place line.
  void Finish(double fraction, double elapsedSeconds);

  // The texts, without control characters (exposed for tests).
  std::string StatusText(double fraction, double elapsedSeconds) const;
  std::string Bar(double fraction, int width) const;

 private:
  void DrawTerminal(double fraction, double elapsedSeconds);
  void DrawPlain(double fraction, double elapsedSeconds);
  void EndLine();
  int Columns() const;

  std::FILE* out_;
  ProgressMode mode_;
  double plainInterval_;
  double totalFrames_;
  double lastDraw_ = -1.0;  // elapsed seconds of the last draw
  bool lineOpen_ = false;   // an in-place line is on the terminal
  std::function<uint64_t()> bytesRead_;
};

}  // namespace vandrel_cli
