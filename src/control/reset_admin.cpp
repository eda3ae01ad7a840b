// reset-admin: the main program resets its own administrator account; the new password reaches
// it only through its standard input, never an argument list or the operation log.
#include "control/reset_admin.h"

#include "console/prompt.h"
#include "control/portable.h"
#include "frame/app.h"
#include "frame/logged_run.h"
#include "base/format.h"
#include "platform/process.h"
#include "platform/stdio.h"

namespace korvo {

namespace {

const char* const kPasswordOptionRefused = "为避免密码进入命令历史和进程列表，请使用 --prompt-password 或 --password-stdin";

// The password options themselves, and their "--password=..." and "-pSECRET" forms, which would
// put the secret on the main program's command line just the same.
bool isPasswordOption(const std::string& arg) {
  return arg.rfind("-p", 0) == 0 || arg == "--password" || arg.rfind("--password=", 0) == 0;
}

// Wipes a password when it goes out of scope, on every way out.
struct secretGuard {
  std::string& secret;
  ~secretGuard() { wipeSecret(secret); }
};

}  // namespace

Result<std::string> promptNewPassword(const passwordReader& read, const std::function<void()>& mismatch) {
  for (;;) {
    lineResult first = read("新管理员密码（回车生成随机密码）: ");
    secretGuard firstGuard{first.text};
    if (first.error) return fail(first.error);
    if (first.text.empty()) return std::string();
    lineResult second = read("再次输入新管理员密码: ");
    secretGuard secondGuard{second.text};
    if (second.error) return fail(second.error);
    if (first.text == second.text) return std::string(first.text);
    mismatch();
  }
}

Error executeResetAdmin(app& a, const std::vector<std::string>& mainProgramArgs,
                        const std::optional<std::string>& password) {
  childSpec launch;
  launch.program = a.binary;
  launch.args = {"reset-admin"};
  launch.args.insert(launch.args.end(), mainProgramArgs.begin(), mainProgramArgs.end());
  launch.workDir = a.root;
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

Error resetAdmin(app& a, const resetRequest& request) {
  if (Error e = ensureBinary(a)) return e;
  for (const auto& arg : request.mainProgramArgs)
    if (isPasswordOption(arg)) return Error::make(kPasswordOptionRefused);
  std::optional<std::string> password;
  if (request.promptPassword) {
    auto typed = promptNewPassword(readPassword, [] { standardError().write("两次输入的密码不一致，请重新输入\n"); });
    if (!typed) return typed.error();
    secretGuard typedGuard{*typed};
    if (!typed->empty()) password = *typed;
  }
  Error result = executeResetAdmin(a, request.mainProgramArgs, password);
  if (password) wipeSecret(*password);
  return result;
}

Error runResetAdminWithPassword(app& a, const std::string& username, const std::string& password) {
  return runLogged(a, "reset-admin", "开始 username=" + username + " password=[REDACTED]", true, [&] {
    std::optional<std::string> secret;
    if (!password.empty()) secret = password;
    Error result = executeResetAdmin(a, {"--username", username}, secret);
    if (secret) wipeSecret(*secret);
    return result;
  });
}

}  // namespace korvo
