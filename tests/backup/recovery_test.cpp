#include "backup/recovery.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace korvo {
namespace {

TEST(RecoveryError, ComposesEachOutcome) {
  const Error primary = errorf("回滚版本校验失败，期望 %s，实际 %s", "4.1.1", "4.1.0");

  Error ok = recoveryError(primary, Error());
  EXPECT_EQ(ok.message(), "回滚版本校验失败，期望 4.1.1，实际 4.1.0；已自动恢复回滚前版本");
  EXPECT_FALSE(ok.cause()) << "the primary error is text only";

  Error failed = recoveryError(primary, errorf("恢复安全备份失败: %w", Error::make("磁盘已满")));
  EXPECT_EQ(failed.message(),
            "回滚版本校验失败，期望 4.1.1，实际 4.1.0；自动恢复也失败: 恢复安全备份失败: 磁盘已满");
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
  for (const Error& recovery : {plain, wrapped}) {
    SCOPED_TRACE(recovery.message());
    Error composed = recoveryError(primary, recovery);
    EXPECT_EQ(composed.message(), expected);
  }
}

}  // namespace
}  // namespace korvo
