// Joins segments of one source, each transcoded separately, into one output without
// re-encoding them, with the source's sound carried once beside them.
//
// The segments are given in source order. Each is checked against the first (picture
// size, profile, the same parameter sets, which one global header then serves) and every
// picture against the source's pictures: a segment's pictures must be a run of the
// source's, placed by their times, and the runs must follow one another with neither gap
// nor overlap from the source's first picture to its last. A segment that does not fit is
// refused with a message that names it, before anything is written.
//
// A segment may end with its last picture once more, as the transcoder ends a whole file:
// at the time of the next segment's first picture, or at no picture of the source. The
// join leaves such a repeat out, except at the very end, where it stays. The output's
// pictures get the times of the source's, relative to its first picture, rounded once to
// the output's tick;
// the sound is carried as the transcoder carries it (OutputSettings' audio mode), from the
// source's first picture to the end of the last.
//
// Segments may also be handed over one at a time as they are made (Append), the first one
// even while it is being encoded (AppendStream), so that the output grows during the job.
//
// Not thread-safe; one object per join, used by one thread at a time (handed from one to
// the next with a thread join). Independent joins may run on threads of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "encoder/LocalFileOutput.h"
#include "output/OutputSettings.h"
#include "segments/PictureIndex.h"
#include "segments/SegmentFile.h"
#include "support/FFmpegPtr.h"

struct JoinRequest {
  std::vector<std::string> segments;
  std::string source;          // the file the segments were cut from
  int32_t sourceStream = -1;   // its video stream; -1: the one a player would choose
  // Where each segment begins, in microseconds after the source's start (its container's
  // start time: a plan's range starts), for segments whose own times start at 0. Empty:
  // the segments' times are the source's own.
  std::vector<int64_t> startsUs;
  std::string output;          // the file written; a partial file is left to the caller
  std::string format;          // the muxer: "mp4", "matroska" or "flv"
  OutputSettings settings;     // the sound, and whether the source's tags and chapters are copied
  // Given a positive `clockFrame` (a nominal picture's duration): the output's video stream
  // asks for `clockTimeBase`, and the pictures get the times the transcoder's output clock
  // gives the whole source in one stream (COutputClock over the source's picture times),
  // the end's repeat included, instead of the source's own times.
  AVRational clockFrame{0, 1};
  // Given (one per segment): segment k holds the source's pictures from position
  // firstPictures[k] (0 for the first picture) up to the next segment's, in order, the last
  // one with a repeat of its last picture at its end, and is placed by that count, not by
  // its times. For segments a transcoder cut itself, whose pictures it knows.
  std::vector<int64_t> firstPictures;
  // With firstPictures: the segments hold a prefix of the source (a stopped job's): the
  // last one may hold only the first of its pictures, and none need follow it.
  bool prefix = false;
  AVRational clockTimeBase{1, 1000};
  // The source's index, when the caller has read it already (for its plan); null: the join
  // reads it.
  std::shared_ptr<const CPictureIndex> index;
};

// How the transcoder of a segment read while it is written ended (asked once its stream
// has ended, when the transcoder's job is over).
enum class StreamEnd {
  kFinished,  // completed its range
  kStopped,   // stopped: its stream holds a prefix of its range
  kFailed,    // its stream may be cut off anywhere
};

struct JoinResult {
  int32_t status = 0;  // 0 done; 2 a source or segment refused; 3 no output; 6 writing failed
  std::string message;
  int64_t pictures = 0;  // written
};

class CSegmentJoin {
 public:
  explicit CSegmentJoin(JoinRequest request);
  ~CSegmentJoin();
  CSegmentJoin(const CSegmentJoin&) = delete;
  CSegmentJoin& operator=(const CSegmentJoin&) = delete;

  JoinResult Run();

  // The same join one segment at a time, for segments a transcoder cut itself and hands
  // over in source order as each is done, so that the output grows while later ones are
  // still being made: the request gives the source's index and `clockFrame`, and no
  // segments or first pictures. Each segment is checked (against the first, and its
  // pictures against its range) before any of its pictures is written; a refused one
  // (status 2) leaves the output as the segments before it made it, and the join may go
  // on with Close. The output is opened with the first segment. Segment `path` holds the
  // source's pictures from `firstPicture` up to `endPicture`, where the next one starts
  // (the source's count for the last, which may end with its last picture once more);
  // `stopped`: a stopped job's, holding only the first of them, and none follows it.
  // Decode times follow from the order alone (each picture's is the time of the picture
  // shown as many places before as the stream reorders), so no later segment can move
  // them.
  JoinResult Append(const std::string& path, int64_t firstPicture, int64_t endPicture,
                    bool stopped);
  // Append for a segment read while its transcoder still writes it: `path` is a FIFO that
  // gets the segment as a fragmented MP4 (CSegmentStream). Each picture is written into the
  // output as soon as its place in showing order is certain, with the times, decode times
  // and sound Append gives it, so that the output grows while the segment is encoded; the
  // output is opened with its first picture. The memory held is the few pictures the
  // stream reorders: a join that writes slowly holds its writer back through the pipe.
  // Its parameter sets are the reference for later segments when it is the first. `ended`
  // is asked once the stream ended: a stopped or failed transcoder's stream may hold fewer
  // pictures than its range (a failed one's only those whose place is certain). Refused
  // (status 2) or failed (6) part-way, the output holds what was written; `failing` is
  // called then, before the rest of the stream is read and dropped, so that the caller may
  // end its writer.
  // `descriptor`, when not -1, is the pipe's read end, open already, which is read instead
  // of opening `path` (the caller closes it).
  JoinResult AppendStream(const std::string& path, int descriptor, int64_t firstPicture,
                          int64_t endPicture, const std::function<StreamEnd()>& ended,
                          const std::function<void()>& failing);
  // Completes the output of the segments appended; nothing is written when none was.
  JoinResult Close();

 private:
  struct Placed;

  bool ReadSource(JoinResult* result);
  bool ReadSegments(JoinResult* result);
  bool Matches(const CSegmentFile& segment, std::string* why) const;
  bool Place(size_t k, JoinResult* result);
  bool PlaceByCount(size_t k, JoinResult* result);
  // Segment k shows the source's pictures from `first` up to `next`; `repeat`: it may end
  // with its last picture once more; `cut`: it may hold only the first of them.
  bool PlaceRun(size_t k, int64_t first, int64_t next, bool repeat, bool cut,
                JoinResult* result);
  // Leaves out segment k's last picture, which the next one holds again or which repeats
  // its own last.
  bool DropLast(size_t k, JoinResult* result);
  bool CheckCoverage(JoinResult* result);
  bool OpenOutput(JoinResult* result);
  // The output, its video stream set up as `first`'s (the first segment's).
  bool OpenOutputLike(const AVStream& first, JoinResult* result);
  // What Append and AppendStream need before their first segment: the index, the clock
  // and the source, read once.
  bool ReadyToAppend(JoinResult* result);
  // The output times of every placed segment's packets (from their source pictures).
  void TimePlaced();
  void MakeDecodeTimes();
  // Segment k's decode times when appended: see Append.
  bool AppendDecodeTimes(size_t k, JoinResult* result);
  bool WriteSegment(size_t k, JoinResult* result);
  // Writes one picture of a segment (times in `from`, its duration too) at output time
  // `pts` and decode time `dts`, standing for source picture `source` (its place in the
  // index; kDropped for the end's repeat), with the sound up to it; false when the muxer
  // refused it.
  bool WritePicture(AVPacket& packet, AVRational from, int64_t pts, int64_t dts, int64_t source);
  // AppendStream's pictures of segment k, each written as soon as the stream gives it.
  bool StreamPictures(size_t k, class CSegmentStream& stream, int64_t endPicture,
                      const std::function<StreamEnd()>& ended, JoinResult* result);
  // The decode time of the g-th picture written (see AppendDecodeTimes).
  int64_t DecodeTime(int64_t g) const;
  bool WriteVideo(AVPacket& packet);
  void PumpAudio(double untilSeconds);
  bool Finish(JoinResult* result);
  // The output time of every source picture, and one more for a repeat of the last.
  std::vector<int64_t> OutputTimes() const;
  // Seconds after the source's first picture of `time` (in `base`) of run `run` of the
  // index, with the runs laid one after another (ClockRun::shift).
  double LaidSeconds(int64_t time, size_t run, AVRational base) const;
  // Source time in seconds after the source's first picture of source picture `j`.
  double SourceSeconds(int64_t j) const;
  std::string Refuse(size_t k, const std::string& why) const;

  JoinRequest request;
  InputContextPtr source;       // read for the index, then for the sound
  std::shared_ptr<const CPictureIndex> index;
  std::vector<CSegmentFile> segments;
  std::vector<Placed> placed;
  CLocalFileOutput file;    // what the output context writes to
  OutputContextPtr output;
  std::unique_ptr<class CAudioCarrier> audio;
  PacketPtr packet;       // of a segment
  PacketPtr soundPacket;  // of the source
  AVRational outBase{1, 1};
  int64_t videoEnd = 0;         // in outBase
  // The source picture (its index) that ends at videoEnd, and the run of the one the
  // carrier was last told of.
  int64_t latestPicture = INT64_MIN;
  size_t advancedRun = 0;
  // Seconds after the first picture, the runs between steps back of the clock laid one
  // after another (LaidSeconds).
  double audioReadTo = -1e300;
  struct StreamReading {
    double latest = -1e300;  // the latest time read, seconds
    size_t run = 0;          // of the index's runs
  };
  std::map<int, StreamReading> streamsRead;  // per stream of the source, as it is read
  std::vector<int64_t> times;   // OutputTimes(), when clocked
  int64_t kept = 0;             // packets placed for writing so far, when appending
  int32_t reorder = 0;          // pictures the output's decoder holds back, when appending
  bool sourceDone = false;
};
