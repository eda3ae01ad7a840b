/*
 * Pins down how property text is parsed, how one key is updated in an existing file, and how a pid
 * file is written. Reading is lenient: junk or a missing file gives fewer entries, not an error.
 * Writing is strict: a file that exists but cannot be read, or a target that cannot be replaced,
 * returns an error and keeps its content. Most writing tests also list the directory, because the
 * new content must end up under the target's name with no temporary file beside it.
 */
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/target.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using test::readText;
using test::tempDir;
using test::writeText;

// Only the first "=" separates, so a=b survives inside a URL value, and a colon separates nothing.
// Backslash sequences stay literal. Trimming covers the wide space U+3000 and the no-break space
// U+00A0. A lone carriage return does not end a line: "a=1\rb=2" is one entry with the value
// "1\rb=2". Of two equal keys the later wins.
TEST(Properties, ReadingSyntax) {
  // want == nullptr: the line is no entry at all, so the table stays empty.
  struct row {
    const char* text;
    const char* key;
    const char* want;
  } rows[] = {
      {"server.port=8080", "server.port", "8080"},
      {"  server.port  =  8080  \r", "server.port", "8080"},
      {"=8080", "", nullptr},
      {"no separator", "no separator", nullptr},
      {"#server.port=80", "#server.port", nullptr},
      {"# server.port=80", "# server.port", nullptr},
      {"!server.port=80", "!server.port", nullptr},
      {"url=jdbc:sqlite:a=b", "url", "jdbc:sqlite:a=b"},
      {"key:value", "key:value", nullptr},
      {"path=C:\\data\\u0041", "path", "C:\\data\\u0041"},
      {"server.port=1\nserver.port=2", "server.port", "2"},
      {"\xe3\x80\x80k\xe3\x80\x80=\xc2\xa0v\xc2\xa0", "k", "v"},
      {"a=1\rb=2", "a", "1\rb=2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto table = parsePropertyBytes(r.text);
    if (r.want == nullptr) {
      EXPECT_EQ(table.size(), 0u);
    } else {
      // The size is checked too, so a line that yields an extra entry cannot pass unnoticed.
      EXPECT_EQ(table.get(r.key), r.want);
      EXPECT_EQ(table.size(), 1u);
    }
  }
}

TEST(Properties, LongLineStopsTheScan) {
  // The line of 65,535 bytes still fits and is skipped for lack of a separator. "c=" plus 65,534
  // bytes makes 65,536, one too many, so the scan ends there and d is never reached; the entries
  // before it stay.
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
  // 37 and 256 share no factor, so i * 37 % 256 runs through all 256 byte values, 16 times in
  // 4,096 steps. Line feeds are among them, so the junk also splits into odd lines.
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>(i * 37 % 256));
  writeText(dir / "junk.properties", junk + "\nok=是\n\xff\xfe=\xc0\n");
  EXPECT_EQ(readProperties(dir / "junk.properties").get("ok"), "是");
  writeText(dir / "long.properties", "a=" + std::string(1 << 20, 'q') + "\nb=1\n");
  auto table = readProperties(dir / "long.properties");
  // Reading from a file has no such line limit: a value of 1,048,576 bytes arrives whole, and the
  // line after it is still read.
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
      {"commented with a space", "# server.port=80\n", "# server.port=80\n\nserver.port=9090"},
      {"missing file", nullptr, "\nserver.port=9090"},
  };
  // The first matching line is replaced where it stands, later duplicates are removed and CRLF
  // becomes LF. A new entry goes after one more line feed, without a final one, so "a=1\n" gains
  // an empty line before it. A missing file behaves like empty text, and a commented key does not
  // count as a match.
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

// A file that exists but cannot be read is no empty file: rewriting it would keep only the key.
TEST(Properties, UpdatePropertyLeavesAnUnreadableFileAlone) {
  tempDir dir;
  std::string path = dir / "application.properties";
  const std::string before = "# 数据库\nspring.datasource.url=jdbc:mysql://db/korvo\nserver.port=80\n";
  writeText(path, before);
  {
    // The block ends before the content is compared, since the file has to be readable again by
    // then.
    test::unreadableFile locked(path);
    if (!locked.ready()) GTEST_SKIP() << locked.why();
    Error e = updateProperty(path, "server.port", "18093");
    ASSERT_TRUE(e) << "an unreadable file was rewritten";
    // The reader's refusal, not a later step's.
    EXPECT_TRUE(e.is(kWindows ? systemErrorKind::sharingViolation : systemErrorKind::accessDenied)) << e.message();
  }
  EXPECT_EQ(readText(path), before);
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{"application.properties"});
}

TEST(Properties, UpdatePropertyKeepsPermissionBits) {
  tempDir dir;
  std::string path = dir / "application.properties";
  writeText(path, "server.port=80\n");
  // Windows keeps only the owner-write bit: a read-only file stays read-only.
  const uint32_t mode = kWindows ? 0444 : 0640;
  // The permissions differ from those a fresh file would usually get, so a replacement that
  // forgets to copy them shows up below.
  ASSERT_FALSE(setMode(path, mode));
  Error e = updateProperty(path, "server.port", "9090");
  ASSERT_TRUE(test::isOk(e));
  EXPECT_EQ(readText(path), "server.port=9090\n");
  auto info = statPath(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, mode);
  ASSERT_FALSE(setMode(path, 0644));  // so the directory can be removed on Windows
}

TEST(Properties, WritePID) {
  tempDir dir;
  std::string path = dir / "korvo-pro.pid";
  ASSERT_TRUE(test::isOk(writePID(path, 4321)));
  EXPECT_EQ(readText(path), "4321\n");
  // The second pid is shorter than the first, so overwriting in place without truncating would
  // leave old digits behind.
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
  // The file inside shows that the failed update did not clear the directory out of its way.
  EXPECT_EQ(readText(joinPath({target, "keep"})), "x");
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{"application.properties"});

  // A directory that does not exist: nothing can be created.
  EXPECT_TRUE(writePID(joinPath({dir.path(), "missing", "korvo-pro.pid"}), 1));
  // Unlike the operation log, which makes its own directory, a pid file does not bring missing
  // parents into being.
  EXPECT_FALSE(test::exists(dir / "missing"));
}

}  // namespace
}  // namespace korvo
