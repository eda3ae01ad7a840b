#pragma once
// The install-root check that every command changing the installation runs first.
#include "base/error.h"

namespace korvo {

class app;

// Refuses a root that is a volume's root ("拒绝在危险目录执行更新: %s"), a main program that is not
// at <root>/korvo/<name> ("安装目录结构无效") and a missing main program ("主程序不存在: %s").
Error validateInstallRoot(const app& a);

}  // namespace korvo
