#include "ExtensionOptions.h"

#include <vandrel/VandrelExtension.h>

#include "TranscodeRun.h"

namespace vandrel_cli {
namespace {

// The option the user named for an extension option, and a wish for one.
std::optional<std::string> FirstWish(const Options& o) {
  if (o.faststart) return "--faststart";
  if (o.fragmented) return "--fragmented";
  if (o.quality) return "--quality";
  if (o.qpmin) return "--qpmin";
  if (o.preset) return "--preset";
  if (o.tune) return "--tune";
  if (o.parallel && *o.parallel != "off") return "--parallel";
  if (o.resolvedRange) return o.range.start ? "--start" : o.range.end ? "--end" : "--duration";
  return std::nullopt;
}

// The user's quality, preset and tune, each only when given: otherwise the library keeps
// its own.
std::optional<ExtensionProblem> ApplyEffort(IVandrelExtension& extension, const Options& o) {
  if (o.quality && extension.SetOptionInt("quality", *o.quality) != VANDREL_EXT_OK) {
    return ExtensionProblem{true, "invalid value '" + std::to_string(*o.quality) +
                                      "' for --quality (expected 0, the best, to 51)"};
  }
  if (o.preset && extension.SetOptionString("preset", o.preset->c_str()) != VANDREL_EXT_OK) {
    return ExtensionProblem{true, "invalid value '" + *o.preset +
                                      "' for --preset (expected ultrafast, superfast, "
                                      "veryfast, faster, fast, medium, slow, slower or veryslow)"};
  }
  if (o.tune && extension.SetOptionString("tune", o.tune->c_str()) != VANDREL_EXT_OK) {
    return ExtensionProblem{true, "invalid value '" + *o.tune +
                                      "' for --tune (expected film, animation, grain, "
                                      "stillimage, fastdecode or zerolatency)"};
  }
  // The command's floor is x264's own unless the user sets one; the library's default
  // is the job's fixed levels, kept for its other hosts.
  if (extension.SetOptionInt("qpmin", o.qpmin.value_or(0)) != VANDREL_EXT_OK && o.qpmin) {
    return ExtensionProblem{false, "--qpmin needs a libvandrel that knows the option qpmin"};
  }
  return std::nullopt;
}

// A library from before ranges knows neither option; it would transcode the whole source.
std::optional<ExtensionProblem> ApplyRange(IVandrelExtension& extension, const Options& o) {
  if (!o.resolvedRange) return std::nullopt;
  if (extension.SetOptionInt("range.start", o.resolvedRange->startUs) != VANDREL_EXT_OK ||
      extension.SetOptionInt("range.end", o.resolvedRange->endUs) != VANDREL_EXT_OK) {
    return ExtensionProblem{false, "--start, --end and --duration need a libvandrel that "
                                   "transcodes part of a source; this one cannot"};
  }
  if (o.repeatEnd && extension.SetOptionBool("range.repeat_end", true) != VANDREL_EXT_OK) {
    return ExtensionProblem{false, "--repeat-end needs a libvandrel that knows the option "
                                   "range.repeat_end"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ExtensionProblem> ApplyExtensionOptions(IVideoTranscoder& transcoder,
                                                      const Options& o) {
  IVandrelExtension* extension = VandrelFindExtension(RTLD_DEFAULT, &transcoder);
  if (!extension) {
    if (const auto wish = FirstWish(o)) {
      return ExtensionProblem{false, *wish + " needs a libvandrel with the host extension; "
                                             "this one has none"};
    }
    return std::nullopt;
  }
  const struct {
    const char* name;
    bool value;
  } settings[] = {{"mp4.faststart", o.faststart},
                  {"mp4.fragmented", o.fragmented},
                  {"metadata", !o.noMetadata},
                  {"chapters", !o.noChapters},
                  // The sizes the command computed are exact unless --round16 says otherwise.
                  {"picture.exact_size", !o.round16}};
  for (const auto& setting : settings) {
    if (extension->SetOptionBool(setting.name, setting.value) != VANDREL_EXT_OK) {
      return ExtensionProblem{false, std::string("the library refused the option ") + setting.name};
    }
  }
  // Audio: a library from before audio knows none of these, and writes video only.
  const char* const modes[] = {"none", "copy", "aac", "auto"};
  extension->SetOptionString("audio", modes[static_cast<int>(o.audio)]);
  extension->SetOptionString("audio.streams",
                             o.audioStreams == AudioStreams::All ? "all" : "first");
  if (o.audioBitrate) extension->SetOptionInt("audio.bitrate", *o.audioBitrate);
  if (const auto problem = ApplyRange(*extension, o)) return problem;
  // Segments side by side where the library finds they pay (auto), unless the user says
  // otherwise. A library without the option runs one stream.
  const std::string parallel = o.parallel.value_or("auto");
  if (extension->SetOptionString("parallel", parallel.c_str()) != VANDREL_EXT_OK && o.parallel &&
      *o.parallel != "off") {
    return ExtensionProblem{true, "invalid value '" + parallel +
                                      "' for --parallel (expected auto, off or 1 to 256)"};
  }
  return ApplyEffort(*extension, o);
}

std::optional<ExtensionProblem> CheckExtensionOptions(const Options& o) {
  if (!o.quality && !o.preset && !o.tune && !o.qpmin && !o.parallel) return std::nullopt;
  const CreatedTranscoder created = CreateTranscoder();
  if (!created.transcoder) return std::nullopt;  // reported where the job needs it
  return ApplyExtensionOptions(*created.transcoder, o);
}

}  // namespace vandrel_cli
