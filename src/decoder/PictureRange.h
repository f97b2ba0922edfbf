// Which pictures of a source a job keeps: those whose source time lies in [start, end).
//
// Times are microseconds counted from the source's start (the input's start time as FFmpeg
// gives it, 0 when it has none), the timeline a player shows. A picture's source time is
// its timestamp in microseconds, rounded to the nearest (halves away from zero), minus the
// source's start, so that a time given to the microsecond names one picture exactly.
//
// A job cut into segments at key pictures (each one a job of its own, [k0, k1), [k1, k2)...)
// keeps every picture exactly once: a picture at time t belongs to the segment whose start
// is at or before t and whose end is after it. Each segment's output times start at 0 at
// its first picture, which lies at that picture's source time on the source's timeline.
//
// Plain values; no FFmpeg calls. Copyable and usable from any thread.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

// Pictures before a range's start that lead the encoder's stream in when it deinterlaces:
// the one its comb detector judges the first against, and the one before that, which gives
// that picture its own verdict (kept by a first picture in which nothing moved).
inline constexpr int32_t kLeadInPictures = 2;

// A range as the host gives it. Both ends in microseconds from the source's start.
struct SourceRange {
  static constexpr int64_t kOpenEnd = -1;  // up to the end of the source

  int64_t startUs = 0;
  int64_t endUs = kOpenEnd;
  // For a source whose clock steps back, where a time may name a picture on either side of
  // a step: the range's pictures are read from byte `fromByte` of the input on (where a
  // key picture's packet starts, or 0), and they are those of the `run`-th stretch from
  // there in which the times the decoder hands out never fall (0: the stretch reading
  // starts in), at the times given. Pictures of earlier stretches lie before the range, of
  // later ones after. -1: times alone name the pictures.
  int64_t fromByte = -1;
  int32_t run = 0;
  // Where reading starts instead when pictures before the range lead it in (the key
  // picture before the one at fromByte, -1: none), and its stretch counted from there.
  int64_t leadInFromByte = -1;
  int32_t leadInRun = 0;

  // The whole source: nothing is cut and nothing is looked for.
  bool IsWhole() const { return startUs <= 0 && endUs == kOpenEnd && !ByBytes(); }
  bool ByBytes() const { return fromByte >= 0; }
  // No picture can be in it.
  bool IsEmpty() const { return endUs != kOpenEnd && endUs <= startUs; }
};

class CPictureRange {
 public:
  // Where a picture lies with respect to the range.
  enum class Place { kBefore, kInside, kAfter };

  // The whole source.
  CPictureRange() = default;
  // `range` of a source starting at `sourceStartUs` (FFmpeg's AV_NOPTS_VALUE: 0), for
  // timestamps of a stream in `timeBase` (one that is not positive keeps everything).
  CPictureRange(const SourceRange& range, int64_t sourceStartUs, AVRational timeBase);

  const SourceRange& Range() const { return range; }
  // The source time of a timestamp of the stream, in microseconds.
  int64_t SourceTimeUs(int64_t timestamp) const;
  Place Locate(int64_t timestamp) const;
  // The place of a picture `stretches` stretches after the range's own (negative: before
  // it), for a range read from a byte on; as Locate(timestamp) otherwise.
  Place Locate(int64_t timestamp, int32_t stretches) const;
  // True when pictures before the start are to be skipped (the start is past 0, or the
  // range is read from a byte on).
  bool CutsStart() const { return usable && (range.startUs > 0 || range.ByBytes()); }
  // The start as FFmpeg's seeking takes it: microseconds on the input's own timeline.
  int64_t SeekTargetUs() const { return sourceStartUs + range.startUs; }
  // The stream timestamp nearest to a source time (microseconds), for progress and limits.
  int64_t ToTimestamp(int64_t sourceUs) const;

 private:
  SourceRange range;
  int64_t sourceStartUs = 0;
  AVRational timeBase{1, 1};
  bool usable = false;  // a positive time base
};
