/*
 * Predicts in words what a job does with each stream of its source, and lists the streams of a
 * finished file through the library's extension. StreamFates settles the one audio stream that
 * "first" means before its loop, then has AudioFate word each audio stream in question, which asks
 * ContainerCopies whether the codec fits the container. The fate texts also carry state: their
 * beginning tells the loop whether a stream was carried.
 */
#include "StreamFates.h"

#include <memory>

#include <vandrel/VandrelExtension.h>

#include "PathChecks.h"
#include "SourceProbe.h"
#include "audio/AudioCopyTrack.h"
#include "output/MuxerName.h"
#include "vandrel/AVException.h"

namespace vandrel_cli {
namespace {

struct SourceReleaser {
  void operator()(IVandrelSource* source) const { source->Release(); }
};

// Indexed by the container number without a check, so callers must pass 0, 1 or 2.
const char* const kContainerNames[] = {"MP4", "Matroska", "FLV"};
// StreamFates recognises a stream that is left out by this beginning, so each text for one must
// start with it, and a text for a carried stream must not.
constexpr const char* kDropped = "not carried over";

// True when "first" takes `s` rather than `chosen`, which comes before it.
bool Better(const StreamNote& s, const StreamNote& chosen) {
  // Known parameters outrank the default flag: a default stream whose parameters are unknown loses
  // to a plain one whose are known. A tie gives false, so the earlier stream stays chosen.
  if (s.parametersUnknown != chosen.parametersUnknown) return !s.parametersUnknown;
  return s.isDefault && !chosen.isDefault;
}

// The audio stream that "first" carries, as the library chooses it.
int32_t FirstAudio(const std::vector<StreamNote>& streams) {
  const StreamNote* first = nullptr;
  for (const StreamNote& s : streams) {
    if (s.kind == "audio" && (!first || Better(s, *first))) first = &s;
  }
  return first ? first->index : -1;
}

// What an AAC encoding does to the channels: ", stereo" when it keeps them, else
// ", 5.1(side) → 5.1"; "" when the layout is unknown.
std::string Channels(const StreamNote& s) {
  if (s.aacLayout.empty()) return "";
  if (s.aacLayout == s.channelLayout) return ", " + s.aacLayout;
  return ", " + s.channelLayout + " → " + s.aacLayout;
}

std::string AudioFate(const StreamNote& s, const Options& o, int32_t container) {
  const int64_t bitrate = o.audioBitrate.value_or(kDefaultAudioBitrate);
  // Integer division drops the rest: 160000 gives 160, and 127999 gives 127.
  const std::string aac = "encoded to AAC " + std::to_string(bitrate / 1000) + " kbit/s";
  const bool copies = ContainerCopies(container, s.codec);
  if (o.audio == AudioChoice::None) return kDropped;
  // Neither a copy nor an encoding can take such a stream: the library leaves it out.
  if (s.parametersUnknown) {
    return std::string(kDropped) + " (its sample rate and channels are not known)";
  }
  // Only Auto falls back to encoding when the container does not take the codec; Copy drops the
  // stream instead.
  switch (o.audio) {
    case AudioChoice::None: return kDropped;
    case AudioChoice::Copy:
      return copies ? "copied"
                    : std::string(kDropped) + " (" + kContainerNames[container] +
                          " does not take " + s.codec + ")";
    case AudioChoice::Aac: return aac + Channels(s);
    case AudioChoice::Auto: return copies ? "copied" : aac + Channels(s);
  }
  return kDropped;
}

}  // namespace

bool ContainerCopies(int32_t container, const std::string& codec) {
  try {
    return ContainerTakes(MuxerName(container), codec.c_str());
  } catch (AVException* failure) {
    // FFmpeg could not be bound; the job, which binds it too, fails and says why.
    delete failure;
    // The exception arrives as a pointer that this handler owns, hence the delete. False then
    // words the stream as one that cannot be copied.
    return false;
  }
}

std::vector<std::string> StreamFates(const std::vector<StreamNote>& streams, const Options& o,
                                     int32_t container, int32_t videoIndex) {
  std::vector<std::string> fates;
  const int32_t firstAudio = FirstAudio(streams);
  bool audioCarried = false;
  for (const StreamNote& s : streams) {
    std::string fate = kDropped;
    if (s.kind == "video" && s.index == videoIndex) {
      fate = "transcoded to H.264";
    } else if (s.kind == "audio" &&
               (o.audioStreams == AudioStreams::All || s.index == firstAudio)) {
      fate = container == 2 && audioCarried ? std::string(kDropped) + " (FLV holds one audio stream)"
                                            : AudioFate(s, o, container);
      // Set only by a stream that is really carried, so in FLV a dropped first audio stream leaves
      // the place to the next. rfind with position 0 tests the beginning alone.
      audioCarried = audioCarried || fate.rfind(kDropped, 0) != 0;
    }
    std::string what = s.codec;
    if (s.sampleRate > 0) what += ", " + std::to_string(s.sampleRate) + " Hz";
    if (!s.channelLayout.empty()) what += ", " + s.channelLayout;
    if (!s.language.empty() && s.language != "und") what += ", " + s.language;
    fates.push_back(s.kind + " " + std::to_string(s.index) + " (" + what + "): " + fate);
  }
  return fates;
}

std::vector<StreamNote> ListStreams(IVideoTranscoder& transcoder, const std::string& path) {
  std::vector<StreamNote> streams;
  IVandrelExtension* extension = VandrelFindExtension(RTLD_DEFAULT, &transcoder);
  const std::optional<std::u16string> wide = ToUtf16(path);
  IVandrelSource* raw = nullptr;
  // wide is dereferenced only after both tests before it have passed.
  if (!extension || !wide ||
      extension->DescribeSource(wide->c_str(), &raw, nullptr, 0) != VANDREL_EXT_OK) {
    return streams;
  }
  const std::unique_ptr<IVandrelSource, SourceReleaser> source(raw);
  for (int32_t i = 0; i < source->StreamCount(); ++i) {
    VandrelStreamDescription d{};
    d.size = sizeof d;
    // A stream that cannot be described is skipped, so a position in the result need not equal i.
    if (source->GetStream(i, &d) != VANDREL_EXT_OK) continue;
    streams.push_back(NoteOf(d));
  }
  return streams;
}

}  // namespace vandrel_cli
