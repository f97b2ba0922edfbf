// The options of one transcoder, set by name with typed values. Every option has a type
// and a default; a value of another type, or one out of the option's range, is refused and
// changes nothing. Thread-safe: the host may set options while a job runs; a job works
// with the Snapshot taken when it was started.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "output/OutputSettings.h"

using OptionValue = std::variant<bool, int64_t, std::string>;

class CTranscoderOptions {
 public:
  CTranscoderOptions();

  // VANDREL_EXT_OK, VANDREL_EXT_UNKNOWN_OPTION or VANDREL_EXT_BAD_VALUE.
  int32_t Set(const std::string& name, const OptionValue& value);
  // Stores the current value at *value when the option exists and has the type of *value.
  int32_t Get(const std::string& name, OptionValue* value) const;

  OutputSettings Snapshot() const;

 private:
  struct Option {
    std::string name;
    OptionValue value;  // its alternative is the option's type
    int64_t minimum;    // the range of an integer option
    int64_t maximum;
    // The values a string option takes; its position in the list is the value's code.
    const std::vector<std::string>* choices = nullptr;
    // The values a string option without choices takes; null: any.
    bool (*accepts)(const std::string&) = nullptr;
  };

  // The option of that name, or null; the caller holds `lock`.
  const Option* Find(const std::string& name) const;
  Option* Find(const std::string& name);
  bool BoolValue(const char* name) const;
  const std::string& StringValue(const char* name) const;
  int64_t IntValue(const char* name) const;
  // The position of the option's value among its choices.
  int32_t ChoiceValue(const char* name) const;

  mutable std::mutex lock;
  std::vector<Option> options;
};
