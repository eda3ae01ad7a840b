#include "frame/copytree.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "platform/fs.h"

namespace korvo {
namespace {

struct fileCopy {
  std::string source, target;
  uint32_t mode;
  bool flushed = false;
};

struct directoryCopy {
  std::string target;
  uint32_t mode;
  bool created;
  size_t depth;
};

// A tree laid out in the order a copy one entry at a time takes: directories are made during the
// walk, files are copied after it by the workers.
struct treeCopy {
  std::vector<fileCopy> files;
  std::vector<directoryCopy> directories;
};

// A read-only file cannot be opened for writing, but its directory may still take a new file:
// the copy goes to a temporary name that then replaces the target, with the target's own bits.
Error replaceThroughTemporary(file& in, const std::string& target, uint32_t targetMode, bool flush, bool& flushed) {
  auto out = createTemp(dirName(target), "." + baseName(target) + ".*");
  if (!out) return out.error();
  const std::string temp = out->path();
  Error e = copyFileContent(in, *out);
  if (!e && flush) {
    auto done = flushWritten(*out);
    if (!done) e = done.error();
    else flushed = *done;
  }
  if (Error closed = out->close(); !e) e = closed;
  if (!e) e = setMode(temp, targetMode & 0777);
  if (!e) e = renameReplace(temp, target);
  if (e) (void)removeFile(temp);
  return e;
}

Error copyFile(fileCopy& job, bool flush, bool link) {
  auto existing = lstatPath(job.target);
  bool fresh = existing && !existing->exists();
  const bool regularTarget = existing && existing->kind == fileKind::regular;
  // A target that is the source under a second name already holds its bytes: opening it for the
  // copy would empty both.
  if (regularTarget && sameFile(job.source, job.target) == true) {
    if (link) return {};
    if (Error e = removeFile(job.target)) return e;
    fresh = true;
  }
  // A read-only file is copied: the attribute belongs to the content, and a removal that lifts it
  // from one name would lift it from both.
  if (link && (job.mode & 0200) && (fresh || regularTarget)) {
    if (!fresh)
      if (Error e = removeFile(job.target)) return e;
    fresh = true;
    if (!linkFile(job.source, job.target)) return {};
  }
  auto in = openRead(job.source);
  if (!in) return in.error();
  // An existing file keeps its own bits: the mode only matters when the file is new, and asking
  // Windows for a read-only overwrite would change the existing file's attributes.
  auto out = createTruncate(job.target, fresh ? job.mode : 0666);
  if (!out && !fresh && existing && existing->kind == fileKind::regular && out.error().is(systemErrorKind::accessDenied))
    return replaceThroughTemporary(*in, job.target, existing->mode, flush, job.flushed);
  if (!out) return out.error();
  Error failure = copyFileContent(*in, *out);
  if (!failure && flush) {
    auto done = flushWritten(*out);
    if (!done) failure = done.error();
    else job.flushed = *done;
  }
  Error closeFailure = out->close();
  (void)in->close();
  if (failure) return failure;
  return closeFailure;
}

Error refusal(const std::string& source) { return errorf("拒绝复制特殊文件: %s", source); }

Error walk(const std::string& source, const std::string& target, size_t depth, treeCopy& tree) {
  auto info = lstatPath(source);
  if (!info) return info.error();
  uint32_t mode = info->mode & 0777;
  switch (info->kind) {
    case fileKind::regular: tree.files.push_back({source, target, mode}); return {};
    case fileKind::directory: break;
    case fileKind::missing: {
      // The look-up answers "missing" without an error; the open gives the system's own.
      auto open = openRead(source);
      if (!open) return open.error();
      return refusal(source);
    }
    default: return refusal(source);
  }
  auto before = lstatPath(target);
  bool created = before && !before->exists();
  // The owner keeps write access while filling the copy; the source's bits follow at the end.
  if (Error e = makeDirs(target, mode | 0700)) return e;
  tree.directories.push_back({target, mode, created, depth});
  auto entries = readDir(source);
  if (!entries) return entries.error();
  std::sort(entries->begin(), entries->end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  for (const auto& entry : *entries)
    if (Error e = walk(joinPath({source, entry.name}), joinPath({target, entry.name}), depth + 1, tree)) return e;
  return {};
}

// A hook of the caller's own records without a lock of its own: it is called one call at a time.
class durableSteps {
 public:
  explicit durableSteps(const durableWrites& d) : d_(d) {}
  Error file(const std::string& path) {
    if (!d_.hooked()) return d_.syncFile(path);
    std::lock_guard lock(mutex_);
    return d_.syncFile(path);
  }
  Error directory(const std::string& path) {
    if (!d_.hooked()) return d_.syncDir(path);
    std::lock_guard lock(mutex_);
    return d_.syncDir(path);
  }

 private:
  const durableWrites& d_;
  std::mutex mutex_;
};

// job(i) for each i below depths.size(), every directory after everything below it: level by
// level from the deepest, a level on the workers at once. Stops at the first level that fails.
Error runDeepestFirst(const std::vector<size_t>& depths, unsigned workers, const std::function<Error(size_t)>& job) {
  std::vector<size_t> order(depths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return depths[a] > depths[b]; });
  for (size_t begin = 0; begin < order.size();) {
    size_t end = begin;
    while (end < order.size() && depths[order[end]] == depths[order[begin]]) ++end;
    if (Error e = runParallel(end - begin, workers, [&](size_t i) { return job(order[begin + i]); })) return e;
    begin = end;
  }
  return {};
}

Error syncDirectories(const std::vector<directoryCopy>& directories, unsigned workers, durableSteps& steps) {
  std::vector<size_t> depths;
  for (const auto& d : directories) depths.push_back(d.depth);
  return runDeepestFirst(depths, workers, [&](size_t i) { return steps.directory(directories[i].target); });
}

Error syncFiles(const std::vector<fileCopy>& files, unsigned workers, durableSteps& steps) {
  return runParallel(files.size(), workers, [&](size_t i) {
    return files[i].flushed ? Error{} : steps.file(files[i].target);
  });
}

Error setDirectoryModes(const std::vector<directoryCopy>& directories) {
  // The deepest first, so no directory loses its owner's write access before its entries are in.
  for (auto d = directories.rbegin(); d != directories.rend(); ++d)
    if (d->created && (d->mode & 0700) != 0700)
      if (Error e = setMode(d->target, d->mode)) return e;
  return {};
}

Error makeDurable(const treeCopy& tree, unsigned workers, const durableWrites& durable) {
  durableSteps steps(durable);
  if (Error e = syncFiles(tree.files, workers, steps)) return e;
  return syncDirectories(tree.directories, workers, steps);
}

}  // namespace

copyOptions durableCopy(unsigned workers) {
  static const durableWrites platform;
  return {workers, &platform};
}

Error copyTree(const std::string& source, const std::string& target, const copyOptions& options) {
  treeCopy tree;
  // A refusal or failure met during the walk comes after every file the walk had listed, as it
  // would in a copy in order; the files before it are still copied, and fail first if they do.
  Error walkFailure = walk(source, target, 0, tree);
  // A hook sees every file itself, so the platform's early flush is left to it.
  const bool flush = options.durable && !options.durable->hooked();
  if (Error e = runParallel(tree.files.size(), options.workers, [&](size_t i) { return copyFile(tree.files[i], flush, options.linkFiles); }))
    return e;
  if (walkFailure) return walkFailure;
  if (Error e = setDirectoryModes(tree.directories)) return e;
  if (!options.durable) return {};
  return makeDurable(tree, options.workers, *options.durable);
}

namespace {

// One entry of a removal, in the order removeAll meets them: a directory after its entries.
struct removal {
  std::string path;
  bool directory;
  size_t depth;
  size_t firstEntry;  // a directory's entries are the removals from here to its own index
  Error failure;
};

void listRemovals(const std::string& path, size_t depth, std::vector<removal>& out) {
  auto info = lstatPath(path);
  if (!info || !info->exists()) {
    if (!info) out.push_back({path, false, depth, out.size(), info.error()});
    return;
  }
  const size_t first = out.size();
  if (info->kind == fileKind::directory) {
    auto entries = readDir(path);
    if (!entries) {
      out.push_back({path, true, depth, first, entries.error()});
      return;
    }
    for (const auto& entry : *entries) listRemovals(joinPath({path, entry.name}), depth + 1, out);
  }
  out.push_back({path, info->kind == fileKind::directory, depth, first, {}});
}

}  // namespace

Error removeTree(const std::string& path, unsigned workers, std::chrono::milliseconds busyWait) {
  std::vector<removal> items;
  listRemovals(path, 0, items);
  auto remove = [&](removal& r) {
    if (!r.failure) r.failure = removeAll(r.path, busyWait);
  };
  std::vector<size_t> files, directories, depths;
  for (size_t i = 0; i < items.size(); ++i) (items[i].directory ? directories : files).push_back(i);
  for (size_t at : directories) depths.push_back(items[at].depth);
  (void)runParallel(files.size(), workers, [&](size_t i) {
    remove(items[files[i]]);
    return Error{};
  });
  // No directory goes while one below it is still there.
  (void)runDeepestFirst(depths, workers, [&](size_t i) {
    const size_t at = directories[i];
    // A directory that kept an entry stays, and says nothing of its own.
    for (size_t e = items[at].firstEntry; e < at; ++e)
      if (items[e].failure) return Error{};
    remove(items[at]);
    return Error{};
  });
  for (auto& r : items)
    if (r.failure) return r.failure;
  return {};
}

Error syncTree(const std::string& path, const copyOptions& options) {
  treeCopy tree;
  std::vector<std::pair<std::string, size_t>> pending{{path, 0}};
  while (!pending.empty()) {
    auto [at, depth] = pending.back();
    pending.pop_back();
    auto info = lstatPath(at);
    if (!info) return info.error();
    if (info->kind == fileKind::regular) tree.files.push_back({at, at, 0});
    if (info->kind != fileKind::directory) continue;
    tree.directories.push_back({at, 0, false, depth});
    auto entries = readDir(at);
    if (!entries) return entries.error();
    for (const auto& entry : *entries) pending.push_back({joinPath({at, entry.name}), depth + 1});
  }
  if (!options.durable) return {};
  return makeDurable(tree, options.workers, *options.durable);
}

}  // namespace korvo
