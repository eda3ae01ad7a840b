#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/target.h"

namespace korvo {
namespace {

TEST(WindowsPaths, Clean) {
  struct row {
    const char* in;
    const char* want;
  } rows[] = {
      {"C:\\a\\b\\..\\c", "C:\\a\\c"},
      {"C:/a//b/./c/", "C:\\a\\b\\c"},
      {"C:\\..\\a", "C:\\a"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
      {"\\data", "\\data"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"//server/share", "\\\\server\\share"},
      {"C:\\安装 目录\\bin\\..", "C:\\安装 目录"},
  };
  for (const auto& r : rows) EXPECT_EQ(winpath::clean(r.in), r.want) << r.in;
}

TEST(WindowsPaths, AbsoluteOnlyWithDriveAndSeparatorOrShare) {
  EXPECT_TRUE(winpath::isAbs("C:\\data"));
  EXPECT_TRUE(winpath::isAbs("c:/data"));
  EXPECT_TRUE(winpath::isAbs("\\\\server\\share\\x"));
  EXPECT_FALSE(winpath::isAbs("\\data"));
  EXPECT_FALSE(winpath::isAbs("/data"));
  EXPECT_FALSE(winpath::isAbs("C:data"));
  EXPECT_FALSE(winpath::isAbs("logs"));
}

TEST(WindowsPaths, JoinDirBase) {
  EXPECT_EQ(winpath::join({"C:\\root", "\\data"}), "C:\\root\\data");
  EXPECT_EQ(winpath::join({"C:\\root", "/data"}), "C:\\root\\data");
  EXPECT_EQ(winpath::join({"C:\\root", "", "logs"}), "C:\\root\\logs");
  EXPECT_EQ(winpath::join({"", ".korvo-v4", "logs"}), ".korvo-v4\\logs");
  EXPECT_EQ(winpath::dir("C:\\root\\bin\\korvo-manager.exe"), "C:\\root\\bin");
  EXPECT_EQ(winpath::dir(winpath::dir("C:\\root\\bin\\korvo-manager.exe")), "C:\\root");
  EXPECT_EQ(winpath::dir("C:\\x"), "C:\\");
  EXPECT_EQ(winpath::base("C:\\root\\bin\\korvo-manager.exe"), "korvo-manager.exe");
  EXPECT_EQ(winpath::base("C:\\root\\"), "root");
  EXPECT_EQ(winpath::volumeName("\\\\srv\\share\\a"), "\\\\srv\\share");
  EXPECT_EQ(winpath::volumeName("C:\\a"), "C:");
  EXPECT_EQ(winpath::volumeName("\\a"), "");
}

TEST(PosixPaths, Rules) {
  EXPECT_EQ(posixpath::clean("/a//b/../c/."), "/a/c");
  EXPECT_EQ(posixpath::clean("/../a"), "/a");
  EXPECT_EQ(posixpath::clean("a/../../b"), "../b");
  EXPECT_TRUE(posixpath::isAbs("/data"));
  EXPECT_FALSE(posixpath::isAbs("data"));
  EXPECT_EQ(posixpath::join({"/root", "logs"}), "/root/logs");
  EXPECT_EQ(posixpath::dir("/root/bin/korvo-manager"), "/root/bin");
  EXPECT_EQ(posixpath::dir("/x"), "/");
  EXPECT_EQ(posixpath::base("/root/bin/"), "bin");
}

TEST(Paths, WithinComparesWholeNamesThePlatformsWay) {
  const std::string root = kWindows ? "C:\\Korvo 安装" : "/srv/korvo 安装";
  auto below = [&](std::string_view rest) { return joinPath({root, rest}); };
  EXPECT_TRUE(pathWithin(below("korvo"), below("korvo")));
  EXPECT_TRUE(pathWithin(below("korvo/data/korvo.db"), below("korvo")));
  EXPECT_TRUE(pathWithin(below("static/../korvo/x"), below("korvo")));
  EXPECT_FALSE(pathWithin(below("korvo-data/korvo.db"), below("korvo")));
  EXPECT_FALSE(pathWithin(below("data/korvo.db"), below("korvo")));
  EXPECT_FALSE(pathWithin(root, below("korvo")));
  EXPECT_EQ(pathWithin(below("KORVO/data"), below("korvo")), kWindows);
  EXPECT_TRUE(pathWithin(below("x"), kWindows ? "C:\\" : "/"));
  EXPECT_TRUE(sameEntryName("korvo-manager.exe", "korvo-manager.exe"));
  EXPECT_EQ(sameEntryName("Korvo-Manager.EXE", "korvo-manager.exe"), kWindows);
}

}  // namespace
}  // namespace korvo
