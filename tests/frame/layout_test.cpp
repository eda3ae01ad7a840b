/*
 * Checks how the log and database paths follow from a root directory, two optional property files
 * and the home variable, and how the service property file is written back. The resolving tests
 * set home to a value they control and compare the result with paths built by joinPath or spelled
 * out in full. Home is state of the whole process, so the override object has to live across the
 * call under test. The writing tests also list the directory, which makes a leftover temporary
 * file a failure.
 */
#include <gtest/gtest.h>

#include "frame/layout.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "base/target.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using test::tempDir;
using test::writeText;

// Sets the home variable for the duration of one test.
class homeOverride {
 public:
  explicit homeOverride(const std::string& value);
  ~homeOverride();

 private:
  std::string saved_;
};

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

// homeDirectory() has to read the same variable that is set here, or the expectations built on the
// test's own home value would not hold.
void setHome(const std::string& v) { setEnvironmentValue(kWindows ? "USERPROFILE" : "HOME", v); }

// The member initializer runs before the body, so saved_ already holds the old directory when the
// variable changes.
homeOverride::homeOverride(const std::string& value) : saved_(homeDirectory()) { setHome(value); }
homeOverride::~homeOverride() { setHome(saved_); }

struct layoutCase {
  const char* name;
  const char* application;  // nullptr: no file
  const char* service;      // nullptr: no file
  std::vector<const char*> wantLog;  // path elements under root ("ROOT") or home ("HOME")
  std::vector<const char*> wantDb;
};

// The first element picks the base: "ROOT" gives root, anything else gives home. The list must not
// be empty, because parts[0] is read without a check. {"HOME", ".korvo-v4", "logs"} becomes home
// joined with .korvo-v4, then with logs.
std::string expand(const std::vector<const char*>& parts, const std::string& root, const std::string& home) {
  std::string path = std::string(parts[0]) == "ROOT" ? root : home;
  for (size_t i = 1; i < parts.size(); ++i) path = joinPath({path, parts[i]});
  return path;
}

TEST(Layout, ResolvedRuntimePaths) {
  // Precedence is decided for each key on its own: where the service file sets only the database
  // path, the log path still comes from the application file. An empty or blank value counts as
  // unset, so the search goes on to the next source and ends at the default below home.
  const layoutCase cases[] = {
      {"defaults", nullptr, nullptr, {"HOME", ".korvo-v4", "logs"}, {"HOME", ".korvo-v4", "db", "korvo"}},
      {"relative log path", "korvo.log.path=logs\n", nullptr, {"ROOT", "logs"}, {"HOME", ".korvo-v4", "db", "korvo"}},
      {"user.home", "korvo.log.path=${user.home}/data/logs\n", nullptr, {"HOME", "data", "logs"},
       {"HOME", ".korvo-v4", "db", "korvo"}},
      {"service file wins per key", "korvo.log.path=app-logs\nkorvo.db.path=app-db\n", "korvo.db.path=svc-db\n",
       {"ROOT", "app-logs"}, {"ROOT", "svc-db"}},
      {"empty service value falls back", "korvo.log.path=app-logs\n", "korvo.log.path=\nkorvo.db.path=\n",
       {"ROOT", "app-logs"}, {"HOME", ".korvo-v4", "db", "korvo"}},
      {"blank value is unset", "korvo.log.path=   \n", nullptr, {"HOME", ".korvo-v4", "logs"},
       {"HOME", ".korvo-v4", "db", "korvo"}},
      {"chinese", "korvo.log.path=运行 日志/当前\n", nullptr, {"ROOT", "运行 日志", "当前"},
       {"HOME", ".korvo-v4", "db", "korvo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    std::string root = dir / "root";
    std::string home = dir / "home 家";
    // Declared after dir and so destroyed before it: the old home is back before the temporary
    // directory goes out of scope, in each round of the loop.
    homeOverride h(home);
    if (c.application) writeText(joinPath({root, "application.properties"}), c.application);
    if (c.service) writeText(joinPath({root, ".korvo-service.properties"}), c.service);
    auto paths = resolvedRuntimePaths(root, joinPath({root, "application.properties"}));
    EXPECT_EQ(paths.logDir, expand(c.wantLog, root, home));
    EXPECT_EQ(paths.databasePath, expand(c.wantDb, root, home));
  }
}

TEST(Layout, NoHomeMeansUnderRoot) {
  tempDir dir;
  // An empty home leaves no base for the default directory, so .korvo-v4 is expected under the
  // root passed as first argument.
  homeOverride h("");
  auto paths = resolvedRuntimePaths(dir.path(), dir / "application.properties");
  EXPECT_EQ(paths.logDir, joinPath({dir.path(), ".korvo-v4", "logs"}));
}

TEST(Layout, WindowsRulesForConfiguredPaths) {
  if (!kWindows) GTEST_SKIP() << "Windows path rules apply to the Windows build";
  homeOverride h("C:\\Users\\张三");
  // A leading separator without a drive does not make the path absolute: both spellings land below
  // the root directory, not at the top of drive C.
  EXPECT_EQ(resolveConfiguredPath("C:\\安装 根", "\\data", "x"), "C:\\安装 根\\data");
  EXPECT_EQ(resolveConfiguredPath("C:\\安装 根", "/data", "x"), "C:\\安装 根\\data");
  // A drive letter makes the path absolute. Slashes turn into backslashes, the doubled one
  // collapses and ".." removes db, which leaves D:\data\logs.
  EXPECT_EQ(resolveConfiguredPath("C:\\安装 根", "D:/data//db/../logs", "x"), "D:\\data\\logs");
  EXPECT_EQ(resolveConfiguredPath("C:\\安装 根", "${user.home}/data/logs", "x"), "C:\\Users\\张三\\data\\logs");
  // A network share is absolute too, and its two leading backslashes must survive the collapsing
  // of doubled separators.
  EXPECT_EQ(resolveConfiguredPath("C:\\安装 根", "\\\\server\\share\\logs", "x"), "\\\\server\\share\\logs");
  EXPECT_EQ(resolveConfiguredPath("C:\\安装 根", "  ", "C:\\fallback"), "C:\\fallback");
}

TEST(Layout, WriteServiceConfig) {
  tempDir dir;
  // The line feed inside the value is dropped, so one value cannot spill into a second property
  // line. Backslashes are written unescaped, which suits a reader that takes them literally.
  ASSERT_TRUE(test::isOk(writeServiceConfig(dir.path(), "C:\\logs\n目录", "C:\\db\\korvo")));
  EXPECT_EQ(test::readText(dir / ".korvo-service.properties"), "korvo.log.path=C:\\logs目录\nkorvo.db.path=C:\\db\\korvo\n");
  // The second write replaces the whole file; nothing of the longer first values may remain.
  ASSERT_TRUE(test::isOk(writeServiceConfig(dir.path(), "a", "b")));
  EXPECT_EQ(test::readText(dir / ".korvo-service.properties"), "korvo.log.path=a\nkorvo.db.path=b\n");
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{".korvo-service.properties"});
}

// A rename over the target that fails is tried once more after the target is deleted; a target
// that cannot be deleted is the error, and the temporary file never stays.
TEST(Layout, WriteServiceConfigWhenTheRenameFails) {
  tempDir dir;
  const std::string target = dir / ".korvo-service.properties";
  // An Error converts to true on failure, so ASSERT_FALSE demands that the call succeeded.
  ASSERT_FALSE(makeDir(target, 0755));  // an empty directory: no file can be renamed over it
  ASSERT_TRUE(test::isOk(writeServiceConfig(dir.path(), "日志", "数据")));
  EXPECT_EQ(test::readText(target), "korvo.log.path=日志\nkorvo.db.path=数据\n");
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{".korvo-service.properties"});

  // The target is a regular file by now and must go before a directory of the same name can take
  // its place.
  ASSERT_FALSE(removeFile(target));
  test::writeText(joinPath({target, "keep"}), "x");  // a directory that cannot be deleted
  Error e = writeServiceConfig(dir.path(), "a", "b");
  EXPECT_TRUE(e);
  EXPECT_TRUE(e.is(systemErrorKind::alreadyExists)) << e.message();  // the deletion's error
  EXPECT_EQ(test::readText(joinPath({target, "keep"})), "x");
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{".korvo-service.properties"});
}

}  // namespace
}  // namespace korvo
