// The extension's safety both ways: hosts of the previous release run unchanged, hosts of
// the extension learn cleanly that an older library lacks it, and the table is handed out
// only for the versions the library knows.
#include <gtest/gtest.h>

#include <string>

#include "extension/ExtensionSupport.h"
#include "transcoder/ClipSupport.h"

using clip_support::CountFrames;
using clip_support::MakeClip;
using clip_support::ProbeVideo;
using testing_support::RunProgram;
using testing_support::ScratchDir;

namespace {

TEST(ExtensionAbi, HostOfThePreviousReleaseRunsUnchanged) {
  ScratchDir dir;
  ASSERT_TRUE(MakeClip(dir.File("in.mp4")));
  const auto r = RunProgram(extension_test::HostCommand(
      {PREVIOUS_HOST, VANDREL_LIBRARY, dir.File("in.mp4"), dir.File("out.mp4")}));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("defaults=ok status=0 "), std::string::npos) << r.output;
  EXPECT_EQ(CountFrames(dir.File("out.mp4")), 26);  // the last picture is sent twice
  EXPECT_EQ(ProbeVideo(dir.File("out.mp4"), "stream=width,height"),
            (std::vector<std::string>{"160", "128"}));
}

// The same host binary against both libraries: with the extension it uses it, against a
// library that does not export it (the previous release's export list) it says so and
// transcodes with the four exports alone.
TEST(ExtensionAbi, ExtensionHostFindsOutWhetherTheLibraryHasIt) {
  ScratchDir dir;
  ASSERT_TRUE(MakeClip(dir.File("in.mp4")));
  struct Case {
    const char* library;
    const char* answer;
  } cases[] = {{VANDREL_LIBRARY, "extension: version 1\n"},
               {WITHOUT_EXTENSION_LIBRARY, "extension: not available\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    const std::string out = dir.File("out.mp4");
    const auto r = RunProgram(extension_test::HostCommand(
        {EXTENSION_HOST, c.library, dir.File("in.mp4"), out, "mp4.faststart=true"}));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(c.answer), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("status=0\n"), std::string::npos) << r.output;
    EXPECT_EQ(CountFrames(out), 26);
  }
}

// Hosts that never ask for exact sizes, with the extension or without it, keep the
// rounding to multiples of 16 they were built for (1080 lines become 1072); a host that
// sets picture.exact_size gets its 1080.
TEST(ExtensionAbi, SizesStayRoundedUnlessTheHostAsksForExactOnes) {
  ScratchDir dir;
  ASSERT_TRUE(MakeClip(dir.File("in.mp4"), "320x240", "0.4"));
  const struct {
    const char* library;
    const char* option;
    const char* height;
  } cases[] = {{VANDREL_LIBRARY, "metadata=false", "1072"},
               {WITHOUT_EXTENSION_LIBRARY, "metadata=false", "1072"},
               {VANDREL_LIBRARY, "picture.exact_size=true", "1080"}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " " + c.option);
    const std::string out = dir.File("out" + std::to_string(run++) + ".mp4");
    const auto r = RunProgram(extension_test::HostCommand(
        {EXTENSION_HOST, c.library, dir.File("in.mp4"), out, "size=1920x1080", c.option}));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("status=0\n"), std::string::npos) << r.output;
    EXPECT_EQ(ProbeVideo(out, "stream=width,height"),
              (std::vector<std::string>{"1920", c.height}));
  }
}

TEST(ExtensionAbi, TableIsHandedOutForKnownVersionsOnly) {
  HostApi& api = extension_test::Library();
  ASSERT_TRUE(api.Bound()) << api.error;
  const auto entry = reinterpret_cast<VandrelGetExtensionFunction>(
      dlsym(api.handle, VANDREL_EXTENSION_ENTRY));
  ASSERT_NE(entry, nullptr);
  extension_test::Transcoder t;
  ASSERT_NE(t.transcoder, nullptr);
  struct Case {
    IVideoTranscoder* transcoder;
    uint32_t version;
    int32_t result;
  } cases[] = {{t.transcoder, 1, VANDREL_EXT_OK},
               {t.transcoder, 0, VANDREL_EXT_NOT_AVAILABLE},
               {t.transcoder, 2, VANDREL_EXT_NOT_AVAILABLE},
               {nullptr, 1, VANDREL_EXT_INVALID_ARGUMENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    IVandrelExtension* extension = reinterpret_cast<IVandrelExtension*>(&t);  // a sentinel
    EXPECT_EQ(entry(c.transcoder, c.version, &extension), c.result);
    if (c.result == VANDREL_EXT_OK) {
      ASSERT_EQ(extension, t.extension);  // one table per transcoder
      EXPECT_GE(extension->Version(), c.version);
    } else {
      EXPECT_EQ(extension, nullptr);
    }
  }
  EXPECT_EQ(entry(t.transcoder, 1, nullptr), VANDREL_EXT_INVALID_ARGUMENT);
}

}  // namespace
