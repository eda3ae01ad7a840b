#include "backup/recovery.h"

#include "base/format.h"

namespace korvo {

Error recoveryError(const Error& primary, const Error& recovery) {
  if (!recovery) return errorf("%v；已自动恢复回滚前版本", primary.message());
  if (auto database = recovery.externalDatabase())
    return errorf("%v；%v", primary.message(), externalDatabaseRecoveryError(*database).message());
  return errorf("%v；自动恢复也失败: %w", primary.message(), recovery);
}

}  // namespace korvo
