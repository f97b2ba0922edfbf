// Whether two paths name one file, so that a job never opens its input for writing.
#pragma once

#include <string>

// True when both paths name an existing file and it is the same one: the same device and
// inode once every symbolic link is followed, so that "./name", a link to it and a hard
// link all count. A path that does not exist (yet) names no file.
bool IsSameFile(const std::string& first, const std::string& second);
