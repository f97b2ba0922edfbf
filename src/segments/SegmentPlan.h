// Cuts a stream into ranges that start at key pictures, for transcoding in parallel (on
// several machines or threads) and joining the results without re-encoding.
//
// Each range is [start, end) in the stream's time base: the first starts at the first
// picture, every later one at a key picture, and the last ends at the end of the last
// picture, so that the ranges cover every picture once. A range that starts at a key
// picture can be transcoded after a seek straight to it, without decoding anything before.
// Where the key pictures are too few for the ranges asked, there are fewer ranges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/PictureRange.h"
#include "segments/PictureIndex.h"

struct AVFormatContext;

struct SegmentRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t pictures = 0;  // of the stream, in [start, end)
};

// `count` ranges of about equal length (count >= 1).
std::vector<SegmentRange> PlanByCount(const std::vector<IndexedPicture>& pictures, int64_t end,
                                      int64_t count);
// Ranges of about `length` ticks each (length >= 1); the last may be shorter. With a
// `period` above 1 a range starts only at a picture whose position in the stream (0 for
// the first) is a multiple of it: where an encoder with that fixed IDR period puts its
// IDR pictures, so that segments encoded apart keep one stream's GOP structure.
std::vector<SegmentRange> PlanByLength(const std::vector<IndexedPicture>& pictures,
                                       int64_t end, int64_t length, int64_t period = 1);
// Ranges of about `lengths` ticks in turn (the last one takes the rest): each boundary is
// the key picture nearest to where the lengths before it end, so that roundings do not add
// up; with a `period` above 1 only at positions that are multiples of it, as PlanByLength.
// None is shorter than `shortest` ticks (a boundary that would make one so is left out),
// so there may be fewer ranges than lengths.
std::vector<SegmentRange> PlanByLengths(const std::vector<IndexedPicture>& pictures,
                                        int64_t end, const std::vector<int64_t>& lengths,
                                        int64_t shortest, int64_t period = 1);

// The ranges of a stream whose index may hold several runs (a clock that steps back): the
// boundaries PlanByLengths puts at `lengths` over the runs laid one after another
// (ClockRun::shift), each run cut at those within it as PlanByLengths cuts a stream
// (`period` counted from the run's first picture: a cut at a step starts a GOP there) and
// at its own start, so that no range crosses a step. One run: PlanByLengths over the whole
// stream.
std::vector<SegmentRange> PlanByRuns(const CPictureIndex& index,
                                     const std::vector<int64_t>& lengths, int64_t shortest,
                                     int64_t period = 1);

// Whether ranges of a source whose clock steps back can be read apart: its format reads
// from a byte on (SourceRange::fromByte), every packet of the stream knows its byte, and
// every run after a step starts separately (ClockRun::separate), so that a decoder reading
// from the run's first packet meets no picture before it. False, with `why` set, if not.
bool RunsReadApart(const AVFormatContext& input, const CPictureIndex& index, std::string* why);

// `times` of the range of pictures from `first` (a key picture) of `index`, read from a
// byte on: from that picture's packet (the first byte for the first picture), or, for a
// lead-in, from the latest key picture at least kLeadInPictures before it (none before the
// first run's first key picture).
SourceRange ReadFromBytes(const CPictureIndex& index, int64_t first, SourceRange times);
