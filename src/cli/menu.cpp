/*
 * Runs the main menu as a loop over one shared line reader: the items are printed, an accepted
 * answer is read and folded to lower case, and the item is dispatched. Most items become an
 * argument list for menuAction or confirmedAction; those that need more input ask for it in a
 * sub-menu first. Failures inside an item are printed, so only a failed read at the main prompt
 * makes the loop return an error.
 */
#include "cli/menu.h"

#include <string>
#include <vector>

#include "backup/catalogue.h"
#include "base/casefold.h"
#include "base/secret.h"
#include "base/utf8.h"
#include "console/prompt.h"
#include "control/logs.h"
#include "control/operation_marker.h"
#include "control/reset_admin.h"
#include "control/version.h"
#include "cli/command_line.h"
#include "cli/service_menu.h"

namespace korvo {

namespace {

constexpr const char* kMainItems =
    "  1. 启动服务\n  2. 停止服务\n  3. 重启服务\n  4. 查看运行状态\n  5. 查看程序版本\n  6. 查看日志\n"
    "  7. 检查更新\n  8. 版本备份与回滚\n  9. 重置管理员账号\n 10. 环境诊断\n 11. 服务管理\n  0. 退出\n";

// menuChoice compares these without regard to case, so "Q" or "EXIT" passes too. A new item needs
// its number here as well as in kMainItems, in the prompt's range and in the dispatch.
const std::vector<std::string> kMainAnswers = {"0", "1", "2",  "3",  "4", "5",    "6",   "7",
                                               "8", "9", "10", "11", "q", "quit", "exit"};

// An installed "1.4.0-rc.1" is asked for its channel, while "1.4.0" goes straight to the stable
// one.
void checkForUpdate(app& a, lineReader& in) {
  if (isPrereleaseVersion(programVersionText(a))) {
    updateMenu(a, in);
  } else {
    menuAction(a, in, {"update", "--channel", "stable"});
  }
}

// One item of the main menu, every item but 11 and leaving.
void runItem(app& a, lineReader& in, const passwordReader& readSecret, const std::string& item) {
  // The item never changes in here, so at most one of these conditions holds and their order does
  // not matter.
  if (item == "1") menuAction(a, in, {"start"});
  if (item == "2") confirmedAction(a, in, "确认停止 Korvo？", {"stop"});
  if (item == "3") confirmedAction(a, in, "确认重启 Korvo？", {"restart"});
  if (item == "4") menuAction(a, in, {"status"});
  if (item == "5") menuAction(a, in, {"version"});
  if (item == "6") logMenu(a, in);
  if (item == "7") checkForUpdate(a, in);
  if (item == "8") rollbackMenu(a, in);
  if (item == "9") resetAdminMenu(a, in, readSecret);
  if (item == "10") menuAction(a, in, {"diagnose"});
}

}  // namespace

bool isPrereleaseVersion(std::string_view version) {
  std::string_view v = trimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  // Build metadata may itself contain "-", so it goes before the search: "1.2.0+a-b" is cut to
  // "1.2.0" and is no pre-release.
  v = v.substr(0, v.find('+'));
  return v.find('-') != std::string_view::npos;
}

Error menu(app& a, lineReader& in, const passwordReader& readSecret) {
  warnInterruptedOperation(a);
  for (;;) {
    a.ui.title("Korvo Pro 管理器");
    a.out.write(kMainItems);
    auto answer = menuChoice(in, a.out, "请选择 [0-11]: ", kMainAnswers);
    // A closed or exhausted input is an ordinary way to leave and counts as success; any other
    // read failure goes to the caller.
    if (!answer) return answer.error().isEndOfInput() ? Error() : answer.error();
    // menuChoice returns the answer as typed, so it is folded again before the comparisons.
    std::string item = foldCase(*answer);
    if (item == "0" || item == "q" || item == "quit" || item == "exit") break;
    if (item == "11") {
      // An error is shown and the main menu goes on. The pause below is skipped because the
      // service menu pauses after its own actions.
      if (Error e = serviceMenuEntry(a, in)) a.ui.error("%v", e);
      continue;
    }
    runItem(a, in, readSecret, item);
    (void)menuInput(in, a.out, "按 Enter 返回主菜单...");
  }
  a.ui.info("已退出管理器");
  return {};
}

// The reader lives as long as the menu and is passed down by reference: bytes it has buffered
// beyond one line would be lost to a second reader.
Error mainMenu(app& a) {
  auto in = newStandardInputReader();
  return menu(a, *in, [](std::string_view prompt) { return readPassword(prompt); });
}

// Repeats the question only after an unusable count; a failed read returns without running
// anything.
void logMenu(app& a, lineReader& in) {
  a.ui.title("查看日志");
  for (;;) {
    auto answer = menuInput(in, a.out, "查看最近多少行（回车默认 100）: ");
    if (!answer) return;
    int64_t lines = 100;
    if (!answer->empty()) {
      auto parsed = parseLineCount(*answer);
      if (!parsed) {
        a.ui.warn("请输入大于 0 的整数");
        continue;
      }
      lines = *parsed;
    }
    menuAction(a, in, {"logs", "--tail", "--lines", std::to_string(lines)});
    return;
  }
}

void updateMenu(app& a, lineReader& in) {
  a.ui.title("选择更新通道");
  a.out.write("  1. 检测测试版更新\n  2. 检测正式版更新\n  0. 返回\n");
  auto answer = menuChoice(in, a.out, "请选择 [0-2]: ", {"0", "1", "2"});
  if (!answer || *answer == "0") return;
  menuAction(a, in, {"update", "--channel", *answer == "1" ? "prerelease" : "stable"});
}

void rollbackMenu(app& a, lineReader& in) {
  a.ui.title("版本备份与回滚");
  auto backups = listBackups(a);
  if (!backups) {
    a.ui.error("读取备份失败: %v", backups.error());
    return;
  }
  std::string newest = backups->empty() ? std::string() : backups->front().version;
  // The newest backup is named in the item itself, so the user sees the target before choosing it.
  std::string second = backups->empty() ? "暂无可回滚备份" : "回滚到 " + newest + " 版本";
  a.out.write("  1. 查看可用备份\n  2. " + second + "\n  3. 回滚到指定备份\n  0. 返回\n");
  auto answer = menuChoice(in, a.out, "请选择 [0-3]: ", {"0", "1", "2", "3"});
  if (!answer || *answer == "0") return;
  if (*answer == "1") {
    menuAction(a, in, {"rollback", "--list"});
  } else if (*answer == "2") {
    // Item 2 is accepted even when the list is empty, so this check has to come before front() is
    // used.
    if (backups->empty()) {
      a.ui.warn("当前没有可用备份");
      return;
    }
    // The question shows the version, but the command is given the backup's name. The user has
    // already confirmed here, hence --yes.
    confirmedAction(a, in, ("确认回滚到 " + newest + " 版本？").c_str(),
                    {"rollback", backups->front().name, "--yes"});
  } else {
    menuAction(a, in, {"rollback", "--list"});
    auto name = menuInput(in, a.out, "请输入完整备份目录名（回车取消）: ");
    if (!name || name->empty()) return;
    confirmedAction(a, in, ("确认回滚到 " + *name + "？").c_str(), {"rollback", *name, "--yes"});
  }
}

void resetAdminMenu(app& a, lineReader& in, const passwordReader& readSecret) {
  auto typed = menuInput(in, a.out, "新管理员用户名（回车使用 admin）: ");
  std::string username = typed && !typed->empty() ? *typed : "admin";
  auto password = promptNewPassword(readSecret, [&a] { a.ui.warn("两次输入的密码不一致，请重新输入"); });
  if (!password) {
    a.ui.error("读取密码失败: %v", password.error());
    return;
  }
  // Without a password there is nothing to keep out of an argument list, so the ordinary command
  // does the work.
  if (password->empty()) {
    menuAction(a, in, {"reset-admin", "--username", username});
    return;
  }
  if (Error e = runResetAdminWithPassword(a, username, *password)) a.ui.error("%v", e);
  // Reached after success and failure alike, because an error above is only printed.
  wipeSecret(*password);
}

}  // namespace korvo
