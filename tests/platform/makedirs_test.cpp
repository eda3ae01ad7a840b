#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace korvo {
namespace {

std::string repeated(const std::string& element, size_t levels) {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += (i ? "/" : "") + element;
  return out;
}

TEST(MakeDirs, CreatesEveryMissingLevelOnce) {
  test::tempDir dir;
  std::string deep = joinPath({dir.path(), "新 目录", "b c", "d"});
  ASSERT_TRUE(test::isOk(makeDirs(deep, 0755)));
  EXPECT_EQ(lstatPath(deep)->kind, fileKind::directory);
  EXPECT_TRUE(test::isOk(makeDirs(deep, 0755)));  // already there
  EXPECT_TRUE(test::isOk(makeDirs(joinPath({dir.path(), "新 目录", ".", "b c", "..", "e"}), 0755)));
  EXPECT_EQ(test::listDir(joinPath({dir.path(), "新 目录"})), (std::vector<std::string>{"b c", "e"}));

  // A file in the way fails the call and nothing is made below it.
  test::writeText(joinPath({dir.path(), "file"}), "x");
  Error e = makeDirs(joinPath({dir.path(), "file", "x", "y"}), 0755);
  ASSERT_TRUE(e);
  EXPECT_EQ(test::readText(joinPath({dir.path(), "file"})), "x");
}

// No stack frame and no copy of the path per level: 8192 missing levels (16 KiB of "b/b/...")
// overflowed the 2 MiB stack of the Windows build before. A file at the top of them keeps the
// walk from creating thousands of directories first.
TEST(MakeDirs, DeepPathsCostNoStack) {
  test::tempDir dir;
  std::string deep = joinPath({dir.path(), repeated("a", 150)});
  ASSERT_TRUE(test::isOk(makeDirs(deep, 0755)));
  EXPECT_EQ(lstatPath(deep)->kind, fileKind::directory);

  test::writeText(joinPath({dir.path(), "file"}), "x");
  Error e = makeDirs(joinPath({dir.path(), "file", repeated("b", 8192)}), 0755);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("mkdir ")) << e.message();
}

}  // namespace
}  // namespace korvo
