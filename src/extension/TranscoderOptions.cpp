#include "extension/TranscoderOptions.h"

#include <limits>
#include <utility>

#include "vandrel/VandrelExtension.h"

namespace {
constexpr int64_t kNoMinimum = std::numeric_limits<int64_t>::min();
constexpr int64_t kNoMaximum = std::numeric_limits<int64_t>::max();
}  // namespace

// The list that the header documents; a later option is one more line here.
CTranscoderOptions::CTranscoderOptions()
    : options{
          {"mp4.faststart", false, kNoMinimum, kNoMaximum},
          {"mp4.fragmented", false, kNoMinimum, kNoMaximum},
          {"metadata", false, kNoMinimum, kNoMaximum},
          {"chapters", false, kNoMinimum, kNoMaximum},
      } {}

const CTranscoderOptions::Option* CTranscoderOptions::Find(const std::string& name) const {
  for (const Option& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

CTranscoderOptions::Option* CTranscoderOptions::Find(const std::string& name) {
  return const_cast<Option*>(std::as_const(*this).Find(name));
}

int32_t CTranscoderOptions::Set(const std::string& name, const OptionValue& value) {
  std::lock_guard<std::mutex> hold(lock);
  Option* found = Find(name);
  if (!found) return VANDREL_EXT_UNKNOWN_OPTION;
  if (found->value.index() != value.index()) return VANDREL_EXT_BAD_VALUE;
  if (const auto* number = std::get_if<int64_t>(&value)) {
    if (*number < found->minimum || *number > found->maximum) return VANDREL_EXT_BAD_VALUE;
  }
  found->value = value;
  return VANDREL_EXT_OK;
}

int32_t CTranscoderOptions::Get(const std::string& name, OptionValue* value) const {
  std::lock_guard<std::mutex> hold(lock);
  const Option* found = Find(name);
  if (!found) return VANDREL_EXT_UNKNOWN_OPTION;
  if (found->value.index() != value->index()) return VANDREL_EXT_BAD_VALUE;
  *value = found->value;
  return VANDREL_EXT_OK;
}

bool CTranscoderOptions::BoolValue(const char* name) const {
  const Option* found = Find(name);
  return found && std::get<bool>(found->value);
}

OutputSettings CTranscoderOptions::Snapshot() const {
  std::lock_guard<std::mutex> hold(lock);
  OutputSettings settings;
  settings.mp4Faststart = BoolValue("mp4.faststart");
  settings.mp4Fragmented = BoolValue("mp4.fragmented");
  settings.copyMetadata = BoolValue("metadata");
  settings.copyChapters = BoolValue("chapters");
  return settings;
}
