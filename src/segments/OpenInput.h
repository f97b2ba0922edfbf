// Opens a local file for demuxing and reads its streams' description.
// An audio stream whose parameters the first look did not find gets a second, longer look
// (decoder/StreamInfo.h), as the job that transcodes the same file gives it.
#pragma once

#include <string>

#include "support/FFmpegPtr.h"

// The open input, or null with `why` set ("cannot be opened: No such file or directory").
// The path is a local file whatever it holds: a colon in it names no FFmpeg protocol.
InputContextPtr OpenInput(const std::string& path, std::string* why);
