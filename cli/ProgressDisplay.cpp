/*
 * Turns a fraction done and an elapsed time into status text, and writes it either over one
 * terminal line or as separate log lines. Update drops calls that come before the interval has
 * passed, measured from lastDraw_; Finish draws on a terminal regardless of it. lineOpen_ records
 * that the cursor stands on an unfinished line, which Message, Finish and the destructor close
 * through EndLine. The output stream must therefore outlive the display.
 */
#include "ProgressDisplay.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace vandrel_cli {
namespace {

constexpr double kTerminalRedraw = 0.1;  // seconds between in-place redraws
constexpr int kStatusRoom = 52;          // columns kept for the text beside the bar

double Clamp01(double fraction) {
  // std::clamp would let NaN through, and converting NaN to an int percentage or bar length is
  // undefined.
  if (!std::isfinite(fraction)) return 0.0;
  return std::clamp(fraction, 0.0, 1.0);
}

}  // namespace

ProgressMode ChooseProgressMode(std::FILE* stream, bool quiet) {
  if (quiet) return ProgressMode::Off;
  return isatty(fileno(stream)) ? ProgressMode::Terminal : ProgressMode::Plain;
}

std::string FormatClock(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  // Rounded before it is split, so 3599.6 s becomes 3600 and prints as 1:00:00, not as 60 minutes.
  const long total = std::lround(seconds);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%02ld:%02ld", total / 60, total % 60);
  }
  return text;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, ProgressMode mode, double plainInterval,
                                 double totalFrames)
    : out_(out), mode_(mode), plainInterval_(plainInterval), totalFrames_(totalFrames) {}

ProgressDisplay::~ProgressDisplay() { EndLine(); }

std::string ProgressDisplay::StatusText(double fraction, double elapsedSeconds) const {
  fraction = Clamp01(fraction);
  // The percent field here is four columns wide, like the %3d%% below, because DrawTerminal cuts
  // the text after four characters to insert the bar.
  if (bytesRead_ && fraction <= 0.0) {
    char text[128];
    std::snprintf(text, sizeof text, " --%%  %.1f MB read  %s elapsed", bytesRead_() / 1e6,
                  FormatClock(elapsedSeconds).c_str());
    return text;
  }
  // Below 1 % the rate of progress says too little to extrapolate from.
  const double eta = fraction >= 0.01 ? elapsedSeconds * (1.0 - fraction) / fraction : -1.0;
  char text[128];
  // The percentage is cut, not rounded, so 0.999 shows 99%. A fraction of 0.25 after 30 s gives an
  // ETA of 90 s, shown as 01:30; the -1 of an unknown ETA shows as --:--.
  int used = std::snprintf(text, sizeof text, "%3d%%  %s elapsed  ETA %s",
                           static_cast<int>(fraction * 100.0), FormatClock(elapsedSeconds).c_str(),
                           FormatClock(eta).c_str());
  if (totalFrames_ > 0 && elapsedSeconds > 0.5 && used > 0 && used < int(sizeof text)) {
    // Average since the start: 0.25 of 2400 frames in 30 s is 20 fps.
    const double fps = fraction * totalFrames_ / elapsedSeconds;
    std::snprintf(text + used, sizeof text - used, "  %.0f fps", fps);
  }
  return text;
}

std::string ProgressDisplay::Bar(double fraction, int width) const {
  const int filled = static_cast<int>(Clamp01(fraction) * width);
  // Appended rather than "[" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal
  // put in front of a string.
  std::string bar(1, '[');
  bar.append(filled, '#').append(width - filled, '.').push_back(']');
  return bar;
}

int ProgressDisplay::Columns() const {
  winsize size{};
  if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void ProgressDisplay::DrawTerminal(double fraction, double elapsedSeconds) {
  const std::string status = StatusText(fraction, elapsedSeconds);
  // A width that does not follow the text keeps the bar from jumping when the rate appears.
  const int barWidth = std::clamp(Columns() - kStatusRoom, 0, 40);
  std::string line = status;
  // 80 columns leave a bar of 28; below 62 columns fewer than 10 remain and the bar is left out.
  if (barWidth >= 10) {
    // Percent first, then the bar, then the times.
    line = status.substr(0, 4) + " " + Bar(fraction, barWidth) + status.substr(4);
  }
  // The carriage return goes back to the line's start, and the escape sequence erases what a
  // longer earlier text left behind.
  std::fprintf(out_, "\r%s\033[K", line.c_str());
  std::fflush(out_);
  lineOpen_ = true;
}

void ProgressDisplay::DrawPlain(double fraction, double elapsedSeconds) {
  std::fprintf(out_, "vandrel: progress %s\n", StatusText(fraction, elapsedSeconds).c_str());
  std::fflush(out_);
}

void ProgressDisplay::Update(double fraction, double elapsedSeconds) {
  if (mode_ == ProgressMode::Off) return;
  const double interval = mode_ == ProgressMode::Terminal ? kTerminalRedraw : plainInterval_;
  // Before the first draw the time counts from zero, so the first line too waits a full interval.
  const double since = lastDraw_ < 0 ? elapsedSeconds : elapsedSeconds - lastDraw_;
  if (since < interval) return;
  lastDraw_ = elapsedSeconds;
  if (mode_ == ProgressMode::Terminal) DrawTerminal(fraction, elapsedSeconds);
  else DrawPlain(fraction, elapsedSeconds);
}

void ProgressDisplay::Message(const std::string& text) {
  if (mode_ == ProgressMode::Off) return;
  // Without this the message would be appended to the progress line; the next draw starts on a
  // fresh line.
  EndLine();
  std::fprintf(out_, "vandrel: %s\n", text.c_str());
  std::fflush(out_);
}

void ProgressDisplay::Finish(double fraction, double elapsedSeconds) {
  // A plain log gets the summary line instead of one more progress line.
  if (mode_ == ProgressMode::Terminal) DrawTerminal(fraction, elapsedSeconds);
  EndLine();
}

void ProgressDisplay::EndLine() {
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  lineOpen_ = false;
}

}  // namespace vandrel_cli
