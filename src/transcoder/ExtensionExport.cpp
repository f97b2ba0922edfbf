// The extension's entry: the one export beside the four of the fixed interface.
#include "transcoder/Vandrel.h"
#include "vandrel/VandrelExtension.h"

VANDREL_API int32_t VandrelGetExtension(IVideoTranscoder* transcoder, uint32_t version,
                                        IVandrelExtension** extension) {
  if (!extension) return VANDREL_EXT_INVALID_ARGUMENT;
  *extension = nullptr;
  if (!transcoder) return VANDREL_EXT_INVALID_ARGUMENT;
  if (version == 0 || version > kExtensionVersion) return VANDREL_EXT_NOT_AVAILABLE;
  *extension = &static_cast<CVandrel*>(transcoder)->Extension();
  return VANDREL_EXT_OK;
}
