#include "decoder/LocalFileInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {
// How long one wait for data lasts before the interrupt callback is asked again.
constexpr int kWaitSliceMs = 20;
// What the files that an input names may be opened with (a playlist's segments, the keys
// of encrypted ones): the local protocols that FFmpeg allows a local file to name.
constexpr char kNestedProtocols[] = "file,crypto,data";
}  // namespace

CLocalFileInput::CLocalFileInput()
    : avformat_(GetAVFormatApi()), avutil_(GetAVUtilApi()) {}

CLocalFileInput::~CLocalFileInput() { Close(); }

bool CLocalFileInput::Open(const char* path, const AVIOInterruptCB& interrupt) {
  Close();
  interrupt_ = interrupt;
  // Without O_NONBLOCK, opening a FIFO and reading it would block in the kernel, where
  // no interrupt callback can reach; every wait happens in WaitForData instead.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  mode_t mode = 0;
  if (fd < 0 || !file_.Attach(fd, this, &Read, nullptr, &mode)) return false;
  fifo_ = S_ISFIFO(mode);
  regular_ = S_ISREG(mode);
  return true;
}

AVFormatContext* CLocalFileInput::OpenDemuxer(const char* path, const AVIOInterruptCB& interrupt,
                                              int* error) {
  if (!Open(path, interrupt)) {
    *error = AVERROR(errno);
    return nullptr;
  }
  *error = AVERROR(ENOMEM);
  AVFormatContext* opened = avformat_.avformat_alloc_context();
  if (!opened) return nullptr;
  opened->pb = Context();
  opened->interrupt_callback = interrupt;
  opened->protocol_whitelist = avutil_.av_strdup(kNestedProtocols);
  if (!opened->protocol_whitelist) {
    avformat_.avformat_free_context(opened);
    return nullptr;
  }
  // The name serves the format's guess from the extension and the names of the files the
  // input refers to, which are relative to it: "file:" keeps a colon in a relative path
  // from naming a protocol there. A failed open frees the context.
  const std::string url = std::string("file:") + path;
  *error = avformat_.avformat_open_input(&opened, url.c_str(), nullptr, nullptr);
  return *error == 0 ? opened : nullptr;
}

void CLocalFileInput::Close() {
  file_.Close();
  fifo_ = false;
  regular_ = false;
}

bool CLocalFileInput::Interrupted() const {
  return interrupt_.callback != nullptr && interrupt_.callback(interrupt_.opaque) != 0;
}

bool CLocalFileInput::WaitForData(bool sawEnd, bool* ended) const {
  *ended = false;
  for (;;) {
    if (Interrupted()) return false;
    pollfd waiting{file_.fd(), POLLIN, 0};
    const int ready = poll(&waiting, 1, kWaitSliceMs);
    if (ready < 0 && errno != EINTR) return true;  // the read that follows reports it
    if (ready <= 0) continue;
    // A FIFO reports a hang-up only once a writer has come and gone; before the first
    // writer it reports nothing, and the wait goes on.
    *ended = sawEnd && (waiting.revents & POLLIN) == 0 && (waiting.revents & POLLHUP) != 0;
    return true;
  }
}

int CLocalFileInput::Read(void* opaque, uint8_t* buffer, int size) {
  auto& self = *static_cast<CLocalFileInput*>(opaque);
  for (;;) {
    const ssize_t got = read(self.file_.fd(), buffer, static_cast<size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return AVERROR(errno);
    if (got == 0 && !self.fifo_) return AVERROR_EOF;
    bool ended = false;
    if (!self.WaitForData(got == 0, &ended)) return AVERROR_EXIT;
    if (ended) return AVERROR_EOF;
  }
}
