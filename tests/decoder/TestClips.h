// Small input files for the decoder tests, made with the ffmpeg program on first use and
// kept in one scratch folder for the whole test program.
#pragma once

#include <cstdint>
#include <string>

namespace decoder_test {

// The path of the named clip, made on first use; fails the test (ADD_FAILURE) and returns
// the path anyway when ffmpeg cannot make it. Names:
//   bframes.mp4        320x240, 25/s, 2 s, H.264 with 2 B pictures, index first
//   audio_first.mkv    audio stream 0, 160x120 video stream 1, 1 s
//   two_video.mkv      video 160x120 for 1 s, then video 96x64 for 2 s
//   audio_only.m4a     AAC only
//   plain.mkv          64x48 H.264, 2 s (no stream duration, no stream bit rate)
//   raw_aspect.mkv     64x48 raw video, display aspect 16:9 only in the container
//   negative_start.mkv video from 0, Opus audio before it
//   frames.mjpeg       bare JPEG pictures: no duration, no start time, full range
//   unknown_codec.mkv  a video track whose codec FFmpeg does not know
//   changing.h264      H.264 of 320x240, then 160x120, then 480x360 (25 pictures each)
const std::string& Clip(const std::string& name);

// What `ffprobe -count_frames` counts in the n-th video stream.
int64_t ProbeFrameCount(const std::string& path, int videoStream = 0);
// One value that ffprobe shows, e.g. ProbeValue(path, "format=start_time").
std::string ProbeValue(const std::string& path, const std::string& entry,
                       const std::string& streams = "");

}  // namespace decoder_test
