#include "backup/recovery.h"

#include <gtest/gtest.h>

#include "backup/catalogue_env.h"
#include "backup/install.h"
#include "base/format.h"
#include "control/portable.h"
#include "control/version.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "service/adapter.h"

namespace korvo {
namespace {

TEST(RecoveryError, ComposesEachOutcome) {
  const Error primary = errorf("回滚版本校验失败，期望 %s，实际 %s", "4.1.1", "4.1.0");

  // An empty Error stands for a recovery that succeeded, so the text ends with the good news and
  // there is no cause to follow.
  Error ok = recoveryError(primary, Error());
  EXPECT_EQ(ok.message(), "回滚版本校验失败，期望 4.1.1，实际 4.1.0；已自动恢复回滚前版本");
  EXPECT_FALSE(ok.cause()) << "the primary error is text only";

  Error failed = recoveryError(primary, errorf("恢复安全备份失败: %w", Error::make("磁盘已满")));
  EXPECT_EQ(failed.message(),
            "回滚版本校验失败，期望 4.1.1，实际 4.1.0；自动恢复也失败: 恢复安全备份失败: 磁盘已满");
  // The recovery error becomes the cause, while the primary failure survives as text at the front
  // of the message.
  ASSERT_TRUE(failed.cause());
  EXPECT_EQ(failed.cause().message(), "恢复安全备份失败: 磁盘已满");
}

TEST(RecoveryError, FindsTheExternalDatabaseStopThroughWrapping) {
  const Error primary = Error::make("回滚版本启动失败: 端口未就绪");
  const std::string expected =
      "回滚版本启动失败: 端口未就绪；程序文件和配置已恢复，但 postgresql 数据库无法自动回滚，"
      "因此未启动旧程序；请恢复匹配的数据库备份后再启动";
  const Error plain = externalDatabaseRecoveryError("postgresql");
  const Error wrapped = errorf("外层: %w", errorf("中层: %w", plain));
  // Both forms must give the same text: the database stop is found two levels down the cause
  // chain, and the wrapping words 外层 and 中层 do not reach the message.
  for (const Error& recovery : {plain, wrapped}) {
    SCOPED_TRACE(recovery.message());
    Error composed = recoveryError(primary, recovery);
    EXPECT_EQ(composed.message(), expected);
  }
}

class recoverInstallTest : public test::liveInstallTest {
 protected:
  // A backup of the installation as it is now, then a changed installation (another version,
  // another page, other SQLite data) running as the portable main program.
  std::string backupThenChange(const std::string& descriptorType = "") {
    sidecar("version=4.1.0\n");
    const std::string backup = backupPath("safety");
    EXPECT_TRUE(test::isOk(backupInstall(root.root(), backup)));
    if (!descriptorType.empty()) {
      // Replacing the descriptor after the backup has succeeded makes it look taken with another
      // database. With databaseIncluded=false the restore leaves the database file as it is.
      test::writeText(joinPath({backup, "manager-backup.properties"}),
                      "schemaVersion=2\ncreatedAt=2025-01-01T00:00:00Z\ndatabaseType=" + descriptorType +
                          "\ndatabaseIncluded=false\n");
    }
    // The snapshot must come after the backup and before the changes below, so that it equals what
    // a full restore should bring back.
    saved = installation();
    sidecar("version=4.2.0\n");
    test::writeText(root.path("static/new.html"), "only in the new version");
    test::writeText(root.path("数据/korvo"), "newer data");
    EXPECT_TRUE(test::isOk(startMainProgram(*context, false)));
    EXPECT_TRUE(mainProgramRuns());
    return backup;
  }

  std::map<std::string, std::string> saved;
};

TEST_F(recoverInstallTest, StopsTheRunningProgramRestoresAndStartsOnlyWhenAsked) {
  const std::string backup = backupThenChange();
  ASSERT_TRUE(test::exists(context->pidFile));

  ASSERT_TRUE(test::isOk(recoverInstall(*context, backup, false)));
  EXPECT_FALSE(mainProgramRuns());
  EXPECT_FALSE(test::exists(context->pidFile));
  EXPECT_EQ(installation(), saved);
  EXPECT_EQ(programVersion(*context).version, "4.1.0");

  // The same backup is used a second time, now with nothing running, so a recovery neither
  // consumes its backup nor needs a program to stop.
  ASSERT_TRUE(test::isOk(recoverInstall(*context, backup, true)));
  EXPECT_TRUE(mainProgramRuns());
}

TEST_F(recoverInstallTest, ExternalDatabaseBackupIsRestoredButNotStarted) {
  const std::string backup = backupThenChange("mysql");
  // A start is asked for, yet an error comes back although the restore itself worked: it reports
  // the start that was held back.
  Error e = recoverInstall(*context, backup, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.externalDatabase(), std::optional<std::string>("mysql"));
  EXPECT_EQ(recoveryError(Error::make("新版本启动失败"), e).message(),
            "新版本启动失败；程序文件和配置已恢复，但 mysql 数据库无法自动回滚，因此未启动旧程序；请恢复匹配的数据库备份后再启动");
  EXPECT_FALSE(mainProgramRuns());
  // Program files and configuration are back; the database is the user's to restore.
  EXPECT_EQ(programVersion(*context).version, "4.1.0");
  // The page added after the backup is gone, so static files are replaced as a whole and not
  // merged.
  EXPECT_FALSE(test::exists(root.path("static/new.html")));
  EXPECT_EQ(test::readText(root.path("数据/korvo")), "newer data");
}

TEST_F(recoverInstallTest, FailedRestoreIsReportedWithItsCause) {
  const std::string backup = backupThenChange();
  // The backup holds SQLite data while the installation now says MySQL and the backup carries
  // no configuration of its own: its database restore must refuse.
  ASSERT_TRUE(test::isOk(removeFile(joinPath({backup, "application.properties"}))));
  test::writeText(root.path("application.properties"), config("spring.datasource.url=jdbc:mysql://db/korvo\n"));

  Error e = recoverInstall(*context, backup, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "恢复安全备份失败: 恢复数据库失败: 备份包含 SQLite 数据库，但目标配置不是 SQLite");
  EXPECT_EQ(recoveryError(Error::make("安装更新失败"), e).message(),
            "安装更新失败；自动恢复也失败: 恢复安全备份失败: 恢复数据库失败: 备份包含 SQLite 数据库，但目标配置不是 SQLite");
  EXPECT_FALSE(mainProgramRuns()) << "the running program is stopped before the restore";
}

#ifdef _WIN32
// A registered service that is not running is not sent a stop request (the Service Control
// Manager would refuse it); the portable main program is still stopped.
TEST_F(recoverInstallTest, StoppedRegisteredServiceIsLeftAlone) {
  context->service.name = "korvotest-recovery";
  context->service.displayName = "Korvo korvotest-recovery";
  const std::string backup = backupThenChange();
  ASSERT_TRUE(test::isOk(registerWindowsService(servicePathsOf(*context), {false}, context->service)));
  auto state = platformServiceState(context->service);
  ASSERT_TRUE(state.has_value() && state->installed && !state->running);

  Error e = recoverInstall(*context, backup, false);
  if (auto s = platformServiceState(context->service); s && s->installed) {
    EXPECT_TRUE(test::isOk(unregisterWindowsService(servicePathsOf(*context), *s, {}, context->service)));
  }
  ASSERT_TRUE(test::isOk(e));
  EXPECT_FALSE(mainProgramRuns());
  EXPECT_EQ(installation(), saved);
}
#endif

}  // namespace
}  // namespace korvo
