// A segment read through a FIFO while it is written (a fragmented MP4 with B pictures in a
// pyramid, fragments that end inside a group of pictures): every picture comes in decode
// order with its true place in showing order, and a stream cut off anywhere gives a prefix
// of them with their true places, never a picture placed where one lost after it belongs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "output/SegmentStream.h"
#include "segments/SegmentFile.h"
#include "support/FFmpegApi.h"

using testing_support::RunFfmpeg;
using testing_support::ScratchDir;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Given {
  std::vector<int64_t> shown;  // per picture given, in decode order
  bool refused = false;
};

// What a CSegmentStream gives of `bytes` written into a FIFO at `fifo`; `finished`: the
// writer completed the stream.
Given ReadThroughFifo(const std::string& fifo, const std::string& bytes, bool finished) {
  Given given;
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    ADD_FAILURE() << "no FIFO";
    return given;
  }
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);  // waits for the reader
    out << bytes;
  });
  CSegmentStream stream(fifo, [finished] { return finished; });
  std::string why;
  if (stream.Open(&why)) {
    PacketPtr packet(GetAVCodecApi().av_packet_alloc());
    int64_t shown = 0;
    for (;;) {
      const CSegmentStream::Read read = stream.Next(&packet, &shown, &why);
      if (read != CSegmentStream::Read::kPicture) {
        given.refused = read == CSegmentStream::Read::kRefused;
        break;
      }
      given.shown.push_back(shown);
      GetAVCodecApi().av_packet_unref(packet.get());
    }
  }
  stream.Drain();
  writer.join();
  std::remove(fifo.c_str());
  return given;
}

TEST(SegmentStreamTest, GivesEachPictureItsPlaceAlsoWhenCutOff) {
  const ScratchDir dir;
  const std::string file = dir.File("fragments.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=192x128:rate=30", "-t", "4",
                         "-c:v", "libx264", "-g", "60", "-bf", "3", "-x264-params", "b-pyramid=normal",
                         "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                         "-frag_duration", "300000", file}));
  CSegmentFile whole(file);
  std::string why;
  ASSERT_TRUE(whole.Describe(&why)) << why;
  const std::vector<size_t>& order = whole.ShowOrder();
  std::vector<int64_t> places(order.size());
  for (size_t rank = 0; rank < order.size(); ++rank) places[order[rank]] = int64_t(rank);

  const std::string bytes = ReadAll(file);
  const Given all = ReadThroughFifo(dir.File("all"), bytes, true);
  EXPECT_FALSE(all.refused);
  EXPECT_EQ(all.shown, places);
  // Cut inside fragments and pictures, all along the stream.
  for (int step = 4; step < 80; ++step) {
    const double share = step / 80.0;
    const auto cut = static_cast<size_t>(share * static_cast<double>(bytes.size()));
    const Given part = ReadThroughFifo(dir.File("part"), bytes.substr(0, cut), false);
    EXPECT_FALSE(part.refused) << share;
    ASSERT_LT(part.shown.size(), places.size()) << share;
    // Half of the stream holds a good part of its pictures (the last few are uncertain).
    if (step >= 40) {
      EXPECT_GE(part.shown.size(), places.size() / 4) << share;
    }
    for (size_t i = 0; i < part.shown.size(); ++i) {
      EXPECT_EQ(part.shown[i], places[i]) << "picture " << i << " of a stream cut at " << share;
    }
  }
}

}  // namespace
