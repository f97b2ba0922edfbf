/*
 * Drives transcoding jobs for the tests, builds clean and damaged source files, and measures
 * outputs and process resources. A test prepares a Transcoder with paths and params, then passes
 * it to RunToEnd, which starts the job, polls it and collects a JobEnd. Clips and output checks
 * run ffmpeg and ffprobe as separate programs, while thread, descriptor and resident memory counts
 * come from /proc. Failures come back as false, -1 or an unfinished JobEnd, so the tests must
 * check them.
 */
#include "reliability/Reliability.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/TestSupport.h"

namespace reliability {

// Widens one char to one UTF-16 unit without decoding, which is right only for ASCII: a two-byte
// UTF-8 letter would become two wrong units.
std::u16string ToUtf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

namespace {

int CountEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  int count = 0;
  // Skipping names with a leading dot drops the "." and ".." entries, which are neither threads
  // nor descriptors.
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

}  // namespace

Transcoder::Transcoder() { CreateVandrel(&object_); }

Transcoder::~Transcoder() { Release(); }

void Transcoder::Release() {
  if (object_) FreeVandrel(object_);
  // Cleared so that a later Release or the destructor does not free the object twice.
  object_ = nullptr;
}

void Transcoder::Prepare(const std::string& input, const std::string& output,
                         const TranscoderParams& params) {
  object_->SetInputFile(ToUtf16(input).c_str());
  object_->SetOutputFile(ToUtf16(output).c_str());
  object_->SetParams(&params);
}

TranscoderParams Transcoder::Defaults() const {
  TranscoderParams params{};
  object_->GetDefaultParams(&params);
  return params;
}

JobEnd RunToEnd(Transcoder& transcoder, std::chrono::milliseconds patience) {
  JobEnd end;
  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + patience;
  transcoder->Start();
  // Until the job begins, the object still shows the previous job's progress; the job
  // then starts again from 0. Any other step back is wrong.
  double previous = 0.0;
  bool begun = false;
  while (!transcoder->IsFinished()) {
    // Starts out of range, so a GetProgress that stores nothing is caught by the check below.
    double progress = -1;
    transcoder->GetProgress(&progress);
    // With polls of 1.0, 0.0, 0.3, 0.0, the first drop is the new job beginning; the second finds
    // begun already set and marks the progress as not sane.
    const bool restart = !begun && progress == 0.0 && previous > 0.0;
    if (restart) begun = true;
    // The range test is negated so that NaN, which fails every comparison, counts as out of range
    // too.
    if (!(progress >= 0.0 && progress <= 1.0) || (progress < previous && !restart)) {
      end.progressSane = false;
    }
    previous = progress;
    if (std::chrono::steady_clock::now() > deadline) {
      end.elapsed = patience;
      // This leaves the transcoder holding null, so the caller must check finished before using it
      // again.
      transcoder.Abandon();  // Stop or FreeVandrel would wait for the hung job
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  transcoder->Stop();
  end.finished = true;
  end.status = transcoder->GetStatus();
  transcoder->GetProgress(&end.progress);
  if (!(end.progress >= 0.0 && end.progress <= 1.0)) end.progressSane = false;
  end.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  return end;
}

bool MakeClip(const std::string& path, const std::string& size, double seconds,
              const std::string& codec, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-f",          "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                                "-t",          std::to_string(seconds),
                                "-c:v",        codec,   "-pix_fmt", "yuv420p"};
  if (codec == "libx264") args.insert(args.end(), {"-preset", "ultrafast", "-bf", "0"});
  // These follow the -i input, so ffmpeg applies them to the output: "-f matroska" here sets the
  // container and leaves the lavfi input alone.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path);
  return testing_support::RunFfmpeg(args);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

bool CopyTruncated(const std::string& from, const std::string& to, double fraction) {
  const std::string bytes = ReadFile(from);
  if (bytes.empty()) return false;
  return WriteFile(to, bytes.substr(0, static_cast<size_t>(bytes.size() * fraction)));
}

bool CopyDamaged(const std::string& from, const std::string& to, double fraction, size_t count) {
  std::string bytes = ReadFile(from);
  const size_t at = static_cast<size_t>(bytes.size() * fraction);
  // A range that runs past the end is refused, not shortened: 1000 bytes at 0.9 with a count of
  // 200 would need 1100.
  if (bytes.empty() || at + count > bytes.size()) return false;
  for (size_t i = at; i < at + count; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  return WriteFile(to, bytes);
}

bool CopyPatched(const std::string& from, const std::string& to, const std::string& what,
                 const std::string& with) {
  std::string bytes = ReadFile(from);
  bool found = false;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // matched again.
  for (size_t at = bytes.find(what); at != std::string::npos; at = bytes.find(what, at + with.size())) {
    bytes.replace(at, what.size(), with);
    found = true;
  }
  return found && WriteFile(to, bytes);
}

int CountFrames(const std::string& file) {
  const testing_support::ProgramResult r = testing_support::RunProgram(
      {"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-count_frames", "-show_entries",
       "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file});
  if (r.exitCode != 0 || r.output.empty()) return -1;
  return std::atoi(r.output.c_str());
}

bool ReadsToTheEnd(const std::string& file) {
  const testing_support::ProgramResult r = testing_support::RunProgram(
      {"ffmpeg", "-nostdin", "-v", "fatal", "-i", file, "-f", "null", "-"});
  return r.exitCode == 0 && r.output.empty();
}

int64_t FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

int CountThreads() { return CountEntries("/proc/self/task"); }

// The descriptor of the listing itself is not counted.
int CountOpenFds() { return CountEntries("/proc/self/fd") - 1; }

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  // The first two fields of statm are total and resident size, both in pages, hence the scaling
  // below.
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int64_t HeapBytesInUse() {
  const struct mallinfo2 heap = mallinfo2();
  return static_cast<int64_t>(heap.uordblks + heap.hblkhd);
}

int SettledThreads(int baseline) {
  int count = CountThreads();
  // At most 200 waits of 10 ms, and none when the count is already at or below the baseline.
  for (int i = 0; i < 200 && count > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = CountThreads();
  }
  return count;
}

}  // namespace reliability
