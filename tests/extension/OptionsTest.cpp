// Options by name: documented defaults, typed values, refusals that change nothing, and
// values that a job takes when it is started, not later.
#include <gtest/gtest.h>

#include <string>

#include "extension/ExtensionSupport.h"
#include "transcoder/ClipSupport.h"

using extension_test::BoxOrder;
using extension_test::Transcoder;
using testing_support::ScratchDir;

namespace {

const char* const kBoolOptions[] = {"mp4.faststart", "mp4.fragmented", "metadata", "chapters"};

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(t.extension, nullptr) << extension_test::Library().error; }
  Transcoder t;
};

TEST_F(OptionsTest, DefaultsAreOffAndValuesRoundTrip) {
  IVandrelExtension& x = *t.extension;
  for (const char* name : kBoolOptions) {
    SCOPED_TRACE(name);
    bool value = true;
    ASSERT_EQ(x.GetOptionBool(name, &value), VANDREL_EXT_OK);
    EXPECT_FALSE(value);
    ASSERT_EQ(x.SetOptionBool(name, true), VANDREL_EXT_OK);
    ASSERT_EQ(x.GetOptionBool(name, &value), VANDREL_EXT_OK);
    EXPECT_TRUE(value);
  }
}

TEST_F(OptionsTest, RefusalsChangeNothing) {
  IVandrelExtension& x = *t.extension;
  int64_t number = 0;
  char text[16];
  bool flag = false;
  struct Case {
    const char* what;
    int32_t result;
    int32_t expected;
  } cases[] = {
      {"unknown name", x.SetOptionBool("mp4.fast_start", true), VANDREL_EXT_UNKNOWN_OPTION},
      {"unknown get", x.GetOptionBool("fragmented", &flag), VANDREL_EXT_UNKNOWN_OPTION},
      {"int for bool", x.SetOptionInt("mp4.faststart", 1), VANDREL_EXT_BAD_VALUE},
      {"text for bool", x.SetOptionString("metadata", "true"), VANDREL_EXT_BAD_VALUE},
      {"get int of bool", x.GetOptionInt("chapters", &number), VANDREL_EXT_BAD_VALUE},
      {"get text of bool", x.GetOptionString("chapters", text, sizeof text), VANDREL_EXT_BAD_VALUE},
      {"null name", x.SetOptionBool(nullptr, true), VANDREL_EXT_INVALID_ARGUMENT},
      {"empty name", x.SetOptionBool("", true), VANDREL_EXT_INVALID_ARGUMENT},
      {"null text", x.SetOptionString("metadata", nullptr), VANDREL_EXT_INVALID_ARGUMENT},
      {"null result", x.GetOptionBool("metadata", nullptr), VANDREL_EXT_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  for (const char* name : kBoolOptions) {
    bool value = true;
    ASSERT_EQ(x.GetOptionBool(name, &value), VANDREL_EXT_OK);
    EXPECT_FALSE(value) << name;
  }
}

// A value set after Start belongs to the next job: the first output keeps the index at the
// end even though mp4.faststart was set while it was being made, the second has it first.
TEST_F(OptionsTest, ValuesApplyFromTheNextStart) {
  ScratchDir dir;
  ASSERT_TRUE(clip_support::MakeClip(dir.File("in.mp4")));
  t.Start(dir.File("in.mp4"), dir.File("first.mp4"));
  ASSERT_EQ(t.extension->SetOptionBool("mp4.faststart", true), VANDREL_EXT_OK);
  ASSERT_EQ(t.Wait(), 0);
  ASSERT_EQ(t.Run(dir.File("in.mp4"), dir.File("second.mp4")), 0);
  EXPECT_EQ(BoxOrder(dir.File("first.mp4")), "ftyp free mdat moov");
  EXPECT_EQ(BoxOrder(dir.File("second.mp4")), "ftyp moov free mdat");
}

}  // namespace
