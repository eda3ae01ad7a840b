#include <gtest/gtest.h>

#include "base/paths.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using test::readText;
using test::tempDir;
using test::writeText;

TEST(Properties, ReadingSyntax) {
  struct row {
    const char* text;
    const char* key;
    const char* want;
  } rows[] = {
      {"server.port=8080", "server.port", "8080"},
      {"  server.port  =  8080  \r", "server.port", "8080"},
      {"=8080", "", ""},
      {"no separator", "no separator", ""},
      {"#server.port=80", "#server.port", ""},
      {"# server.port=80", "server.port", ""},
      {"!server.port=80", "!server.port", ""},
      {"url=jdbc:sqlite:a=b", "url", "jdbc:sqlite:a=b"},
      {"key:value", "key", ""},
      {"path=C:\\data\\u0041", "path", "C:\\data\\u0041"},
      {"server.port=1\nserver.port=2", "server.port", "2"},
      {"\xe3\x80\x80k\xe3\x80\x80=\xc2\xa0v\xc2\xa0", "k", "v"},
      {"a=1\rb=2", "a", "1\rb=2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parsePropertyBytes(r.text).get(r.key), r.want);
  }
  EXPECT_FALSE(parsePropertyBytes("=x").contains(""));
  EXPECT_FALSE(parsePropertyBytes("key:value").contains("key:value"));
}

TEST(Properties, LongLineStopsTheScan) {
  std::string text = "a=1\n" + std::string(65535, 'x') + "\nb=2\n" + "c=" + std::string(65534, 'y') + "\nd=4\n";
  auto table = parsePropertyBytes(text);
  EXPECT_EQ(table.get("a"), "1");
  EXPECT_EQ(table.get("b"), "2");
  EXPECT_EQ(table.get("d"), "");  // the 65,536-byte line ended the scan
  // A carriage return counts: 65,535 bytes and CR stop the scan, 65,534 and CR do not.
  EXPECT_EQ(parsePropertyBytes("a=1\n" + std::string(65535, 'z') + "\r\nb=2").get("b"), "");
  EXPECT_EQ(parsePropertyBytes("a=1\n" + std::string(65534, 'z') + "\r\nb=2").get("b"), "2");
}

TEST(Properties, FilesNeverFail) {
  tempDir dir;
  EXPECT_EQ(readProperties(dir / "missing.properties").size(), 0u);
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>(i * 37 % 256));
  writeText(dir / "junk.properties", junk + "\nok=是\n\xff\xfe=\xc0\n");
  EXPECT_EQ(readProperties(dir / "junk.properties").get("ok"), "是");
  writeText(dir / "long.properties", "a=" + std::string(1 << 20, 'q') + "\nb=1\n");
  auto table = readProperties(dir / "long.properties");
  EXPECT_EQ(table.get("a").size(), size_t(1) << 20);
  EXPECT_EQ(table.get("b"), "1");
}

TEST(Properties, UpdatePropertyRewrites) {
  struct row {
    const char* name;
    const char* before;  // nullptr: no file
    const char* after;
  } rows[] = {
      {"replace", "# c\nserver.port=80\nother=x\n", "# c\nserver.port=9090\nother=x\n"},
      {"crlf", "a=1\r\nserver.port=80\r\nb=2\r\n", "a=1\nserver.port=9090\nb=2\n"},
      {"duplicates", "server.port=1\nx=y\n server.port = 2\n", "server.port=9090\nx=y\n"},
      {"append after final line feed", "a=1\n", "a=1\n\nserver.port=9090"},
      {"append without final line feed", "a=1", "a=1\nserver.port=9090"},
      {"commented", "#server.port=80\n", "#server.port=80\n\nserver.port=9090"},
      {"missing file", nullptr, "\nserver.port=9090"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tempDir dir;
    std::string path = dir / "application.properties";
    if (r.before) writeText(path, r.before);
    EXPECT_TRUE(test::isOk(updateProperty(path, "server.port", "9090")));
    EXPECT_EQ(readText(path), r.after);
    EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{"application.properties"});
  }
}

TEST(Properties, WritePID) {
  tempDir dir;
  std::string path = dir / "korvo-pro.pid";
  ASSERT_TRUE(test::isOk(writePID(path, 4321)));
  EXPECT_EQ(readText(path), "4321\n");
  ASSERT_TRUE(test::isOk(writePID(path, 7)));
  EXPECT_EQ(readText(path), "7\n");
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{"korvo-pro.pid"});
}

TEST(Properties, FailedReplaceLeavesTargetAndNoTemporaryFile) {
  tempDir dir;
  // The target is a non-empty directory: the final rename must fail.
  std::string target = dir / "application.properties";
  writeText(joinPath({target, "keep"}), "x");
  Error e = updateProperty(target, "server.port", "1");
  EXPECT_TRUE(e);
  EXPECT_EQ(readText(joinPath({target, "keep"})), "x");
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{"application.properties"});

  // A directory that does not exist: nothing can be created.
  EXPECT_TRUE(writePID(joinPath({dir.path(), "missing", "korvo-pro.pid"}), 1));
  EXPECT_FALSE(test::exists(dir / "missing"));
}

}  // namespace
}  // namespace korvo
