/*
 * Holds the named options as rows of one table, each with its type, default and rule for the
 * values it takes, behind one mutex. Set runs a value through the row's checks and stores it only
 * when all pass; the readers further down rely on that and do not check again. Snapshot turns the
 * rows into an OutputSettings under a single hold of the lock, so a job never gets half of a
 * host's change to one option. The private readers and Find take no lock themselves: the mutex is
 * not recursive, and their callers already hold it.
 */
#include "extension/TranscoderOptions.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "vandrel/VandrelExtension.h"

namespace {
// Fills the range fields of rows that have no use for them: Set compares only int64_t values with
// a range.
constexpr int64_t kNoMinimum = std::numeric_limits<int64_t>::min();
constexpr int64_t kNoMaximum = std::numeric_limits<int64_t>::max();

// x264's names, in the order of the encoder library's NVPreset and NVTune codes.
const std::vector<std::string> kPresets{"ultrafast", "superfast", "veryfast",
                                        "faster",    "fast",      "medium",
                                        "slow",      "slower",    "veryslow"};
// Snapshot passes the position on as the code, so "grain" becomes 3; a name inserted in the middle
// would shift all later ones.
const std::vector<std::string> kTunes{"",           "film",       "animation", "grain",
                                      "stillimage", "fastdecode", "zerolatency"};
// Keep in step with AudioModeNamed, which turns a name it does not know into kNone.
const std::vector<std::string> kAudioModes{"none", "copy", "aac", "auto"};
const std::vector<std::string> kAudioStreams{"first", "all"};

// The range FFmpeg's AAC encoder gives useful results in, per stream.
constexpr int64_t kMinimumAudioBitrate = 16000;
constexpr int64_t kMaximumAudioBitrate = 512000;

// A range's ends, in microseconds: far beyond any source, and far from an overflow when
// the source's start is added.
constexpr int64_t kMaximumRangeTime = std::numeric_limits<int64_t>::max() / 4;

// The most segment workers option "parallel" names.
constexpr int32_t kMaximumWorkers = 256;

// "off", "auto", or a number of workers from 1 to kMaximumWorkers, digits only.
int32_t ParallelWorkers(const std::string& text) {
  if (text == "off") return kParallelOff;
  if (text == "auto") return kParallelAuto;
  // kParallelOff - 2 is -2, one below kParallelAuto, and marks refused text. Three digits at most
  // keep n under 1000, so it cannot overflow; the leading zero rule refuses "0" and "08".
  if (text.empty() || text.size() > 3 || text[0] == '0') return kParallelOff - 2;
  int32_t n = 0;
  for (const char c : text) {
    // Signs and spaces fail here too, so "+4" is refused.
    if (c < '0' || c > '9') return kParallelOff - 2;
    // "128" builds up as 1, 12, 128.
    n = n * 10 + (c - '0');
  }
  // "256" is still taken; "257" passes the length test and is refused here.
  return n <= kMaximumWorkers ? n : kParallelOff - 2;
}

// Accepted text gives -1, 0 or 1 to 256 and refused text -2, so one comparison tells them apart.
bool IsParallelValue(const std::string& text) { return ParallelWorkers(text) >= kParallelAuto; }

AudioMode AudioModeNamed(const std::string& name) {
  if (name == "copy") return AudioMode::kCopy;
  if (name == "aac") return AudioMode::kAac;
  if (name == "auto") return AudioMode::kAuto;
  return AudioMode::kNone;
}
}  // namespace

// The list that the header documents; a later option is one more line here.
CTranscoderOptions::CTranscoderOptions()
    : options{
          {"mp4.faststart", false, kNoMinimum, kNoMaximum},
          {"mp4.fragmented", false, kNoMinimum, kNoMaximum},
          {"metadata", false, kNoMinimum, kNoMaximum},
          {"chapters", false, kNoMinimum, kNoMaximum},
          {"quality", int64_t{23}, 0, 51},
          {"preset", std::string("veryfast"), kNoMinimum, kNoMaximum, &kPresets},
          {"tune", std::string(), kNoMinimum, kNoMaximum, &kTunes},
          {"qpmin", int64_t{kJobQuantiserLevels}, kJobQuantiserLevels, 51},
          {"picture.exact_size", false, kNoMinimum, kNoMaximum},
          {"audio", std::string("none"), kNoMinimum, kNoMaximum, &kAudioModes},
          {"audio.bitrate", kDefaultAudioBitrate, kMinimumAudioBitrate, kMaximumAudioBitrate},
          {"audio.streams", std::string("first"), kNoMinimum, kNoMaximum, &kAudioStreams},
          {"range.start", int64_t{0}, 0, kMaximumRangeTime},
          {"range.end", SourceRange::kOpenEnd, SourceRange::kOpenEnd, kMaximumRangeTime},
          {"range.repeat_end", false, kNoMinimum, kNoMaximum},
          {"parallel", std::string("off"), kNoMinimum, kNoMaximum, nullptr, &IsParallelValue},
      } {}

// Names match exactly, case included. The pointer leads into the vector, which gets no rows after
// construction, so it stays valid, but what it points to may be read only under the lock.
const CTranscoderOptions::Option* CTranscoderOptions::Find(const std::string& name) const {
  for (const Option& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

CTranscoderOptions::Option* CTranscoderOptions::Find(const std::string& name) {
  // std::as_const picks the const overload; without it this function would call itself without
  // end. Casting const away is allowed because this object is not const here.
  return const_cast<Option*>(std::as_const(*this).Find(name));
}

int32_t CTranscoderOptions::Set(const std::string& name, const OptionValue& value) {
  // Held until the return, so that no other thread reads or changes the row between the checks and
  // the store.
  std::lock_guard<std::mutex> hold(lock);
  Option* found = Find(name);
  if (!found) return VANDREL_EXT_UNKNOWN_OPTION;
  // The index is the alternative's number, and nothing is converted: a bool for "quality" is 0
  // against 1 and is refused.
  if (found->value.index() != value.index()) return VANDREL_EXT_BAD_VALUE;
  if (const auto* number = std::get_if<int64_t>(&value)) {
    // Both ends belong to the range: "quality" takes 51 and refuses 52.
    if (*number < found->minimum || *number > found->maximum) return VANDREL_EXT_BAD_VALUE;
  }
  if (const auto* text = std::get_if<std::string>(&value); text && found->choices) {
    // ChoiceValue depends on this test: a stored name is always found in its list again.
    if (std::find(found->choices->begin(), found->choices->end(), *text) ==
        found->choices->end()) {
      return VANDREL_EXT_BAD_VALUE;
    }
  }
  if (const auto* text = std::get_if<std::string>(&value); text && found->accepts) {
    // The row's own function decides where a list would be too long, as for the worker numbers of
    // "parallel".
    if (!found->accepts(*text)) return VANDREL_EXT_BAD_VALUE;
  }
  // The alternative stays the one the row was built with, which the std::get calls below count on.
  found->value = value;
  return VANDREL_EXT_OK;
}

int32_t CTranscoderOptions::Get(const std::string& name, OptionValue* value) const {
  std::lock_guard<std::mutex> hold(lock);
  const Option* found = Find(name);
  if (!found) return VANDREL_EXT_UNKNOWN_OPTION;
  // The caller states the type it expects through what *value already holds; on a mismatch *value
  // is left as it was.
  if (found->value.index() != value->index()) return VANDREL_EXT_BAD_VALUE;
  *value = found->value;
  return VANDREL_EXT_OK;
}

bool CTranscoderOptions::BoolValue(const char* name) const {
  const Option* found = Find(name);
  return found && std::get<bool>(found->value);
}

// Returns a reference into the table, so use it up or copy it before the lock is released.
const std::string& CTranscoderOptions::StringValue(const char* name) const {
  return std::get<std::string>(Find(name)->value);
}

int64_t CTranscoderOptions::IntValue(const char* name) const {
  // The name must be one of the constructor's integer rows: the pointer is not tested, and another
  // type would make std::get throw.
  return std::get<int64_t>(Find(name)->value);
}

// For rows with a choices list only. The default "veryfast" is third in its list and gives 2.
int32_t CTranscoderOptions::ChoiceValue(const char* name) const {
  const Option* found = Find(name);
  const auto at = std::find(found->choices->begin(), found->choices->end(),
                            std::get<std::string>(found->value));
  return static_cast<int32_t>(at - found->choices->begin());
}

OutputSettings CTranscoderOptions::Snapshot() const {
  std::lock_guard<std::mutex> hold(lock);
  // Fields that no option sets, such as cpuBudget and turnAs, keep the defaults of the struct.
  OutputSettings settings;
  settings.mp4Faststart = BoolValue("mp4.faststart");
  settings.mp4Fragmented = BoolValue("mp4.fragmented");
  settings.copyMetadata = BoolValue("metadata");
  settings.copyChapters = BoolValue("chapters");
  // The cast loses nothing, as Set keeps this value within 0 to 51.
  settings.quality = static_cast<int32_t>(IntValue("quality"));
  settings.preset = ChoiceValue("preset");
  settings.tune = ChoiceValue("tune");
  settings.qpMinimum = static_cast<int32_t>(IntValue("qpmin"));
  settings.exactSize = BoolValue("picture.exact_size");
  settings.audio = AudioModeNamed(StringValue("audio"));
  settings.audioBitrate = IntValue("audio.bitrate");
  settings.allAudioStreams = StringValue("audio.streams") == "all";
  settings.range.startUs = IntValue("range.start");
  settings.range.endUs = IntValue("range.end");
  settings.repeatEnd = BoolValue("range.repeat_end");
  // The text is parsed again because the table stores it as the host wrote it; what Set let
  // through gives 0 for "off", -1 for "auto" and 8 for "8", never the refusal mark.
  settings.parallel = ParallelWorkers(StringValue("parallel"));
  return settings;
}
