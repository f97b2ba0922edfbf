// The presentation times of every picture of one video stream and which of them are key
// pictures, read by demuxing the file without decoding it: what planning ranges at key
// pictures and checking segments against their source need to know.
//
// Times are in the stream's time base, sorted; a picture whose packet gives no time at all
// is counted but cannot be placed, which Open reports as a failure (such a stream cannot be
// cut exactly). Not thread-safe; one object per reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;

struct IndexedPicture {
  int64_t pts = 0;
  bool key = false;
  int64_t pos = -1;  // the byte of the input its packet starts at; -1 unknown
};

// A stretch of the stream in which its clock does not step back.
struct ClockRun {
  size_t first = 0;  // its first picture, in Pictures()
  int64_t end = 0;   // the end of its last picture, ticks
  // Its first packet in reading order is a key picture, shown before every other picture
  // of the run and before the last one of the run before it: the run decodes without
  // anything before it, and a decoder meets the step where the times it hands out fall.
  bool separate = false;
  // Added to the times of the run to lay the runs one after another, each starting where
  // the one before ends (0 for the first).
  int64_t shift = 0;
};

class CPictureIndex {
 public:
  // Reads every packet of the video stream `streamIndex` of the open `input` (-1: the
  // stream a player would choose) from where the input stands. False, with `why` set,
  // when there is no such video stream, no picture, or a picture without a time.
  bool Read(AVFormatContext& input, int32_t streamIndex, std::string* why);

  int32_t StreamIndex() const { return streamIndex_; }
  AVRational TimeBase() const { return timeBase_; }
  // Run by run in reading order, each run sorted by time with duplicates of one time kept
  // once: the order a decoder shows them in (one run, sorted, where the clock never steps
  // back).
  const std::vector<IndexedPicture>& Pictures() const { return pictures_; }
  // The runs, in order; one unless the clock steps back.
  const std::vector<ClockRun>& Runs() const { return runs_; }
  // The run that picture `picture` (a position in Pictures()) lies in.
  size_t RunOf(int64_t picture) const;
  int64_t First() const { return pictures_.front().pts; }
  // The source's start, where the time players show is 0, in microseconds of the stream's
  // clock: the container's start time (FFmpeg's start_time, which counts in them), or the
  // first picture's time when the container gives none.
  int64_t OriginUs() const { return originUs_; }
  // Microseconds after the source's start of a time in ticks, rounded down: a start or
  // an end given in them keeps exactly the same pictures as the ticks, since pictures are
  // more than a microsecond apart.
  int64_t MicrosecondsAt(int64_t pts) const;
  // The tick nearest to a time given in microseconds after the source's start.
  int64_t TicksAt(int64_t microseconds) const;
  // The end of the last picture: its time plus its packet's duration, or plus the step
  // before it when the packet gives none.
  int64_t End() const { return end_; }
  // The index of the picture at `pts` give or take `tolerance` ticks, or -1 (the first run's
  // where several hold one).
  int64_t Find(int64_t pts, int64_t tolerance) const;
  // True when the stream's clock steps back somewhere in reading order (a broadcast
  // recording whose clock restarts, files joined byte by byte): a decode time below the
  // one before, or, where packets carry no decode time, a picture more than a second
  // before the latest (B pictures come a few pictures late, never that much). Its times
  // then do not name one picture each, so ranges of times alone cannot cut the stream:
  // ranges within its runs, read from a byte on, can (SourceRange::fromByte).
  bool StepsBack() const { return stepsBack_; }
  // Where it stepped back first (each step also starts a run): the time before the step
  // and the time after it, ticks.
  int64_t StepFrom() const { return stepFrom_; }
  int64_t StepTo() const { return stepTo_; }

 private:
  void NoteStepBack(int64_t from, int64_t to);
  // Sorts each run read (`starts`: its first picture in reading order) and notes what
  // Runs() gives.
  void SortRuns(const std::vector<size_t>& starts);
  // Each run's end, shift and whether it is separate (`keyStarts`: the time of each run's
  // first packet in reading order where it is a key picture, else AV_NOPTS_VALUE).
  void MeasureRuns(const std::vector<int64_t>& keyStarts);

  int32_t streamIndex_ = -1;
  AVRational timeBase_{1, 1};
  std::vector<IndexedPicture> pictures_;
  std::vector<ClockRun> runs_;
  int64_t end_ = 0;
  int64_t originUs_ = 0;
  bool stepsBack_ = false;
  int64_t stepFrom_ = 0;
  int64_t stepTo_ = 0;
};
