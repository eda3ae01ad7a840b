#include "update/release_signature.h"

#include "base/format.h"
#include "base/paths.h"
#include "base/target.h"
#include "platform/fs.h"

namespace korvo {

Error checkReleaseSignatures(const std::string& installedProgram, const std::string& packageRoot,
                             const authenticodeReader& read) {
  auto installed = read(installedProgram);
  if (!installed) return errorf("无法检查当前程序的数字签名: %w", installed.error());
  if (installed->state == authenticodeState::unsupported || installed->state == authenticodeState::notSigned)
    return {};

  const std::string programs[] = {joinPath({"korvo", std::string("korvo-pro") + kExeSuffix}),
                                  joinPath({"bin", std::string("korvo-manager") + kExeSuffix})};
  for (const std::string& name : programs) {
    const std::string staged = joinPath({packageRoot, name});
    auto kind = lstatPath(staged);
    if (kind && kind->kind == fileKind::missing && name.starts_with("bin")) continue;
    auto found = read(staged);
    if (!found) return errorf("无法检查新版本程序的数字签名: %w", found.error());
    switch (found->state) {
      case authenticodeState::valid:
        break;
      case authenticodeState::invalid:
        return errorf("新版本程序的数字签名无效，已拒绝更新: %s: %w", name, found->problem);
      default:
        return errorf("当前程序已签名，但新版本程序未签名，已拒绝更新: %s", name);
    }
    if (found->subject != installed->subject)
      return errorf("新版本程序的签名者与当前程序不同，已拒绝更新: %s（当前 %s，新版本 %s）", name, installed->subject,
                    found->subject);
  }
  return {};
}

}  // namespace korvo
