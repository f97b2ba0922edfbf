// The extension table of one transcoder (IVandrelExtension, version 1): its options and
// the description of source files. Owned by the transcoder, which reads the options'
// Snapshot at each Start.
#pragma once

#include <cstdint>

#include "extension/TranscoderOptions.h"
#include "vandrel/VandrelExtension.h"

// The newest table version this library answers.
inline constexpr uint32_t kExtensionVersion = 1;

class CExtension final : public IVandrelExtension {
 public:
  CExtension() = default;
  CExtension(const CExtension&) = delete;
  CExtension& operator=(const CExtension&) = delete;
  ~CExtension() = default;

  uint32_t Version() override { return kExtensionVersion; }
  int32_t SetOptionBool(const char* name, bool value) override;
  int32_t SetOptionInt(const char* name, int64_t value) override;
  int32_t SetOptionString(const char* name, const char* value) override;
  int32_t GetOptionBool(const char* name, bool* value) override;
  int32_t GetOptionInt(const char* name, int64_t* value) override;
  int32_t GetOptionString(const char* name, char* buffer, uint32_t size) override;
  int32_t DescribeSource(const char16_t* path, IVandrelSource** source, char* message,
                         uint32_t messageSize) override;

  CTranscoderOptions& Options() { return options; }

 private:
  int32_t Set(const char* name, const OptionValue& value);
  int32_t Get(const char* name, OptionValue* value);

  CTranscoderOptions options;
};
