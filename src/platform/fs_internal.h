#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace korvo {
// The regular file at `path`, opened for reading without following a final link or waiting on a
// pipe; anything else there is refused.
Result<file> openRegular(const std::string& path);

// What a Windows directory entry is, from its attributes and, for a reparse point, its tag: only
// name surrogates (symbolic links, junctions, mount points) are links; other reparse points
// (deduplicated files, cloud placeholders, WOF-compressed files) are the file or directory they
// hold. A tag that could not be read (0) counts as a link, as the safe answer.
fileKind windowsEntryKind(uint32_t attributes, uint32_t reparseTag);

// Removes one entry removeAll has reached, as lstat saw it: a file, a link, or a directory whose
// entries it has just removed. Missing is success.
Error removeEntry(const std::string& path, fileKind kind, std::chrono::milliseconds busyWait);
}  // namespace korvo
