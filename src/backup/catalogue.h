#pragma once
// The backups under <root>/backup that can really be rolled back to: complete, with a main
// program that reports its version, newest first.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvo {

class app;

struct backupInfo {
  std::string name;      // the directory's own name
  std::string path;      // <root>/backup/<name>
  std::string version;   // what the backup's main program reports; never empty in a listed entry
  std::string database;  // "sqlite", "mysql" or "postgresql", as the backup was taken
  bool databaseIncluded = false;
  int64_t modified = 0;  // the directory's modification time, nanoseconds since 1970 UTC
};

// Built afresh on every call. A backup without its descriptor (written last) is incomplete and is
// not listed. A missing backup directory is an empty list; any other failure to
// read it is returned unchanged. The version probes run a few at a time, each bounded by
// a.limits.backupProbe.
Result<std::vector<backupInfo>> listBackups(const app& a);

// The backup directories that lack their descriptor, written last: backups cut short or failed
// half-way, newest first. Their main programs are not run; nothing is offered from them.
std::vector<backupInfo> incompleteBackups(const app& a);
// Warns of the newest incomplete backup when no interrupted change's marker explains it: a run
// killed while it copied leaves one, and may have left the main program stopped.
void warnIncompleteBackup(app& a);

// bin, korvo and static are directories and korvo/<main program> a regular file, all judged
// without following links.
bool validBackup(const std::string& dir);

// The first line of "<executable> --version", trimmed; empty when it cannot be run, fails or
// outlives `limit` (it is killed then).
std::string binaryVersion(const std::string& executable, std::chrono::milliseconds limit);

// "sqlite（含数据）", "sqlite（不含数据）" or "<type>（需外部恢复）".
std::string databaseLabel(const backupInfo& backup);

// The title and one row per backup (or "没有可用备份") on the tool's standard output, then one row
// for each backup directory without its descriptor, version "未知" and label "不完整"; columns are
// padded by display width so that Chinese labels stay aligned.
void printBackups(app& a, const std::vector<backupInfo>& backups);

}  // namespace korvo
