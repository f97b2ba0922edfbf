// The audio of one job: chooses the source's audio streams and how each is carried (its
// AudioSettings), adds their streams to the output, and takes the source's packets from
// the decoder's reading, so that decoding knows nothing of it.
//
// Time: the output's time 0 is the source time of the job's first picture (the origin).
// Packets read before that picture is known wait here; then every track counts from it.
// The job reports how far the video has come (the end of its last picture): a track writes
// nothing that starts at or after that end, so the audio never runs ahead of the video it
// is interleaved with, and a job that ends early (stopped by the host) ends its audio at
// its last picture.
//
// The carrier makes each stream's times continuous before a track sees them (see
// CAudioTimeline): a jump of the source's clock is closed up as the pictures' clock closes
// it, so no track ever gets a time that jumps back (a repeated time or an overlap of a
// packet is each track's to mend: see CAudioCopyTrack and CAudioEncodeTrack). Sound that
// lies further than kLead past the video's end so far is dropped as it is read: the
// pictures have ended (a source whose sound outlasts them) or lag that far behind it, and
// either way keeping it would only grow the job's memory with the sound's length.
//
// Where the pictures' times go is known too (the picture times that Advance is given): a
// jump closed in the sound waits, up to kHoldSeconds of sound, for the pictures to come to
// theirs, and is then placed as the pictures were, so that sound and pictures after the
// jump keep the source's relation; sound that would then overlap what went before it is
// dropped, or given to a track that trims the overlap itself (CAudioTrack::TakeOverlap):
// after a change of rate an MPEG-TS demuxer makes up the times of the packets between its
// real ones, and only the packet at the jump has a time to place the sound by. Without the pictures' times, or when they show no jump in time, the sound
// simply follows on.
//
// A stream's first packet without a duration that lies more than a second before the
// second packet is moved to just before it: that is how FFmpeg writes a fragmented MP4
// whose sound starts late (the first sample at 0, lasting until the second), and the
// sound belongs where the second packet is.
//
// Used on the job's thread only, in the order AddStreams (before the header), Start,
// Take / SetOrigin / Advance, Finish (before the trailer). The input must stay open until
// Finish.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "audio/AudioSettings.h"
#include "audio/AudioTimeline.h"
#include "audio/AudioTrack.h"

class CAudioCarrier {
 public:
  // How far past the video's end sound is kept, in seconds: the longest real gap between
  // two pictures (COutputClock::kDiscontinuity) and as much again for the decoder's delay
  // and the source's interleaving.
  static constexpr int64_t kLead = 20;
  // The longest sound held after a jump for the pictures to come to theirs, in seconds.
  static constexpr int64_t kHoldSeconds = 2;

  // `input` may be null (nothing is carried).
  CAudioCarrier(const AVFormatContext* input, const AudioSettings& settings);
  ~CAudioCarrier();
  CAudioCarrier(const CAudioCarrier&) = delete;
  CAudioCarrier& operator=(const CAudioCarrier&) = delete;

  // Adds an output stream for each chosen source stream that can be carried; one that
  // cannot (its sample rate and channels unknown, among others) is left out and the
  // reason logged (level 3). FLV takes the first one only.
  void AddStreams(AVFormatContext& output);
  // True when the output has at least one audio stream.
  bool Carries() const { return !tracks.empty(); }
  // After the header: where the tracks write.
  void Start(const CAudioTrack::Writer& writer);
  // A packet of any stream but the video, as the decoder read it.
  void Take(const AVPacket& packet);
  // The first picture's input time; later calls change nothing.
  void SetOrigin(int64_t time, AVRational base);
  // The video has come to `end` (output time in `base`).
  void Advance(int64_t end, AVRational base);
  // The same, for the picture whose input time is `picture` (in `pictureBase`, the time
  // SetOrigin counts from).
  void Advance(int64_t end, AVRational base, int64_t picture, AVRational pictureBase);
  // The video ends at `end`: the tracks write what starts before it and drop the rest.
  void Finish(int64_t end, AVRational base);

 private:
  using Packet = PacketPtr;

  // The source streams that the settings ask for, by container index.
  std::vector<int32_t> ChosenStreams() const;
  // Adds the track and output stream for `stream`; false, with the reason, when it cannot
  // be carried.
  bool AddTrack(const AVStream& stream, AVFormatContext& output, std::string* why);
  std::unique_ptr<CAudioTrack> MakeTrack(const AVStream& stream,
                                         const AVOutputFormat& output) const;
  CAudioTrack* TrackFor(int32_t sourceIndex) const;
  // The times of one carried stream, in its own time base.
  struct StreamTimes {
    // Overlaps are left to the tracks: an encoder's resampler drops them, a copy moves
    // its packets after each other, but must hand the source's own times on to the
    // encoder it switches to after a change of parameters.
    explicit StreamTimes(AVRational base) : timeline(base, false) {}
    CAudioTimeline timeline;
    int64_t origin = 0;
    int64_t moved = 0;         // packets moved alone, reported at the end
    bool droppedPast = false;  // sound past the pictures was dropped (said once)
    bool seen = false;         // a packet has come
    Packet first;              // the first packet, while it waits for the second
    std::deque<Packet> held;   // placed after a jump, waiting for the pictures' jump
    int64_t heldSource = 0;    // the first held packet's time in the source
    int64_t jumpsBefore = 0;   // the pictures' jumps before the one the hold waits for
    int64_t jumpsSeen = 0;     // the pictures' jumps when the last packet was handed
    int64_t handedEnd = 0;     // where the last packet handed to the track ends
  };
  // Hands `packet` (the carrier's own reference) to its track, its time made continuous.
  void Hand(AVPacket& packet, StreamTimes& times, CAudioTrack& track);
  // Moves a first packet that lies far before the second to just before it.
  void PlaceFirst(AVPacket& first, const AVPacket& second) const;
  // Puts `packet` on its stream's timeline; false when it is to be dropped.
  bool Place(AVPacket& packet, StreamTimes& times);
  // Hands `packet`, its times final, to the track unless it lies past the pictures.
  void Give(AVPacket& packet, StreamTimes& times, CAudioTrack& track);
  // Hands the held packets on once the pictures have jumped too (or `now`), moved by as
  // much as the pictures were.
  void Release(StreamTimes& times, CAudioTrack& track, bool now);
  bool PastThePictures(const AVPacket& packet, const StreamTimes& times) const;

  const AVFormatContext* input;
  AudioSettings settings;
  std::vector<std::unique_ptr<CAudioTrack>> tracks;
  std::deque<Packet> early;  // read before the origin was known, in reading order
  std::map<int32_t, StreamTimes> times;  // by source index
  Packet placed;                         // the packet being handed on, times rewritten
  bool videoEndKnown = false;
  int64_t videoEnd = 0;  // in videoBase
  AVRational videoBase{1, 1};
  // The pictures' times: output minus input, microseconds, and the jumps seen in it.
  bool videoShiftKnown = false;
  int64_t videoShift = 0;
  int64_t videoFrame = 0;  // the first picture's shift: one frame
  int64_t videoJumps = 0;
  int64_t originUs = 0;  // the origin, microseconds
  bool started = false;
  bool originSet = false;
};
