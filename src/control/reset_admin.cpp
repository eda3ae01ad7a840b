// reset-admin: the main program resets its own administrator account; the new password reaches
// it only through its standard input, never an argument list or the operation log.
#include "control/reset_admin.h"

#include <chrono>

#include "console/prompt.h"
#include "frame/app.h"
#include "base/duration.h"
#include "base/format.h"
#include "frame/lock.h"
#include "platform/process.h"
#include "platform/stdio.h"

namespace korvo {

namespace {

const char* const kPasswordOptionRefused = "为避免密码进入命令历史和进程列表，请使用 --prompt-password 或 --password-stdin";

// The password options themselves, and their "--password=..." form, which would put the secret
// on the main program's command line just the same.
bool isPasswordOption(const std::string& arg) {
  return arg == "-p" || arg == "--password" || arg.rfind("--password=", 0) == 0;
}

// Wipes a password when it goes out of scope, on every way out.
struct secretGuard {
  std::string& secret;
  ~secretGuard() { wipeSecret(secret); }
};

}  // namespace

Result<std::string> promptNewPassword() {
  for (;;) {
    lineResult first = readPassword("新管理员密码（回车生成随机密码）: ");
    secretGuard firstGuard{first.text};
    if (first.error) return fail(first.error);
    if (first.text.empty()) return std::string();
    lineResult second = readPassword("再次输入新管理员密码: ");
    secretGuard secondGuard{second.text};
    if (second.error) return fail(second.error);
    if (first.text == second.text) return std::string(first.text);
    standardError().write("两次输入的密码不一致，请重新输入\n");
  }
}

Error app::executeResetAdmin(const argList& args, const std::optional<std::string>& password) {
  childSpec launch;
  launch.program = binary;
  launch.args = {"reset-admin"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.workDir = root;
  secretGuard inputGuard{launch.inputBytes};
  if (password) {
    launch.args.push_back("--password-stdin");
    launch.input = childInput::bytes;
    launch.inputBytes = *password + "\n";
  }
  auto ran = runChild(launch);
  if (!ran) return errorf("重置管理员失败: %w", ran.error());
  if (Error e = exitStatusError(*ran)) return errorf("重置管理员失败: %w", e);
  return {};
}

Error app::resetAdmin(const argList& args) {
  if (Error e = ensureBinary()) return e;
  argList passOn;
  bool prompt = false;
  for (const auto& arg : args) {
    if (isPasswordOption(arg)) return Error::make(kPasswordOptionRefused);
    if (arg == "--prompt-password") {
      prompt = true;
    } else {
      passOn.push_back(arg);
    }
  }
  std::optional<std::string> password;
  if (prompt) {
    auto typed = promptNewPassword();
    if (!typed) return typed.error();
    secretGuard typedGuard{*typed};
    if (!typed->empty()) password = *typed;
  }
  Error result = executeResetAdmin(passOn, password);
  if (password) wipeSecret(*password);
  return result;
}

Error app::runResetAdminWithPassword(const std::string& username, const std::string& password) {
  auto lock = acquireFileLock(lockFile);
  if (!lock) return lock.error();
  auto started = std::chrono::steady_clock::now();
  logger.write("INFO", "reset-admin", "开始 username=" + username + " password=[REDACTED]");
  std::optional<std::string> secret;
  if (!password.empty()) secret = password;
  Error result = executeResetAdmin({"--username", username}, secret);
  if (secret) wipeSecret(*secret);
  std::string elapsed = logDuration(std::chrono::steady_clock::now() - started);
  if (result) {
    logger.write("ERROR", "reset-admin", sformat("失败 duration=%s error=%v", elapsed, result));
  } else {
    logger.write("INFO", "reset-admin", sformat("完成 duration=%s", elapsed));
  }
  lock->release();
  return result;
}

}  // namespace korvo
