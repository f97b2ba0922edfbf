// What an input file may make FFmpeg open: other files, never a network address (FFmpeg
// gives a file it opens only the local protocols as its own whitelist).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "common/TestSupport.h"
#include "decoder/FrameConverter.h"
#include "decoder/VideoDecoder.h"

namespace {

// A loopback listener that counts the connections made to it and closes each at once.
class CountingListener {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back. The thread starts last, when the descriptor and the port are already set.
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd waiting{fd_, POLLIN, 0};
        // The wait ends after 20 ms even without a connection, so the loop soon sees done_; a
        // blocking accept could hold up the join in the destructor for good.
        if (poll(&waiting, 1, 20) > 0) {
          const int client = accept(fd_, nullptr, nullptr);
          if (client >= 0) {
            ++connections_;
            close(client);
          }
        }
      }
    });
  }
  // The thread must have ended before the descriptor is closed, or it would go on polling a number
  // that may by then belong to something else.
  ~CountingListener() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A playlist of a single segment, marked as complete by its end tag, so the reader does not wait
// for more. The temporary stream closes at the end of the statement, which puts the text on disk
// before anyone opens it.
void WritePlaylist(const std::string& path, const std::string& segment) {
  std::ofstream(path) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
                      << "#EXTINF:1.0,\n" << segment << "\n#EXT-X-ENDLIST\n";
}

// Returns the number of pictures decoded, which is 0 both when the input does not open and when
// its decoder does not start; `opened` tells the first case apart.
int DecodeAll(const std::string& path, bool* opened) {
  CVideoDecoder decoder;
  CFrameConverter converter;
  *opened = decoder.OpenInput(path.c_str());
  int pictures = 0;
  if (*opened) {
    VideoStreamInfo info{};
    decoder.GetStreamInfo(0, &info);
    converter.Configure(info.pixelFormat, info.width, info.height, 0, 0, 0, 0);
    int64_t timestamp = 0;
    if (decoder.InitDecoder(info.streamIndex))
      while (decoder.DecodeFrame(&timestamp, converter)) ++pictures;
  }
  decoder.Close();
  return pictures;
}

TEST(InputProtocols, PlaylistReachesLocalSegmentsButNoNetworkAddress) {
  testing_support::ScratchDir dir;
  ASSERT_TRUE(testing_support::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25",
                                          "-t", "1", "-c:v", "mpeg2video", "-f", "mpegts",
                                          dir.File("segment.ts")}));
  bool opened = false;
  WritePlaylist(dir.File("local.m3u8"), "segment.ts");
  // One second at 25 pictures a second. This shows that playlists work at all, so the zero below
  // comes from the address and not from the format.
  EXPECT_EQ(DecodeAll(dir.File("local.m3u8"), &opened), 25);
  EXPECT_TRUE(opened);

  CountingListener listener;
  WritePlaylist(dir.File("remote.m3u8"),
                "http://127.0.0.1:" + std::to_string(listener.port()) + "/segment.ts");
  EXPECT_EQ(DecodeAll(dir.File("remote.m3u8"), &opened), 0);
  EXPECT_EQ(listener.connections(), 0);
}

}  // namespace
