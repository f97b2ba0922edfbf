// The metadata and chapters options: the source's global tags, the video stream's language
// and the chapters come through into MP4 and Matroska when asked for, and nothing of them
// does by default.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extension/ExtensionSupport.h"
#include "transcoder/ClipSupport.h"

using extension_test::Transcoder;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::ScratchDir;

namespace {

constexpr const char kChapters[] =
    ";FFMETADATA1\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Opening\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Closing\n";

// What ffprobe shows for `entries`, one "key=value" line each, in its order.
std::vector<std::string> Probe(const std::string& file, const std::string& entries) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             entries, "-of", "default=nw=1", file});
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The global tags and the video stream's language, keys in lower case (Matroska keeps
// them in upper case), sorted; then the chapters in their order.
std::vector<std::string> Tags(const std::string& file) {
  std::vector<std::string> tags =
      Probe(file, "format_tags=title,date,location,comment:stream_tags=language");
  for (std::string& line : tags) {
    for (size_t i = 0; i < line.size() && line[i] != '='; ++i) line[i] = std::tolower(line[i]);
  }
  std::sort(tags.begin(), tags.end());
  for (const std::string& line : Probe(file, "chapter=start_time,end_time:chapter_tags=title"))
    tags.push_back(line);
  return tags;
}

TEST(Tags, MetadataAndChaptersComeThroughWhenAskedFor) {
  ScratchDir dir;
  std::ofstream(dir.File("chapters.txt")) << kChapters;
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-i",
                         dir.File("chapters.txt"), "-t", "2", "-map", "0:v", "-map_chapters", "1",
                         "-c:v", "libx264", "-preset", "ultrafast", "-metadata", "title=A Title",
                         "-metadata", "date=2024-05-06", "-metadata", "location=+48.8583+002.2945/",
                         "-metadata", "comment=made by the test", "-metadata:s:v:0",
                         "language=ger", dir.File("in.mkv")}));
  const std::vector<std::string> copied{
      "tag:comment=made by the test", "tag:date=2024-05-06", "tag:language=ger",
      "tag:location=+48.8583+002.2945/", "tag:title=A Title",
      "start_time=0.000000", "end_time=1.000000", "TAG:title=Opening",
      "start_time=1.000000", "end_time=2.000000", "TAG:title=Closing"};
  struct Case {
    const char* file;
    int32_t container;
    bool copy;
    std::vector<std::string> tags;
  } cases[] = {
      {"copied.mp4", 0, true, copied},
      {"copied.mkv", 1, true, copied},
      {"plain.mp4", 0, false, {"tag:language=und"}},
      {"plain.mkv", 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Transcoder t;
    ASSERT_NE(t.extension, nullptr);
    if (c.copy) {
      ASSERT_EQ(t.extension->SetOptionBool("metadata", true), VANDREL_EXT_OK);
      ASSERT_EQ(t.extension->SetOptionBool("chapters", true), VANDREL_EXT_OK);
    }
    ASSERT_EQ(t.Run(dir.File("in.mkv"), dir.File(c.file), c.container, 160, 128), 0);
    EXPECT_EQ(Tags(dir.File(c.file)), c.tags);
    EXPECT_TRUE(clip_support::DecodesCleanly(dir.File(c.file)));
  }
}

}  // namespace
