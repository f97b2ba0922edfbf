#include "ExtensionOptions.h"

#include <vandrel/VandrelExtension.h>

namespace vandrel_cli {

std::optional<std::string> ApplyExtensionOptions(IVideoTranscoder& transcoder, const Options& o) {
  IVandrelExtension* extension = VandrelFindExtension(RTLD_DEFAULT, &transcoder);
  if (!extension) {
    if (o.faststart || o.fragmented) {
      return std::string(o.faststart ? "--faststart" : "--fragmented") +
             " needs a libvandrel with the host extension; this one has none";
    }
    return std::nullopt;
  }
  const struct {
    const char* name;
    bool value;
  } settings[] = {{"mp4.faststart", o.faststart},
                  {"mp4.fragmented", o.fragmented},
                  {"metadata", !o.noMetadata},
                  {"chapters", !o.noChapters}};
  for (const auto& setting : settings) {
    if (extension->SetOptionBool(setting.name, setting.value) != VANDREL_EXT_OK) {
      return std::string("the library refused the option ") + setting.name;
    }
  }
  return std::nullopt;
}

}  // namespace vandrel_cli
