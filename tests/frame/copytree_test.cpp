#include <gtest/gtest.h>

#include <iostream>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "frame/copytree.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "base/target.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using test::exists;
using test::readText;
using test::tempDir;
using test::writeText;

using test::linkType;
using test::makeLink;

// Keeps the nine permission bits, so 0100750 gives 0750. A failed lstatPath also gives 0, which
// looks like a file without any bits, so the tests read the content as well.
uint32_t modeOf(const std::string& path) {
  auto info = lstatPath(path);
  return info ? info->mode & 0777 : 0;
}

std::string refused(const std::string& path) { return "拒绝复制特殊文件: " + path; }

TEST(CopyTree, CopiesAndMergesIntoAnExistingDirectory) {
  tempDir dir;
  std::string src = dir / "源 目录", dst = dir / "目标 目录";
  writeText(joinPath({src, "same.txt"}), "from source");
  writeText(joinPath({src, "新 文件.txt"}), "new");
  // Length 10 counts the NUL, two more bytes and the seven characters of " binary"; without it the
  // string would end at the leading NUL and be empty.
  writeText(joinPath({src, "sub", "deep", "file.bin"}), std::string("\0\x01\xff binary", 10));
  writeText(joinPath({src, "read-only.txt"}), "locked");
  writeText(joinPath({src, "over-writable.txt"}), "source bits are read-only");
  ASSERT_FALSE(makeDirs(joinPath({src, "empty"}), 0755));
  ASSERT_FALSE(setMode(joinPath({src, "read-only.txt"}), 0444));
  ASSERT_FALSE(setMode(joinPath({src, "over-writable.txt"}), 0444));

  // The old text has 26 bytes and the new one 11, so a copy that did not truncate would leave 15
  // old bytes at the end.
  writeText(joinPath({dst, "same.txt"}), "old content that is longer");
  writeText(joinPath({dst, "only-in-target.txt"}), "stays");
  writeText(joinPath({dst, "over-writable.txt"}), "old");
  ASSERT_FALSE(setMode(joinPath({dst, "over-writable.txt"}), 0644));

  ASSERT_TRUE(test::isOk(copyTree(src, dst)));
  EXPECT_EQ(readText(joinPath({dst, "same.txt"})), "from source");
  EXPECT_EQ(readText(joinPath({dst, "only-in-target.txt"})), "stays");
  EXPECT_EQ(readText(joinPath({dst, "新 文件.txt"})), "new");
  EXPECT_EQ(readText(joinPath({dst, "sub", "deep", "file.bin"})), std::string("\0\x01\xff binary", 10));
  EXPECT_EQ(test::listDir(joinPath({dst, "empty"})), std::vector<std::string>{});
  EXPECT_TRUE(exists(joinPath({dst, "empty"})));
  // A new file takes the source's bits; an existing one keeps its own.
  EXPECT_EQ(readText(joinPath({dst, "read-only.txt"})), "locked");
  EXPECT_EQ(modeOf(joinPath({dst, "read-only.txt"})) & 0200, 0u);
  // Compared with what the source reports and not with a literal 0444, because Windows keeps only
  // the read-only attribute.
  EXPECT_EQ(modeOf(joinPath({dst, "read-only.txt"})), modeOf(joinPath({src, "read-only.txt"})));
  EXPECT_EQ(readText(joinPath({dst, "over-writable.txt"})), "source bits are read-only");
  // The source is 0444 and the target was 0644, so a set owner write bit shows that only the
  // content came over.
  EXPECT_NE(modeOf(joinPath({dst, "over-writable.txt"})) & 0200, 0u);

  // A second copy meets the read-only copy, which cannot be opened for writing (except by root):
  // it is replaced through a temporary name and keeps its own bits. scripts/test.sh runs this
  // test once more as a user that is not root.
  ASSERT_FALSE(setMode(joinPath({src, "read-only.txt"}), 0644));
  writeText(joinPath({src, "read-only.txt"}), "locked v2");
  ASSERT_FALSE(setMode(joinPath({src, "read-only.txt"}), 0444));
  const uint32_t bits = modeOf(joinPath({dst, "read-only.txt"}));
  ASSERT_TRUE(test::isOk(copyTree(src, dst)));
  EXPECT_EQ(readText(joinPath({dst, "read-only.txt"})), "locked v2");
  EXPECT_EQ(modeOf(joinPath({dst, "read-only.txt"})), bits);
  // Comparing the whole listing also catches a temporary name left behind by the replacement.
  EXPECT_EQ(test::listDir(dst), (std::vector<std::string>{"empty", "only-in-target.txt", "over-writable.txt",
                                                          "read-only.txt", "same.txt", "sub", "新 文件.txt"}));
}

// A linked copy shares the bytes of what its owner may write and copies the rest; a copy over a
// second name of its own source neither empties the source nor leaves the two shared.
TEST(CopyTree, LinkedCopiesAndCopiesOverASecondNameOfTheSource) {
  tempDir dir;
  const std::string src = dir / "源", dst = dir / "链接 副本";
  writeText(joinPath({src, "可写.txt"}), "writable");
  writeText(joinPath({src, "sub", "deep.txt"}), "deep");
  writeText(joinPath({src, "只读.txt"}), "read-only");
  ASSERT_TRUE(test::isOk(setMode(joinPath({src, "只读.txt"}), 0444)));
  copyOptions linking = durableCopy(2);
  linking.linkFiles = true;

  ASSERT_TRUE(test::isOk(copyTree(src, dst, linking)));
  EXPECT_EQ(sameFile(joinPath({src, "可写.txt"}), joinPath({dst, "可写.txt"})), true);
  EXPECT_EQ(sameFile(joinPath({src, "sub", "deep.txt"}), joinPath({dst, "sub", "deep.txt"})), true);
  EXPECT_EQ(sameFile(joinPath({src, "只读.txt"}), joinPath({dst, "只读.txt"})), false);
  EXPECT_EQ(readText(joinPath({dst, "只读.txt"})), "read-only");
  EXPECT_EQ(modeOf(joinPath({dst, "只读.txt"})) & 0222, 0u);

  // Linked again over an existing copy, and a plain copy over a linked name.
  ASSERT_TRUE(test::isOk(removeFile(joinPath({dst, "可写.txt"}))));
  writeText(joinPath({dst, "可写.txt"}), "an older copy");
  ASSERT_TRUE(test::isOk(copyTree(src, dst, linking)));
  EXPECT_EQ(sameFile(joinPath({src, "可写.txt"}), joinPath({dst, "可写.txt"})), true);
  ASSERT_TRUE(test::isOk(copyTree(src, dst, durableCopy(2))));
  for (const char* name : {"可写.txt", "sub/deep.txt"}) {
    EXPECT_EQ(readText(joinPath({src, name})), name[0] == 's' ? "deep" : "writable") << name;
    EXPECT_EQ(readText(joinPath({dst, name})), readText(joinPath({src, name}))) << name;
    EXPECT_EQ(sameFile(joinPath({src, name}), joinPath({dst, name})), false) << name;
  }
  ASSERT_TRUE(test::isOk(setMode(joinPath({src, "只读.txt"}), 0644)));
  ASSERT_TRUE(test::isOk(setMode(joinPath({dst, "只读.txt"}), 0644)));
}

TEST(CopyTree, KeepsExecutableAndReadOnlyDirectoryBits) {
  if (kWindows) GTEST_SKIP() << "Windows keeps only the read-only attribute";
  tempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  writeText(joinPath({src, "tool.sh"}), "#!/bin/sh\n");
  writeText(joinPath({src, "locked", "inner.txt"}), "x");
  ASSERT_FALSE(setMode(joinPath({src, "tool.sh"}), 0750));
  // Unless run by root, nothing can be created inside a 0555 directory, so copyTree has to copy
  // inner.txt before it gives the target directory its final bits.
  ASSERT_FALSE(setMode(joinPath({src, "locked"}), 0555));
  ASSERT_TRUE(test::isOk(copyTree(src, dst)));
  EXPECT_EQ(modeOf(joinPath({dst, "tool.sh"})), 0750u);
  EXPECT_EQ(modeOf(joinPath({dst, "locked"})), 0555u);
  // After this last check both directories go back to 0755, so that their entries can be deleted
  // again.
  EXPECT_EQ(readText(joinPath({dst, "locked", "inner.txt"})), "x");
  (void)setMode(joinPath({src, "locked"}), 0755);
  (void)setMode(joinPath({dst, "locked"}), 0755);
}

TEST(CopyTree, SingleFileAndMissingSource) {
  tempDir dir;
  writeText(dir / "a.txt", "content");
  ASSERT_TRUE(test::isOk(copyTree(dir / "a.txt", dir / "copy.txt")));
  EXPECT_EQ(readText(dir / "copy.txt"), "content");

  Error missing = copyTree(dir / "missing", dir / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.is(systemErrorKind::notFound)) << missing.message();
  EXPECT_FALSE(exists(dir / "nowhere"));
}

TEST(CopyTree, LinkDeepInsideStopsTheCopyAndNamesTheLink) {
  tempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  writeText(joinPath({src, "a.txt"}), "a");
  writeText(joinPath({src, "b", "c.txt"}), "c");
  writeText(joinPath({src, "z.txt"}), "z");
  // In sorted order the walk meets a.txt, b/c.txt, this link and then z.txt, which puts entries on
  // both sides of the stop.
  std::string link = joinPath({src, "b", "d-link"});
  if (Error e = makeLink(joinPath({src, "a.txt"}), link, linkType::file))
    GTEST_SKIP() << "this system's mklink makes no links (Wine 8 does not): " << e.message();

  Error e = copyTree(src, dst);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), refused(link));
  // Entries sorted before the link were copied and stay; nothing after it was.
  EXPECT_EQ(readText(joinPath({dst, "a.txt"})), "a");
  EXPECT_EQ(readText(joinPath({dst, "b", "c.txt"})), "c");
  EXPECT_FALSE(exists(joinPath({dst, "b", "d-link"})));
  EXPECT_FALSE(exists(joinPath({dst, "z.txt"})));
}

TEST(CopyTree, LinkAsSourceIsRefusedWhateverItPointsTo) {
  tempDir dir;
  writeText(dir / "file.txt", "x");
  ASSERT_FALSE(makeDirs(dir / "folder", 0755));
  struct row {
    const char* name;
    std::string target;
    linkType type;
  } rows[] = {
      {"to-file", dir / "file.txt", linkType::file},
      {"to-dir", dir / "folder", linkType::directory},
      {"dangling", dir / "nothing", linkType::file},
      {"junction", dir / "folder", linkType::junction},
  };
  // Counts the links really made, so a system that can make none reports a skip and not an empty
  // pass.
  int made = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.type == linkType::junction && !kWindows) continue;
    std::string link = dir / r.name;
    if (Error e = makeLink(r.target, link, r.type)) {
      // Not every Wine can make every kind of link; the ones it makes are still checked.
      std::cerr << "no " << r.name << " link: " << e.message() << "\n";
      continue;
    }
    ++made;
    Error e = copyTree(link, dir / (std::string(r.name) + "-copy"));
    // The dangling row must give this refusal too, not a notFound error: the link itself is
    // judged, never its target.
    EXPECT_EQ(e.message(), refused(link));
    EXPECT_FALSE(exists(dir / (std::string(r.name) + "-copy")));
  }
  if (made == 0) GTEST_SKIP() << "this system's mklink makes no links (Wine 8 does not)";
}

TEST(CopyTree, NamedPipeIsRefused) {
  if (kWindows) GTEST_SKIP() << "named pipes do not live in the Windows file system";
  tempDir dir;
  writeText(dir / "src/ok.txt", "ok");
  childSpec launch;
  launch.program = "/usr/bin/mkfifo";
  launch.args = {dir / "src/pipe"};
  auto r = runChild(launch);
  ASSERT_TRUE(r && r->exitCode == 0);
  // Opening a pipe for reading waits for a writer, so copyTree must recognise the type before
  // opening it, or this call would hang.
  Error e = copyTree(dir / "src", dir / "dst");
  EXPECT_EQ(e.message(), refused(dir / "src/pipe"));
  EXPECT_EQ(readText(dir / "dst/ok.txt"), "ok");
}

// Every file and directory below `dir` with its bytes and permission bits; directories end in "/".
std::map<std::string, std::string> treeOf(const std::string& dir, const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  for (const auto& name : test::listDir(dir)) {
    std::string path = joinPath({dir, name}), key = prefix + name;
    auto info = lstatPath(path);
    if (!info) continue;
    std::string bits = " mode " + std::to_string(info->mode & 0777);
    if (info->kind == fileKind::directory) {
      out[key + "/"] = bits;
      out.merge(treeOf(path, key + "/"));
    } else {
      out[key] = readText(path) + bits;
    }
  }
  return out;
}

// A tree of a few hundred files: names with spaces and Chinese characters, empty files and files
// larger than a copy buffer, read-only files and (where bits exist) a read-only directory.
void makeWideTree(const std::string& src) {
  for (int d = 0; d < 6; ++d) {
    std::string sub = joinPath({src, "目录 " + std::to_string(d), d % 2 ? "深 层" : "deep"});
    for (int f = 0; f < 40; ++f) {
      std::string name = joinPath({sub, "文件 " + std::to_string(f) + ".txt"});
      writeText(name, f == 0 ? std::string() : std::string(static_cast<size_t>(f) * 977 + d, static_cast<char>('a' + f % 26)));
      if (f % 7 == 3) ASSERT_FALSE(setMode(name, 0444));
    }
  }
  std::string big(600 * 1024 + 1, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  writeText(joinPath({src, "大 文件.bin"}), big);
  writeText(joinPath({src, "只读 目录", "inner.txt"}), "inside");
  if (!kWindows) ASSERT_FALSE(setMode(joinPath({src, "只读 目录"}), 0555));
}

TEST(CopyTree, ParallelAndDurableCopiesMatchACopyInOrder) {
  tempDir dir;
  std::string src = dir / "源 树";
  makeWideTree(src);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::isOk(copyTree(src, dir / "in order")));
  const auto expected = treeOf(dir / "in order");
  ASSERT_GT(expected.size(), 250u);
  EXPECT_EQ(treeOf(src), expected);

  ASSERT_TRUE(test::isOk(copyTree(src, dir / "parallel", {8})));
  EXPECT_EQ(treeOf(dir / "parallel"), expected);
  ASSERT_TRUE(test::isOk(copyTree(src, dir / "durable", durableCopy(8))));
  EXPECT_EQ(treeOf(dir / "durable"), expected);

  // Over itself: the read-only copies can only be replaced through temporary names.
  std::string changed = joinPath({src, "目录 3", "深 层", "文件 3.txt"});
  ASSERT_FALSE(setMode(changed, 0644));
  writeText(changed, "changed");
  ASSERT_FALSE(setMode(changed, 0444));
  ASSERT_TRUE(test::isOk(copyTree(src, dir / "durable", durableCopy(8))));
  EXPECT_EQ(treeOf(dir / "durable"), treeOf(src));
  EXPECT_EQ(readText(joinPath({dir / "durable", "目录 3", "深 层", "文件 3.txt"})), "changed");
  for (const char* copy : {"源 树", "in order", "parallel", "durable"})
    (void)setMode(joinPath({dir / copy, "只读 目录"}), 0755);
}

// With many workers the answer is still the failure a copy in order meets first, whole, and the
// workers have all stopped by then.
TEST(CopyTree, ParallelCopyFailsWithTheFirstFailureInOrder) {
  struct row {
    const char* name;
    bool unreadableFirst;  // the unreadable file sorts before the refused entry
  } rows[] = {{"unreadable file first", true}, {"refused entry first", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tempDir dir;
    std::string src = dir / "src";
    for (int i = 0; i < 60; ++i) writeText(joinPath({src, "a 前", "f" + std::to_string(100 + i)}), "before");
    for (int i = 0; i < 60; ++i) writeText(joinPath({src, "z 后", "f" + std::to_string(100 + i)}), "after");
    std::string unreadable = joinPath({src, r.unreadableFirst ? "m 中/deep/b.txt" : "m 中/deep/d.txt"});
    writeText(unreadable, "secret");
    std::string special = joinPath({src, "m 中", "deep", "c-link"});
    bool refusedMade = !makeLink(joinPath({src, "a 前", "f100"}), special, linkType::file);
    test::unreadableFile held(unreadable);
    if (!held.ready() && !refusedMade) GTEST_SKIP() << "neither an unreadable file nor a link: " << held.why();

    Error inOrder = copyTree(src, dir / "in order");
    Error parallel = copyTree(src, dir / "parallel", durableCopy(8));
    ASSERT_TRUE(inOrder);
    if (!held.ready() || (refusedMade && !r.unreadableFirst)) {
      EXPECT_EQ(inOrder.message(), refused(special));
    } else {
      EXPECT_NE(inOrder.message().find(unreadable), std::string::npos) << inOrder.message();
    }
    EXPECT_EQ(parallel.message(), inOrder.message());
    const auto answered = treeOf(dir / "parallel");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(treeOf(dir / "parallel"), answered) << "no worker still writes once the failure is told";
    EXPECT_EQ(test::listDir(dir / "parallel/a 前").size(), 60u) << "everything before the failure is copied";
    if (refusedMade) EXPECT_FALSE(exists(dir / "parallel/z 后")) << "nothing after a refused entry is even listed";
  }
}

// A recorded durability sees each copied file once, every file before every directory, and each
// directory after the ones below it, the target itself last; one call at a time.
TEST(CopyTree, DurableCopyFlushesEachFileThenTheDirectoriesFromTheDeepest) {
  tempDir dir;
  std::string src = dir / "源 树";
  makeWideTree(src);
  ASSERT_FALSE(HasFatalFailure());
  std::mutex m;
  std::vector<std::string> order;
  int inside = 0, overlapped = 0;
  auto record = [&](const std::string& path) {
    {
      std::lock_guard lock(m);
      overlapped += inside++ > 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::lock_guard lock(m);
    --inside;
    order.push_back(path);
    return Error{};
  };
  durableWrites recorded{record, record};
  std::string dst = dir / "目标";
  ASSERT_TRUE(test::isOk(copyTree(src, dst, {8, &recorded})));
  EXPECT_EQ(overlapped, 0) << "a hook of the caller's own is never called twice at once";

  auto tree = treeOf(dst);
  ASSERT_EQ(order.size(), tree.size() + 1) << "each file and directory once, and the target";
  EXPECT_EQ(order.back(), dst);
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < order.size(); ++i) at[order[i]] = i;
  size_t lastFile = 0, firstDirectory = order.size();
  for (const auto& [key, content] : tree) {
    std::string relative = key.back() == '/' ? key.substr(0, key.size() - 1) : key;
    std::string path = joinPath({dst, relative});
    ASSERT_TRUE(at.count(path)) << key << " was never made durable";
    std::string parent = dirName(path);
    EXPECT_LT(at[path], at[parent]) << key << " came after its directory";
    if (key.back() == '/') firstDirectory = std::min(firstDirectory, at[path]);
    else lastFile = std::max(lastFile, at[path]);
  }
  EXPECT_LT(lastFile, firstDirectory);
  (void)setMode(joinPath({src, "只读 目录"}), 0755);
  (void)setMode(joinPath({dst, "只读 目录"}), 0755);
}

// The parallel removal leaves what removeAll leaves and fails as it does; a link goes, not what
// it leads to. Only a user that is not root meets the read-only directory's refusal on POSIX.
TEST(CopyTree, ParallelRemovalMatchesRemoveAll) {
  tempDir dir;
  writeText(dir / "outside.txt", "kept");
  bool linked = false;
  for (const char* name : {"in order", "parallel"}) {
    makeWideTree(dir / name);
    ASSERT_FALSE(HasFatalFailure());
    linked = !makeLink(dir / "outside.txt", joinPath({dir / name, "目录 2", "link"}), linkType::file);
  }
  Error inOrder = removeAll(dir / "in order");
  Error parallel = removeTree(dir / "parallel", 8);
  EXPECT_EQ(static_cast<bool>(parallel), static_cast<bool>(inOrder));
  if (inOrder) {
    std::string expected = inOrder.message();
    expected.replace(expected.find(dir / "in order"), (dir / "in order").size(), dir / "parallel");
    EXPECT_EQ(parallel.message(), expected);
    EXPECT_EQ(treeOf(dir / "parallel"), treeOf(dir / "in order")) << "the same entries stay";
    EXPECT_EQ(treeOf(dir / "parallel").size(), 2u) << "only the refused file and its directory";
    for (const char* name : {"in order", "parallel"}) ASSERT_FALSE(setMode(joinPath({dir / name, "只读 目录"}), 0755));
    ASSERT_TRUE(test::isOk(removeTree(dir / "parallel", 8)));
    ASSERT_TRUE(test::isOk(removeAll(dir / "in order")));
  }
  EXPECT_FALSE(exists(dir / "parallel"));
  EXPECT_TRUE(test::isOk(removeTree(dir / "parallel", 8))) << "a missing tree is no failure";
  if (linked) EXPECT_EQ(readText(dir / "outside.txt"), "kept");
}

// A file that cannot go keeps its directories, which fail with nothing of their own, and the wait
// for it is spent once, not again for each directory above it.
TEST(CopyTree, RemovalOfATreeThatKeepsAFileDeepDown) {
  tempDir dir;
  const std::string top = dir / "树";
  const std::string deep = joinPath({top, "一", "二", "三"});
  ASSERT_FALSE(makeDirs(deep, 0755));
  const std::string kept = joinPath({deep, "kept.txt"});
  writeText(kept, "kept");
  writeText(joinPath({top, "一", "gone.txt"}), "gone");
  writeText(joinPath({top, "gone.txt"}), "gone");
  constexpr std::chrono::milliseconds kBusyWait{400};
  // Windows: held as a JVM holds its files, deleting refused. Elsewhere: its directory is read-only
  // to this thread, which then does all the work.
  std::optional<test::jvmHolder> holder;
  std::optional<test::permissionsBindThisThread> bound;
  if (kWindows) {
    holder.emplace(kept, dir / "held", "forever", std::chrono::seconds(60));
    ASSERT_TRUE(holder->holding()) << holder->failure();
  } else {
    bound.emplace();
    if (!bound->ready()) GTEST_SKIP() << bound->why();
    ASSERT_FALSE(setMode(deep, 0555));
  }
  const auto started = std::chrono::steady_clock::now();
  Error e = removeTree(top, kWindows ? 8 : 1, kBusyWait);
  const auto took = std::chrono::steady_clock::now() - started;
  if (!kWindows) (void)setMode(deep, 0755);
  holder.reset();
  bound.reset();
  ASSERT_TRUE(e) << "a directory that kept an entry was reported removed";
  EXPECT_NE(e.message().find(kept), std::string::npos) << e.message();
  EXPECT_LT(took, 2 * kBusyWait);
  EXPECT_EQ(readText(kept), "kept");
  EXPECT_EQ(test::listDir(top), std::vector<std::string>{"一"});
  EXPECT_EQ(test::listDir(joinPath({top, "一"})), std::vector<std::string>{"二"});
}

// The attribute lifted for a delete that then failed is put back.
TEST(CopyTree, AReadOnlyFileWhoseDeleteFailedStaysReadOnly) {
  if (!kWindows) GTEST_SKIP() << "a delete changes no permission bits on POSIX; the read-only attribute is Windows'";
  tempDir dir;
  const std::string file = dir / "只读.txt";
  writeText(file, "held");
  {
    test::jvmHolder holder(file, dir / "held", "forever", std::chrono::seconds(60));
    ASSERT_TRUE(holder.holding()) << holder.failure();
    ASSERT_FALSE(setMode(file, 0444));
    Error e = removeFile(file, std::chrono::milliseconds(200));
    ASSERT_TRUE(e) << "the held file was deleted";
    EXPECT_EQ(modeOf(file) & 0222, 0u) << "the file was left writable";
  }
  (void)setMode(file, 0644);
}

TEST(CopyTree, DeepTreeBeyondTheOldPathLimit) {
  tempDir dir;
  std::string src = dir / "src";
  std::string leaf = src;
  // Each level adds 30 bytes of Chinese, 16 of other text, the number and a separator: ten levels
  // of 48 bytes and two of 49, 578 in all. In UTF-16 units that is 338, still above the 260 of
  // MAX_PATH on Windows.
  for (int i = 0; i < 12; ++i) leaf = joinPath({leaf, "一个相当长的目录名称 directory name " + std::to_string(i)});
  ASSERT_GT(leaf.size(), 300u);
  writeText(joinPath({leaf, "leaf.txt"}), "deep");
  ASSERT_TRUE(test::isOk(copyTree(src, dir / "dst")));
  // The part cut from leaf begins with its separator, so it can be appended to the target path
  // directly.
  std::string copied = dir / "dst" + leaf.substr(src.size());
  EXPECT_EQ(readText(joinPath({copied, "leaf.txt"})), "deep");
}

}  // namespace
}  // namespace korvo
