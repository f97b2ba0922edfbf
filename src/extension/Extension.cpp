/*
 * Passes the host's typed option calls on to the option table and turns a UTF-16 path into a
 * source description that the host then owns. Setters wrap their argument in an OptionValue, and
 * getters start one off with the type they want, so one name check here and one type check in the
 * table serve them all. Results are plain codes; DescribeSource can also write a line of text
 * about a failure.
 */
#include "extension/Extension.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "extension/SourceDescription.h"
#include "support/Platform.h"

namespace {
// The longest path described, in UTF-8 bytes with the terminating zero.
constexpr size_t kMaxDescribedPath = 4096;

// Cuts text that does not fit and still ends it with a zero: "abcdef" into 4 bytes gives "abc".
void CopyText(const std::string& text, char* buffer, uint32_t size) {
  // A host may pass no message buffer; a size of 0 must stop here, as size - 1 would wrap round to
  // a huge length.
  if (!buffer || size == 0) return;
  const size_t length = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}
}  // namespace

int32_t CExtension::Set(const char* name, const OptionValue& value) {
  if (!name || !*name) return VANDREL_EXT_INVALID_ARGUMENT;
  return options.Set(name, value);
}

int32_t CExtension::Get(const char* name, OptionValue* value) {
  if (!name || !*name) return VANDREL_EXT_INVALID_ARGUMENT;
  return options.Get(name, value);
}

int32_t CExtension::SetOptionBool(const char* name, bool value) { return Set(name, value); }

int32_t CExtension::SetOptionInt(const char* name, int64_t value) { return Set(name, value); }

int32_t CExtension::SetOptionString(const char* name, const char* value) {
  if (!value) return VANDREL_EXT_INVALID_ARGUMENT;
  // The explicit std::string selects the text alternative; under older variant rules a bare const
  // char* converts to bool.
  return Set(name, std::string(value));
}

int32_t CExtension::GetOptionBool(const char* name, bool* value) {
  if (!value) return VANDREL_EXT_INVALID_ARGUMENT;
  // The starting value matters for its type only: the table compares it with the option's, so
  // after VANDREL_EXT_OK std::get cannot throw.
  OptionValue read = false;
  const int32_t result = Get(name, &read);
  if (result == VANDREL_EXT_OK) *value = std::get<bool>(read);
  return result;
}

int32_t CExtension::GetOptionInt(const char* name, int64_t* value) {
  if (!value) return VANDREL_EXT_INVALID_ARGUMENT;
  OptionValue read = int64_t{0};
  const int32_t result = Get(name, &read);
  if (result == VANDREL_EXT_OK) *value = std::get<int64_t>(read);
  return result;
}

int32_t CExtension::GetOptionString(const char* name, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return VANDREL_EXT_INVALID_ARGUMENT;
  OptionValue read = std::string();
  const int32_t result = Get(name, &read);
  // A value longer than the buffer is cut, and the result is still VANDREL_EXT_OK.
  if (result == VANDREL_EXT_OK) CopyText(std::get<std::string>(read), buffer, size);
  return result;
}

int32_t CExtension::DescribeSource(const char16_t* path, IVandrelSource** source, char* message,
                                   uint32_t messageSize) {
  // Past this check *source is null until a description exists, so every later failure leaves it
  // null.
  if (!source) return VANDREL_EXT_INVALID_ARGUMENT;
  *source = nullptr;
  const Utf8Conversion converted = ConvertUtf16(path, kMaxDescribedPath);
  if (!converted.problem.empty()) {
    // The converter's problem text completes this sentence.
    CopyText("the source path " + converted.problem, message, messageSize);
    return VANDREL_EXT_INVALID_ARGUMENT;
  }
  const std::string& file = converted.text;
  // Stopped before Open, which would put "file:" in front and ask FFmpeg for a file without a
  // name.
  if (file.empty()) {
    CopyText("no source path given", message, messageSize);
    return VANDREL_EXT_INVALID_ARGUMENT;
  }
  std::string why;
  // Open fills `why` whenever it returns null, so the host's message has the cause.
  std::unique_ptr<CSourceDescription> described = CSourceDescription::Open(file, &why);
  if (!described) {
    CopyText(why, message, messageSize);
    return VANDREL_EXT_CANNOT_OPEN;
  }
  *source = described.release();  // the host's from here on, until it calls Release
  return VANDREL_EXT_OK;
}
