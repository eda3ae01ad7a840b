#include "backup/install_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "base/target.h"
#include "frame/app.h"
#include "platform/system_probes.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace korvo {
namespace {

struct rootCase {
  const char* name;
  std::string root;
  std::string binary;  // empty: the layout's own
  std::string message;
};

// The root is judged after cleaning: "/bin/.." has to be refused as "/", and the message shows the
// cleaned path. Rows with a binary use a harmless root and move only the main program, so they
// reach the structure check.
std::vector<rootCase> refusedRoots() {
  if (kWindows) {
    return {
        {"drive_root", "C:\\", "", "拒绝在危险目录执行更新: C:\\"},
        {"drive_root_through_bin", "C:\\bin\\..", "", "拒绝在危险目录执行更新: C:\\"},
        {"bare_separator", "\\", "", "拒绝在危险目录执行更新: \\"},
        {"share_root", "\\\\server\\share\\", "", "拒绝在危险目录执行更新: \\\\server\\share\\"},
        {"share_without_separator", "\\\\server\\share", "", "拒绝在危险目录执行更新: \\\\server\\share"},
        {"main_program_elsewhere", "C:\\安装 目录", "C:\\其他\\korvo\\korvo-pro.exe", "安装目录结构无效"},
        {"main_program_one_level_deeper", "C:\\安装 目录", "C:\\安装 目录\\korvo\\x\\korvo-pro.exe", "安装目录结构无效"},
    };
  }
  return {
      {"file_system_root", "/", "", "拒绝在危险目录执行更新: /"},
      {"root_through_bin", "/bin/..", "", "拒绝在危险目录执行更新: /"},
      {"main_program_elsewhere", "/srv/安装 目录", "/srv/其他/korvo/korvo-pro", "安装目录结构无效"},
      {"main_program_one_level_deeper", "/srv/安装 目录", "/srv/安装 目录/korvo/x/korvo-pro", "安装目录结构无效"},
  };
}

class RefusedRoot : public ::testing::TestWithParam<rootCase> {};

TEST_P(RefusedRoot, NamesTheProblem) {
  const rootCase& c = GetParam();
  stringWriter out, err;
  app a(c.root, joinPath({c.root, "logs"}), joinPath({c.root, "db"}), out, err);
  if (!c.binary.empty()) a.binary = c.binary;
  Error e = validateInstallRoot(a);
  // An Error is true when it carries a failure.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(InstallRoot, RefusedRoot, ::testing::ValuesIn(refusedRoots()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InstallRoot, AcceptsTheLayoutOnlyWithARegularMainProgram) {
  test::tempDir dir;
  const std::string root = joinPath({dir.path(), "安装 目录"});
  stringWriter out, err;
  app a(root, joinPath({root, "logs"}), joinPath({root, "db"}), out, err);

  Error missing = validateInstallRoot(a);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "主程序不存在: " + a.binary);

  ASSERT_TRUE(test::isOk(makeDirs(a.binary, 0755)));
  // Existing is not enough: a directory under the program's name gets the same message as a
  // missing file.
  Error directory = validateInstallRoot(a);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory.message(), "主程序不存在: " + a.binary);

  ASSERT_TRUE(test::isOk(removeAll(a.binary)));
  test::writeText(a.binary, "stand-in");
  EXPECT_TRUE(test::isOk(validateInstallRoot(a)));

  // An unclean spelling of the same root is the same installation.
  a.root = joinPath({root, "bin"}) + std::string(1, pathSeparator()) + "..";
  // Only root changes here and a.binary keeps its path, so root must be cleaned before the two are
  // compared.
  EXPECT_TRUE(test::isOk(validateInstallRoot(a)));
}

// What a backup takes counts every member of the SQLite file set, each rounded up to the volume's
// allocation unit; the main program may be missing only while an interrupted change's marker stands.
TEST(InstallRoot, BackupSpaceCountsEverySQLiteMemberInAllocationUnits) {
  test::tempDir dir;
  const std::string root = joinPath({dir.path(), "安装 目录"});
  stringWriter out, err;
  app a(root, joinPath({root, "logs"}), joinPath({root, "db"}), out, err);
  test::writeText(joinPath({root, "application.properties"}), "korvo.db.path=数据/korvo\n");
  test::writeText(joinPath({root, "korvo", "lib.jar"}), std::string(10, 'j'));
  const uint64_t unit = installAllocationUnit(a);
  ASSERT_GT(unit, 0u);
  const spaceTaken without = installationBackupSpace(a);
  uint64_t bytes = installationBackupBytes(a);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    test::writeText(joinPath({root, "数据", std::string("korvo") + suffix}), std::string(100, 'd'));
    EXPECT_EQ(installationBackupBytes(a), bytes + 100);
    bytes += 100;
  }
  const spaceTaken with = installationBackupSpace(a);
  EXPECT_EQ(with.files, without.files + 4);
  EXPECT_EQ(with.bytes, without.bytes + 4 * unit) << "a file of 100 bytes takes a whole unit";

  Error missing = validateRepairableInstallRoot(a);
  EXPECT_EQ(missing.message(), "主程序不存在: " + a.binary) << "no marker: the main program must be there";
}

}  // namespace
}  // namespace korvo
