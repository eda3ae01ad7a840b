/*
 * Runs copyTree on real trees in a temporary directory and reads the target back to check content,
 * permission bits and refusals. An Error is true on failure, so setup calls such as makeDirs and
 * setMode sit in ASSERT_FALSE. Tests that need links, POSIX modes or pipes skip themselves where
 * the system has none.
 */
#include <gtest/gtest.h>

#include <iostream>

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
