/*
 * Joins encoded segments of one source video into a single output without re-encoding, and carries
 * the source's sound beside them. Run takes all the segments at once: it matches each to a run of
 * the source's pictures, checks that the runs meet end to end, makes the output times and then
 * copies the packets. Append and AppendStream instead take one segment at a time, in order, and
 * Close completes that output. Both ways meet in WritePicture, which stamps a packet, reads the
 * sound up to it and writes it. The picture index, the output's time base and the list of
 * placements are shared by these steps.
 */
#include "output/SegmentJoin.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include <cerrno>

#include "audio/AudioCarrier.h"
#include "encoder/OutputClock.h"
#include "output/OutputSetup.h"
#include "output/SegmentStream.h"
#include "segments/OpenInput.h"
#include "support/FFmpegApi.h"
#include "support/FFmpegError.h"

namespace {

// The sound is read this far ahead of the pictures written, so that the muxer always has
// both to interleave.
constexpr double kAudioLead = 1.0;
// Stands for "no picture" or "no time" in the placement lists and in latestPicture. It is the
// smallest int64_t, so it has to be tested for before any arithmetic or comparison with a real
// index or time.
constexpr int64_t kDropped = INT64_MIN;

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

std::string SizeText(const CSegmentFile& s) {
  return std::to_string(s.Width()) + "x" + std::to_string(s.Height());
}

// A turned source's segments say how to show their pictures upright (MP4's display
// matrix, from the stream's side data); the output says the same.
void CopyDisplayMatrix(const AVStream& from, AVStream* to) {
  const AVFormatApi& avformat = GetAVFormatApi();
  size_t size = 0;
  const uint8_t* matrix =
      avformat.av_stream_get_side_data(&from, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix == nullptr || size == 0) return;
  // The stream owns the new buffer. When it can't be allocated the join goes on, and the output
  // merely lacks the matrix.
  uint8_t* copy = avformat.av_stream_new_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (copy != nullptr) std::memcpy(copy, matrix, size);
}

}  // namespace

// Where one segment's pictures go: the source picture each shown one stands for, and the
// output time of each packet in decode order (none for the dropped repeat).
struct CSegmentJoin::Placed {
  // Both ends are included, so the segment holds lastPicture - firstPicture + 1 source pictures. A
  // last picture one below the first means none yet, which is how AppendStream starts a segment.
  int64_t firstPicture = 0;  // index in the source's pictures
  int64_t lastPicture = 0;
  bool repeat = false;       // the last picture is a repeat, at no picture of the source
  // Holds source picture indexes at first, as set by Place or PlaceRun. TimePlaced (for Run) or
  // AppendDecodeTimes (for Append) later replaces them in place with times in the output's time
  // base. A segment taken by AppendStream leaves it empty.
  std::vector<int64_t> outPts;  // per packet in decode order; kDropped: left out
  std::vector<int64_t> outDts;  // per packet in decode order, for those kept
  // Per packet in decode order, the source picture it stands for (its index), for placing
  // the sound as one stream does; kDropped for the repeat.
  std::vector<int64_t> sourcePictures;
};

CSegmentJoin::CSegmentJoin(JoinRequest r) : request(std::move(r)) {}
CSegmentJoin::~CSegmentJoin() {
  if (output) output->pb = nullptr;  // the file's own context, closed by the file
}

// Looks the path up in request.segments, so a segment's path must be in that list before it can be
// refused; Append and AppendStream push it first for this reason.
std::string CSegmentJoin::Refuse(size_t k, const std::string& why) const {
  return "segment " + request.segments[k] + " " + why;
}

double CSegmentJoin::SourceSeconds(int64_t j) const {
  return static_cast<double>(index->MicrosecondsAt(index->Pictures()[j].pts)) / 1e6;
}

// The order of the steps matters. The source comes first because placing needs its index, and
// coverage is checked before the output is opened, so that segments which don't fit leave no
// output file behind. Times are made last, as the output's time base is known only once its header
// is written.
JoinResult CSegmentJoin::Run() {
  JoinResult result;
  packet.reset(GetAVCodecApi().av_packet_alloc());
  soundPacket.reset(GetAVCodecApi().av_packet_alloc());
  if (!packet || !soundPacket) return JoinResult{6, "out of memory", 0};
  if (request.segments.empty()) return JoinResult{2, "no segments to join", 0};
  if (!request.startsUs.empty() && request.startsUs.size() != request.segments.size()) {
    return JoinResult{2, "the plan has " + std::to_string(request.startsUs.size()) +
                             " ranges but " + std::to_string(request.segments.size()) +
                             " segments are given: give one per range, in order", 0};
  }
  if (!ReadSource(&result) || !ReadSegments(&result)) return result;
  if (!request.firstPictures.empty() && request.firstPictures.size() != request.segments.size()) {
    return JoinResult{2, "one first picture per segment is needed", 0};
  }
  for (size_t k = 0; k < segments.size(); ++k) {
    // Without given first pictures, a segment is placed by matching its timestamps to the
    // source's; with them, by counting its pictures alone.
    const bool placed = request.firstPictures.empty() ? Place(k, &result) : PlaceByCount(k, &result);
    if (!placed) return result;
  }
  if (!CheckCoverage(&result) || !OpenOutput(&result)) return result;
  TimePlaced();
  MakeDecodeTimes();
  for (size_t k = 0; k < segments.size(); ++k) {
    if (!WriteSegment(k, &result)) return result;
  }
  Finish(&result);
  return result;
}

// Sets `index` and `source`. A given index saves reading through the source for one. Otherwise the
// source is opened twice, as the indexing pass uses up the first context.
bool CSegmentJoin::ReadSource(JoinResult* result) {
  std::string why;
  if (request.index) {
    index = request.index;
    source = OpenInput(request.source, &why);
  } else {
    auto own = std::make_shared<CPictureIndex>();
    InputContextPtr indexed = OpenInput(request.source, &why);
    if (indexed && own->Read(*indexed, request.sourceStream, &why)) {
      index = std::move(own);
      source = OpenInput(request.source, &why);  // read again from the start, for the sound
    }
  }
  // Every failure above ends here: a source that doesn't open, and an index that can't be read,
  // both leave `source` null with the reason in `why`.
  if (!source) {
    *result = JoinResult{2, "source " + request.source + ": " + why, 0};
    return false;
  }
  return true;
}

bool CSegmentJoin::ReadSegments(JoinResult* result) {
  for (size_t k = 0; k < request.segments.size(); ++k) {
    // The first segment is the measure for all later ones: its stream sets up the output's header,
    // so the others are compared with it and not with their neighbours.
    segments.emplace_back(request.segments[k]);
    std::string why;
    if (!segments.back().Describe(&why) || (k > 0 && !Matches(segments.back(), &why))) {
      *result = JoinResult{2, Refuse(k, why), 0};
      return false;
    }
  }
  return true;
}

// Everything one global header of the output must serve alike.
bool CSegmentJoin::Matches(const CSegmentFile& s, std::string* why) const {
  const CSegmentFile& first = segments.front();
  const std::string against = " but " + first.Path() + " ";
  if (s.Width() != first.Width() || s.Height() != first.Height()) {
    *why = "is " + SizeText(s) + against + "is " + SizeText(first);
  } else if (s.Profile() != first.Profile() && s.Profile() != FF_PROFILE_UNKNOWN &&
             first.Profile() != FF_PROFILE_UNKNOWN) {
    // A segment read as it was written knows its profile from its parameter sets only.
    *why = "has H.264 profile " + std::to_string(s.Profile()) + against + "has " +
           std::to_string(first.Profile());
  } else if (s.ParameterSets() != first.ParameterSets()) {
    *why = "has other parameter sets (SPS/PPS) than " + first.Path() +
           ": it was encoded with other settings";
  } else {
    return true;
  }
  return false;
}

// Finds the source picture for each shown picture by time, and requires them to be consecutive:
// the i-th must be firstPicture + i. The entry is added to `placed` only if the whole segment
// fits.
bool CSegmentJoin::Place(size_t k, JoinResult* result) {
  const CSegmentFile& s = segments[k];
  const std::vector<size_t>& shown = s.ShowOrder();
  const size_t n = shown.size();
  const AVUtilApi& avutil = GetAVUtilApi();
  const AVRational srcBase = index->TimeBase();
  // For a segment in milliseconds and a source at 1/90000, the tolerance below comes to 90 / 2 + 0
  // + 1 = 46 ticks.
  const AVRational us{1, 1000000};
  // Half a tick of the segment, and the microsecond a plan's start may have been cut by.
  const int64_t tolerance = avutil.av_rescale_q(1, s.TimeBase(), srcBase) / 2 +
                            avutil.av_rescale_q(1, us, srcBase) + 1;
  const int64_t firstPts = s.Packets()[shown[0]].pts;
  // A plan's start counts from the source's start; a segment without one is on the
  // source's own timeline.
  const int64_t shift = request.startsUs.empty()
                            ? 0
                            : index->TicksAt(request.startsUs[k]) -
                                  avutil.av_rescale_q(firstPts, s.TimeBase(), srcBase);
  Placed p;
  p.outPts.assign(n, kDropped);
  for (size_t i = 0; i < n; ++i) {
    // With a planned start, the shift puts the segment's first picture exactly on that start,
    // whatever time the segment itself begins at; the others keep their distance from it.
    const int64_t at = shift + avutil.av_rescale_q(s.Packets()[shown[i]].pts, s.TimeBase(), srcBase);
    const int64_t j = index->Find(at, tolerance);
    const bool follows = j >= 0 && (i == 0 || j == p.firstPicture + static_cast<int64_t>(i));
    // Only a final picture with at least one before it may miss the source. Its outPts stays
    // kDropped until TimePlaced gives it a time. A repeat that happens to land on the source's
    // next picture passes as an ordinary one here, and CheckCoverage deals with it.
    if (!follows && i > 0 && i + 1 == n) {
      p.repeat = true;  // the last picture once more, at no picture of the source
      break;
    }
    if (!follows) {
      const double seconds = static_cast<double>(index->MicrosecondsAt(at)) / 1e6;
      const std::string what = j < 0 ? "is none of the source's pictures"
                                     : "does not follow the one before in the source";
      *result = JoinResult{2, Refuse(k, "does not fit its source: its picture " +
                                            std::to_string(i + 1) + " (at " + Seconds(seconds) +
                                            " of the source) " + what), 0};
      return false;
    }
    if (i == 0) p.firstPicture = j;
    p.lastPicture = j;
    p.outPts[shown[i]] = j;  // made output times in OpenOutput
  }
  placed.push_back(std::move(p));
  return true;
}

// A segment's range runs up to the next segment's first picture, or to the end of the source for
// the last one. With first pictures 0 and 250 in a source of 600, the ranges are 0 to 249 and 250
// to 599. Only the last segment may end in a repeat, and only a prefix join lets it stop early.
bool CSegmentJoin::PlaceByCount(size_t k, JoinResult* result) {
  const int64_t count = static_cast<int64_t>(index->Pictures().size());
  const int64_t next = k + 1 < request.firstPictures.size() ? request.firstPictures[k + 1] : count;
  const bool last = k + 1 == segments.size();
  return PlaceRun(k, request.firstPictures[k], next, last, last && request.prefix, result);
}

// Places a segment by its picture count, for the source pictures from `first` up to but not
// including `next`. For 250 to 500, 250 pictures fit exactly, 251 fit if a repeat is allowed, and
// 180 fit if a cut is allowed, ending at picture 429. A refusal adds nothing to `placed`, which
// Append relies on when it undoes a segment.
bool CSegmentJoin::PlaceRun(size_t k, int64_t first, int64_t next, bool mayRepeat,
                            bool mayCut, JoinResult* result) {
  const std::vector<size_t>& shown = segments[k].ShowOrder();
  const int64_t n = static_cast<int64_t>(shown.size());
  const int64_t held = next - first;
  Placed p;
  p.outPts.assign(shown.size(), kDropped);
  p.repeat = mayRepeat && n == held + 1;
  const bool cut = mayCut && n >= 1 && n < held;
  if (held <= 0 || (n != held && !p.repeat && !cut)) {
    *result = JoinResult{2, Refuse(k, "holds " + std::to_string(n) + " pictures where its range "
                                      "of the source holds " + std::to_string(held)), 0};
    return false;
  }
  const int64_t kept = cut ? n : held;
  p.firstPicture = first;
  p.lastPicture = first + kept - 1;
  // Shown order turns into decode order here: the i-th shown picture is packet shown[i]. A repeat
  // lies past `kept` and so stays kDropped for now.
  for (int64_t i = 0; i < kept; ++i) p.outPts[shown[i]] = first + i;
  placed.push_back(std::move(p));
  return true;
}

// Leaves out the segment's last shown picture, because the next segment begins with it or because
// it is a repeat in the middle of the output.
bool CSegmentJoin::DropLast(size_t k, JoinResult* result) {
  const std::vector<size_t>& shown = segments[k].ShowOrder();
  const size_t n = shown.size();
  // It can go only if no picture decoded after it may refer to it.
  if (shown[n - 1] != n - 1) {
    *result = JoinResult{2, Refuse(k, "decodes pictures after its last one (B pictures at its "
                                      "end), which the next segment holds again: it cannot be "
                                      "cut without re-encoding"), 0};
    return false;
  }
  Placed& p = placed[k];
  // A repeat was not counted in lastPicture, so the range shrinks only when a real source picture
  // goes.
  if (!p.repeat) --p.lastPicture;
  p.repeat = false;
  p.outPts[n - 1] = kDropped;
  return true;
}

// Walks the neighbouring pairs and stops at the first fault, which becomes the message. It also
// changes the placements: a segment's doubled last picture is dropped on the way, so this must run
// before any times are made.
bool CSegmentJoin::CheckCoverage(JoinResult* result) {
  const int64_t count = static_cast<int64_t>(index->Pictures().size());
  std::string why;
  if (placed.front().firstPicture != 0) {
    why = Refuse(0, "starts at " + Seconds(SourceSeconds(placed.front().firstPicture)) +
                        " of the source, after its first picture at " +
                        Seconds(SourceSeconds(0)) + ": a segment before it is missing");
  }
  for (size_t k = 1; k < placed.size() && why.empty(); ++k) {
    Placed& before = placed[k - 1];
    // The last picture once more, at the time of the next segment's first, or at none.
    const bool again = !before.repeat && before.lastPicture > before.firstPicture &&
                       before.lastPicture == placed[k].firstPicture;
    if ((before.repeat || again) && !DropLast(k - 1, result)) return false;
    // Taken after DropLast, which may have moved lastPicture back. If one segment holds 0 to 250
    // and the next starts at 250, picture 250 goes from the first, the end becomes 250 and the two
    // meet.
    const int64_t end = before.lastPicture + 1;
    const int64_t start = placed[k].firstPicture;
    if (start > end) {
      why = "gap in source time between " + request.segments[k - 1] + " (ends at " +
            Seconds(SourceSeconds(end)) + ") and " + request.segments[k] + " (starts at " +
            Seconds(SourceSeconds(start)) + "): " + std::to_string(start - end) +
            " source pictures are in no segment";
    } else if (start < end) {
      why = "segment " + request.segments[k] + " overlaps " + request.segments[k - 1] +
            ": both hold the source from " + Seconds(SourceSeconds(start)) + " on (" +
            std::to_string(end - start) + " pictures)";
    }
  }
  // A prefix join may end before the source does; any other must reach its last picture.
  if (why.empty() && !request.prefix && placed.back().lastPicture + 1 != count) {
    why = Refuse(placed.size() - 1,
                 "ends at " + Seconds(SourceSeconds(placed.back().lastPicture + 1)) +
                     " but the source goes on (" +
                     std::to_string(count - placed.back().lastPicture - 1) +
                     " pictures more): a segment after it is missing");
  }
  if (why.empty()) return true;
  *result = JoinResult{2, why, 0};
  return false;
}

// The first segment is opened here just for its stream's parameters, which are copied into the
// output; WriteSegment opens it again for its packets.
bool CSegmentJoin::OpenOutput(JoinResult* result) {
  std::string why;
  InputContextPtr first = OpenInput(segments.front().Path(), &why);
  if (!first) {
    *result = JoinResult{2, Refuse(0, why), 0};
    return false;
  }
  return OpenOutputLike(*first->streams[segments.front().StreamIndex()], result);
}

// Creates the output with its streams, tags and chapters, writes the header and gets the sound
// ready. The streams must all be there before the header, and outBase and `times` can be made only
// after it.
bool CSegmentJoin::OpenOutputLike(const AVStream& first, JoinResult* result) {
  const AVFormatApi& avformat = GetAVFormatApi();
  const AVUtilApi& avutil = GetAVUtilApi();
  AVFormatContext* made = nullptr;
  avformat.avformat_alloc_output_context2(&made, nullptr, request.format.c_str(),
                                          request.output.c_str());
  // Handed over before any check, so that the context is freed with this object on the failure
  // paths too.
  output.reset(made);
  // Made before the audio's streams, so the video is stream 0, the number WritePicture puts on its
  // packets.
  AVStream* video = made ? avformat.avformat_new_stream(made, nullptr) : nullptr;
  if (!video || GetAVCodecApi().avcodec_parameters_copy(video->codecpar, first.codecpar) < 0) {
    *result = JoinResult{3, "cannot set up a " + request.format + " output", 0};
    return false;
  }
  // The tag belongs to the segment's container and may not be valid in the output's; zero lets the
  // muxer choose its own.
  video->codecpar->codec_tag = 0;
  CopyDisplayMatrix(first, video);
  const bool clocked = request.clockFrame.num > 0 && request.clockFrame.den > 0;
  // This is a request only: the muxer may pick another time base while writing the header, so
  // outBase is read back afterwards and used for all output times.
  video->time_base = clocked ? request.clockTimeBase : index->TimeBase();
  if (request.settings.copyMetadata) avutil.av_dict_copy(&made->metadata, source->metadata, 0);
  if (request.settings.copyChapters) COutputSetup::CopyChapters(*source, SourceRange{}, *made);
  audio = std::make_unique<CAudioCarrier>(source.get(), AudioSettingsOf(request.settings));
  audio->AddStreams(*made);
  int code = file.Open(request.output.c_str(), AVIOInterruptCB{nullptr, nullptr})
                 ? 0
                 : AVERROR(errno);
  made->pb = file.Context();
  if (code >= 0) code = avformat.avformat_write_header(made, nullptr);
  if (code < 0) {
    *result = JoinResult{3, "cannot write " + request.output + ": " +
                                FFmpegErrorText(avutil, code), 0};
    return false;
  }
  outBase = video->time_base;
  // The sound goes through the same interleaving writer as the pictures, which puts the packets of
  // all streams in decode order.
  audio->Start([this](AVPacket& p) {
    return GetAVFormatApi().av_interleaved_write_frame(output.get(), &p) >= 0;
  });
  // The pictures' times count from the source's first picture, so the sound is given the same
  // zero.
  audio->SetOrigin(index->First(), index->TimeBase());
  if (clocked) times = OutputTimes();
  return true;
}

// Turns the source picture indexes in outPts into output times. Without a clock these are the
// source's own, counted from its first picture: at 1/90000 with a first time of 3000, a picture at
// 183000 gets 2000 in an output at 1/1000.
void CSegmentJoin::TimePlaced() {
  const AVUtilApi& avutil = GetAVUtilApi();
  const bool clocked = !times.empty();
  for (size_t k = 0; k < segments.size(); ++k) {
    const CSegmentFile& s = segments[k];
    Placed& p = placed[k];
    const std::vector<size_t>& shown = s.ShowOrder();
    p.sourcePictures.assign(p.outPts.size(), kDropped);
    for (size_t i = 0; i < p.outPts.size(); ++i) {
      int64_t& pts = p.outPts[i];
      if (pts == kDropped) continue;
      // Saved before the next statement, which overwrites the index through the reference.
      p.sourcePictures[i] = pts;
      pts = clocked ? times[pts]
                    : avutil.av_rescale_q(index->Pictures()[pts].pts - index->First(),
                                          index->TimeBase(), outBase);
    }
    const size_t n = shown.size();
    if (p.repeat && clocked) {
      p.outPts[shown[n - 1]] = times.back();
    } else if (p.repeat) {  // only the last segment keeps its repeat, as long as it was
      // Both ways of placing accept a repeat only after another picture, so there are at least two
      // here. A step of 40 in a segment at 1/1000 puts the repeat 3600 ticks later in an output at
      // 1/90000; the minimum of 1 keeps it after the picture before it even if the step rounds to
      // zero.
      const int64_t step = s.Packets()[shown[n - 1]].pts - s.Packets()[shown[n - 2]].pts;
      p.outPts[shown[n - 1]] = p.outPts[shown[n - 2]] +
                               std::max<int64_t>(avutil.av_rescale_q(step, s.TimeBase(), outBase), 1);
    }
  }
}

// Runs the clock over the source's pictures in order, whatever the segments hold, so that a
// picture's time doesn't depend on where the source was split. Entry j is the time of picture j,
// and one more entry at the end serves the repeat. The clock carries state from call to call, so
// no picture may be skipped.
std::vector<int64_t> CSegmentJoin::OutputTimes() const {
  COutputClock clock;
  clock.Reset(index->TimeBase(), request.clockFrame, outBase);
  std::vector<int64_t> made;
  made.reserve(index->Pictures().size() + 1);
  for (const IndexedPicture& picture : index->Pictures()) made.push_back(clock.Next(picture.pts));
  made.push_back(clock.Next(index->Pictures().back().pts));  // the end's repeat
  return made;
}

// The decode times of the whole output, made anew (a segment's own may be missing, as
// Matroska keeps none for reordered pictures): the n-th smallest presentation time, less
// the largest lead any picture has over its own, so that they increase and no picture is
// decoded after it is shown.
void CSegmentJoin::MakeDecodeTimes() {
  // For presentation times 0, 3, 1, 2 in decode order, the sorted list is 0, 1, 2, 3. The largest
  // lead is 1 (2 - 1 and 3 - 2 in the last two places), so the decode times are -1, 0, 1, 2.
  // Without reordering the lead is 0 and both times are equal.
  std::vector<int64_t> order;
  for (const Placed& p : placed) {
    for (const int64_t pts : p.outPts) {
      if (pts != kDropped) order.push_back(pts);
    }
  }
  std::vector<int64_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  int64_t lead = 0;
  for (size_t i = 0; i < order.size(); ++i) lead = std::max(lead, sorted[i] - order[i]);
  size_t next = 0;
  for (Placed& p : placed) {
    p.outDts.assign(p.outPts.size(), kDropped);
    for (size_t i = 0; i < p.outPts.size(); ++i) {
      if (p.outPts[i] != kDropped) p.outDts[i] = sorted[next++] - lead;
    }
  }
}

// Reads the segment's file a second time and pairs its i-th video packet with the i-th entry of
// the placement. This works only if the file still has the packets it had when it was described,
// so their count is compared at the end.
bool CSegmentJoin::WriteSegment(size_t k, JoinResult* result) {
  const CSegmentFile& s = segments[k];
  const Placed& p = placed[k];
  std::string why;
  InputContextPtr in = OpenInput(s.Path(), &why);
  size_t i = 0;
  while (in && GetAVFormatApi().av_read_frame(in.get(), packet.get()) >= 0) {
    const bool ours = packet->stream_index == s.StreamIndex();
    // The bound matters if the file has grown: packets past the known ones are left out here, and
    // the count below then reports the change.
    const int64_t pts = ours && i < p.outPts.size() ? p.outPts[i] : kDropped;
    const int64_t dts = pts != kDropped ? p.outDts[i] : kDropped;
    // Dropped packets count too, as they have entries in the placement. From here on this packet's
    // entry is i - 1.
    i += ours ? 1 : 0;
    if (pts == kDropped) {
      GetAVCodecApi().av_packet_unref(packet.get());
      continue;
    }
    const int64_t source = i - 1 < p.sourcePictures.size() ? p.sourcePictures[i - 1] : kDropped;
    if (!WritePicture(*packet, s.TimeBase(), pts, dts, source)) {
      *result = JoinResult{6, "cannot write " + request.output, 0};
      return false;
    }
    ++result->pictures;
  }
  if (!in || i != p.outPts.size()) {
    *result = JoinResult{2, Refuse(k, in ? "changed while it was joined" : why), 0};
    return false;
  }
  return true;
}

// Expects pts and dts in the output's time base already; only the duration is still in `from`.
// `source` is the index of the picture in the source, or kDropped for a repeat.
bool CSegmentJoin::WritePicture(AVPacket& packet, AVRational from, int64_t pts, int64_t dts,
                                int64_t source) {
  packet.pts = pts;
  packet.dts = dts;
  // At least one tick, so that a packet without a duration still moves videoEnd on.
  packet.duration =
      std::max<int64_t>(GetAVUtilApi().av_rescale_q(packet.duration, from, outBase), 1);
  packet.stream_index = 0;
  packet.pos = -1;
  // Compared with videoEnd before it is updated. Pictures arrive in decode order, so with times 0,
  // 3, 1, 2 and durations of 1 the latest stays at picture 3 while 1 and 2 follow.
  if (pts + packet.duration > videoEnd && source != kDropped) latestPicture = source;
  videoEnd = std::max(videoEnd, pts + packet.duration);
  // The source's sound is read as far as its pictures are: by source time, which runs
  // ahead of the output's after the clock jumped forward, with the runs between steps
  // back laid one after another. The sound after a step back is read only once the
  // carrier has seen the pictures reach it, as one stream reads it: the step is then
  // closed in the sound as the pictures closed it.
  const AVRational base = index->TimeBase();
  double readTo = latestPicture != kDropped
                      ? LaidSeconds(index->Pictures()[latestPicture].pts,
                                    index->RunOf(latestPicture), base)
                      : static_cast<double>(pts) * outBase.num / outBase.den;
  // The lead is added before the limit below, so that it can't carry the reading past the end of
  // the current run.
  readTo += kAudioLead;
  if (advancedRun + 1 < index->Runs().size()) {
    readTo = std::min(readTo, LaidSeconds(index->Runs()[advancedRun].end, advancedRun, base));
  }
  // Sound is read before the picture is written, so the muxer already holds packets of both to put
  // in order.
  PumpAudio(readTo);
  if (!WriteVideo(packet)) return false;
  // As one stream does: the sound follows the source time of the picture latest in
  // showing order, which tells where the pictures closed a jump of the clock.
  if (source != kDropped && latestPicture != kDropped) {
    audio->Advance(videoEnd, outBase, index->Pictures()[latestPicture].pts, index->TimeBase());
    // Moved on only after the carrier was told of the picture, so the limit above gives way to the
    // next run's sound no earlier than the next picture.
    advancedRun = index->RunOf(latestPicture);
  } else {
    audio->Advance(videoEnd, outBase);
  }
  return true;
}

bool CSegmentJoin::WriteVideo(AVPacket& p) {
  return GetAVFormatApi().av_interleaved_write_frame(output.get(), &p) >= 0;
}

// Reads the source onward until its laid-out time reaches `untilSeconds`, giving the carrier every
// packet that isn't from the indexed picture stream. The end of the source, or a read error, sets
// sourceDone and makes later calls return at once.
void CSegmentJoin::PumpAudio(double untilSeconds) {
  constexpr double kStepBack = 1.0;  // a stream's times fall more only where runs meet
  while (!sourceDone && audioReadTo < untilSeconds) {
    if (GetAVFormatApi().av_read_frame(source.get(), soundPacket.get()) < 0) {
      sourceDone = true;
      break;
    }
    const AVRational base = source->streams[soundPacket->stream_index]->time_base;
    // Decode time is preferred because it rises in reading order, whereas the presentation times
    // of reordered pictures go back and forth.
    const int64_t time = soundPacket->dts != AV_NOPTS_VALUE ? soundPacket->dts : soundPacket->pts;
    if (time != AV_NOPTS_VALUE) {
      // Each stream's own steps back tell which run of the pictures' clock it is in.
      StreamReading& reading = streamsRead[soundPacket->stream_index];
      const double seconds = static_cast<double>(time) * base.num / base.den;
      // After a latest time of 95 s, a packet at 10 s starts the next run, while one at 94.5 s
      // stays in the same run.
      if (reading.run + 1 < index->Runs().size() && seconds < reading.latest - kStepBack) {
        ++reading.run;
      }
      reading.latest = seconds;
      // Streams are interleaved and one may lag behind another, so the furthest time counts. A
      // packet with no time at all leaves this unchanged but is still passed on below.
      audioReadTo = std::max(audioReadTo, LaidSeconds(time, reading.run, base));
    }
    if (soundPacket->stream_index != index->StreamIndex()) audio->Take(*soundPacket);
    GetAVCodecApi().av_packet_unref(soundPacket.get());
  }
}

// Places a source time on one unbroken line that starts at the first picture, in seconds. The
// run's shift is in the index's time base and `time` in `base`, so each is converted on its own.
// With a first time of 0 and a shift of 900000 at 1/90000, a time of 1 s lies at 11 s.
double CSegmentJoin::LaidSeconds(int64_t time, size_t run, AVRational base) const {
  const AVRational own = index->TimeBase();
  const double shift = static_cast<double>(index->Runs()[run].shift - index->First()) *
                       own.num / own.den;
  return static_cast<double>(time) * base.num / base.den + shift;
}

// Completes the file: the remaining sound, then the trailer, then the close. result->pictures must
// already hold the total, as the message quotes it.
bool CSegmentJoin::Finish(JoinResult* result) {
  PumpAudio(std::numeric_limits<double>::infinity());
  audio->Finish(videoEnd, outBase);
  int code = GetAVFormatApi().av_write_trailer(output.get());
  // The file owns this context and is about to close it, so the output must not keep pointing to
  // it.
  output->pb = nullptr;
  // The file is closed even after a failed trailer, but then the trailer's error is the one
  // reported.
  if (const int closed = file.Close(); code >= 0) code = closed;
  if (code < 0) {
    *result = JoinResult{6, "cannot complete " + request.output + ": " +
                                FFmpegErrorText(GetAVUtilApi(), code), result->pictures};
    return false;
  }
  const double seconds = static_cast<double>(videoEnd) * outBase.num / outBase.den;
  result->status = 0;
  result->message = "joined " + std::to_string(segments.size()) + " segments: " +
                    std::to_string(result->pictures) + " pictures, " + Seconds(seconds);
  return true;
}

// The appending calls need the index and the clock because the times come from `times`, which
// covers the whole source before later segments exist. The packets and the source are set up on
// the first call, and an open source marks that as done.
bool CSegmentJoin::ReadyToAppend(JoinResult* result) {
  if (!request.index || request.clockFrame.num <= 0 || request.clockFrame.den <= 0) {
    *result = JoinResult{2, "a join by segments needs the source's index and clock", 0};
    return false;
  }
  if (source) return true;
  packet.reset(GetAVCodecApi().av_packet_alloc());
  soundPacket.reset(GetAVCodecApi().av_packet_alloc());
  if (!packet || !soundPacket) {
    *result = JoinResult{6, "out of memory", 0};
    return false;
  }
  return ReadSource(result);
}

// Adds one finished segment holding the source pictures from `firstPicture` up to but not
// including `endPicture`. `stopped` lets it hold fewer. Its path, file and placement are added to
// three lists that must stay in step, so a segment that doesn't fit is taken out of them again and
// another can be tried in its place.
JoinResult CSegmentJoin::Append(const std::string& path, int64_t firstPicture,
                                int64_t endPicture, bool stopped) {
  JoinResult result;
  if (!ReadyToAppend(&result)) return result;
  const size_t k = segments.size();
  const int64_t follows = placed.empty() ? 0 : placed.back().lastPicture + 1;
  request.segments.push_back(path);
  segments.emplace_back(path);
  std::string why;
  const int64_t count = static_cast<int64_t>(index->Pictures().size());
  bool fits = segments.back().Describe(&why) && (k == 0 || Matches(segments.back(), &why));
  // Segments must come in order without gaps: after one whose last picture is 249, only 250 is
  // accepted.
  if (fits && firstPicture != follows) {
    why = "starts at source picture " + std::to_string(firstPicture) + ", not at " +
          std::to_string(follows) + " where the segment before it ends";
    fits = false;
  }
  if (fits && !PlaceRun(k, firstPicture, endPicture, endPicture == count, stopped, &result)) {
    fits = false;
    // PlaceRun has already put its refusal in the result; an empty `why` keeps it from being
    // replaced below.
    why.clear();
  }
  // The output must be open before decode times are made, since `times` and outBase come from
  // opening it.
  if (fits && !output && !OpenOutput(&result)) return result;
  if (fits && !AppendDecodeTimes(k, &result)) fits = false;
  if (!fits) {
    if (!why.empty()) result = JoinResult{2, Refuse(k, why), 0};
    request.segments.pop_back();
    segments.pop_back();
    // The placement exists only if PlaceRun accepted the segment, so it is removed only when there
    // is one too many.
    if (placed.size() > segments.size()) placed.pop_back();
    return result;
  }
  result.pictures = 0;
  if (!WriteSegment(k, &result)) return result;
  return JoinResult{0, {}, result.pictures};
}

// Like Append, but for a segment that is read from a stream as it comes, so its picture count is
// known only at the end. On failure `failing` is called first and the stream is then read out.
JoinResult CSegmentJoin::AppendStream(const std::string& path, int descriptor,
                                      int64_t firstPicture, int64_t endPicture,
                                      const std::function<StreamEnd()>& ended,
                                      const std::function<void()>& failing) {
  JoinResult result;
  // The callback holds `ended` by reference, which is fine as the stream lives no longer than this
  // call.
  CSegmentStream stream(path, [&ended] { return ended() != StreamEnd::kFailed; }, descriptor);
  std::string why;
  if (!ReadyToAppend(&result)) {
    if (failing) failing();
    if (stream.Open(&why)) stream.Drain();  // its writer is not left waiting
    return result;
  }
  const size_t k = segments.size();
  const int64_t follows = placed.empty() ? 0 : placed.back().lastPicture + 1;
  request.segments.push_back(path);
  segments.emplace_back(path);
  bool fits = firstPicture == follows;
  if (!fits) {
    why = "starts at source picture " + std::to_string(firstPicture) + ", not at " +
          std::to_string(follows) + " where the segment before it ends";
  }
  fits = fits && stream.Open(&why) && segments.back().DescribeStream(stream.Stream(), &why) &&
         (k == 0 || Matches(segments.back(), &why));
  if (fits) {
    // Starts as an empty run, one below firstPicture; StreamPictures extends it with each picture
    // written.
    placed.push_back(Placed{firstPicture, firstPicture - 1, false, {}, {}, {}});
    fits = StreamPictures(k, stream, endPicture, ended, &result);
  } else {
    result = JoinResult{2, Refuse(k, why), 0};
  }
  if (fits) return result;
  if (failing) failing();
  stream.Drain();
  // If some pictures were written, the entries stay, so that the next expected picture and the
  // count in Close include them.
  if (result.pictures == 0) {  // nothing of it written: the output is as before it
    request.segments.pop_back();
    segments.pop_back();
    if (placed.size() > segments.size()) placed.pop_back();
  }
  return result;
}

// Writes each picture as soon as it is read. The range and reordering checks that Append makes
// beforehand are therefore made per picture, and a refusal can come after some were written;
// `written` in the result tells how many.
bool CSegmentJoin::StreamPictures(size_t k, CSegmentStream& stream, int64_t endPicture,
                                  const std::function<StreamEnd()>& ended, JoinResult* result) {
  Placed& p = placed[k];
  const bool last = endPicture == static_cast<int64_t>(index->Pictures().size());
  PacketPtr picture(GetAVCodecApi().av_packet_alloc());
  if (!picture) {
    *result = JoinResult{6, "out of memory", 0};
    return false;
  }
  int64_t written = 0;
  const auto refuse = [&](const std::string& why) {
    *result = JoinResult{2, Refuse(k, why), written};
    return false;
  };
  for (;;) {
    int64_t shown = 0;
    std::string why;
    const CSegmentStream::Read read = stream.Next(&picture, &shown, &why);
    if (read == CSegmentStream::Read::kEnd) break;
    if (read == CSegmentStream::Read::kRefused) return refuse(why);
    // The first picture of the first segment opens the output, from the stream's own parameters,
    // so a stream that gives no picture creates no file.
    if (!output && !OpenOutputLike(stream.Stream(), result)) return false;
    if (k == 0 && written == 0) reorder = stream.ReorderDepth();
    const int64_t j = p.firstPicture + shown;
    const bool repeat = last && j == endPicture;  // the end's repeat of the last picture
    // In a range from 250 to 500, a 251st picture would be number 500. That is too many, unless
    // 500 is also the source's picture count, in which case it is the closing repeat.
    if (j >= endPicture && !repeat) {
      return refuse("holds more pictures than the " + std::to_string(endPicture - p.firstPicture) +
                    " of its range of the source");
    }
    const int64_t at = repeat ? static_cast<int64_t>(times.size()) - 1 : j;
    const int64_t g = kept;
    // With a reorder depth of 2, the picture written as number 10 is decoded at the time of
    // picture 8. Showing picture 7 there would put its decoding after its showing, so it is
    // refused.
    if (at < g - reorder) {
      return refuse("shows a picture " + std::to_string(g - at) + " places after its decoding, " +
                    "more than the " + std::to_string(reorder) + " its stream allows");
    }
    const int64_t dts = DecodeTime(g);
    const int64_t source = repeat ? kDropped : j;
    if (!WritePicture(*picture, stream.Stream().time_base, times[at], dts, source)) {
      *result = JoinResult{6, "cannot write " + request.output, written};
      return false;
    }
    GetAVCodecApi().av_packet_unref(picture.get());
    // Counted one by one, as each picture is in the output for good, whatever happens to the rest
    // of the segment.
    ++kept;
    ++written;
    p.outDts.push_back(dts);
    // Pictures come in decode order, so the highest number seen is kept; a repeat adds no source
    // picture.
    p.lastPicture = std::max(p.lastPicture, repeat ? j - 1 : j);
  }
  const int64_t held = endPicture - p.firstPicture;
  const int64_t shownCount = p.lastPicture - p.firstPicture + 1;
  // The full range is demanded only of a segment whose writer finished. After any other end, the
  // shorter run is accepted and the next segment has to follow on from it.
  if (shownCount != held && ended() == StreamEnd::kFinished) {
    return refuse("holds " + std::to_string(shownCount) + " pictures where its range of the "
                  "source holds " + std::to_string(held));
  }
  *result = JoinResult{0, {}, written};
  return true;
}

// The decode time of the g-th picture written is the time of the picture shown `reorder`
// places before it: increasing with g, and never after its own picture is shown, as long
// as no picture comes more than `reorder` places before its turn to be shown, which the
// stream's reorder count promises (and which is checked).
bool CSegmentJoin::AppendDecodeTimes(size_t k, JoinResult* result) {
  const CSegmentFile& s = segments[k];
  Placed& p = placed[k];
  // Set by the first segment and then kept for the whole output, because a change midway would
  // break the even rise of the decode times.
  if (k == 0) reorder = s.ReorderDepth();
  const std::vector<size_t>& shown = s.ShowOrder();
  std::vector<int64_t> pictureOf(p.outPts.size(), kDropped);
  for (size_t i = 0; i < p.outPts.size(); ++i) pictureOf[i] = p.outPts[i];
  // The repeat has no source picture, so it takes the extra last entry of `times`.
  if (p.repeat) pictureOf[shown.back()] = static_cast<int64_t>(times.size()) - 1;
  p.outDts.assign(p.outPts.size(), kDropped);
  int64_t g = kept;
  for (size_t i = 0; i < p.outPts.size(); ++i, ++g) {
    const int64_t j = pictureOf[i];
    if (j == kDropped) {
      // Undoes the loop's step, so that g counts only the packets that are written.
      --g;
      continue;
    }
    if (j < g - reorder) {
      *result = JoinResult{2, Refuse(k, "shows a picture " + std::to_string(g - j) +
                                            " places after its decoding, more than the " +
                                            std::to_string(reorder) + " its stream allows"), 0};
      return false;
    }
    p.outDts[i] = DecodeTime(g);
  }
  // Each picture's source time, for the sound to follow (WriteSegment), then its own.
  p.sourcePictures.assign(p.outPts.size(), kDropped);
  for (size_t i = 0; i < p.outPts.size(); ++i) {
    if (pictureOf[i] == kDropped) continue;
    // Still the source index at this point. For a repeat it is kDropped, which tells WritePicture
    // to move the sound on by output time alone.
    p.sourcePictures[i] = p.outPts[i];
    p.outPts[i] = times[pictureOf[i]];
  }
  // Stored only once all the pictures have passed, so a refused segment leaves the count as it
  // was.
  kept = g;
  return true;
}

// The first `reorder` pictures have none that far before them, so their times are counted back
// from the first picture in frame steps. With a depth of 2, a step of 3600 and a first time of 0,
// they are -7200 and -3600, and the third picture gets 0.
int64_t CSegmentJoin::DecodeTime(int64_t g) const {
  const int64_t step = std::max<int64_t>(
      GetAVUtilApi().av_rescale_q(1, request.clockFrame, outBase), 1);
  return g >= reorder ? times[g - reorder] : times[0] - (reorder - g) * step;
}

// Ends an output made by the appending calls. If none was opened, that counts as success with no
// pictures.
JoinResult CSegmentJoin::Close() {
  if (!output) return JoinResult{0, "nothing to join", 0};
  JoinResult result;
  for (const Placed& p : placed) {
    // Both appending calls leave one decode time per written packet, so counting those gives the
    // total, repeats included.
    for (const int64_t dts : p.outDts) result.pictures += dts != kDropped ? 1 : 0;
  }
  Finish(&result);
  return result;
}
