#include "cli/menu.h"

#include <algorithm>
#include <string>
#include <vector>

#include "backup/catalogue.h"
#include "base/casefold.h"
#include "base/format.h"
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

// An installed "1.4.0-rc.1" is asked for its channel, while "1.4.0" goes straight to the stable
// one.
void checkForUpdate(app& a, lineReader& in) {
  if (isPrereleaseVersion(programVersionText(a))) {
    updateMenu(a, in);
  } else {
    menuAction(a, in, {"update", "--channel", "stable"});
  }
}

// One item of the main menu: its text, numbered by its place, and what choosing it does.
struct mainItem {
  std::string_view text;
  void (*run)(app&, lineReader&, const passwordReader&);
  // Whether the menu waits for Enter afterwards; a sub-menu returns when the user is done.
  bool pauses = true;
};

template <const char*... words>
void typed(app& a, lineReader& in, const passwordReader&) {
  menuAction(a, in, {words...});
}

constexpr char kStart[] = "start", kStop[] = "stop", kRestart[] = "restart", kStatus[] = "status",
               kVersion[] = "version", kDiagnose[] = "diagnose";

const mainItem kMainItems[] = {
    {"启动服务", typed<kStart>},
    {"停止服务", [](app& a, lineReader& in, const passwordReader&) { confirmedAction(a, in, "确认停止 Korvo？", {"stop"}); }},
    {"重启服务",
     [](app& a, lineReader& in, const passwordReader&) { confirmedAction(a, in, "确认重启 Korvo？", {"restart"}); }},
    {"查看运行状态", typed<kStatus>},
    {"查看程序版本", typed<kVersion>},
    {"查看日志", [](app& a, lineReader& in, const passwordReader&) { logMenu(a, in); }},
    {"检查更新", [](app& a, lineReader& in, const passwordReader&) { checkForUpdate(a, in); }},
    {"版本备份与回滚", [](app& a, lineReader& in, const passwordReader&) { rollbackMenu(a, in); }},
    {"重置管理员账号", resetAdminMenu},
    {"环境诊断", typed<kDiagnose>},
    {"服务管理",
     [](app& a, lineReader& in, const passwordReader&) {
       if (Error e = serviceMenuEntry(a, in)) a.ui.error("%v", e);
     },
     false},
};
constexpr std::string_view kLeaveWords[] = {"q", "quit", "exit"};

std::vector<std::string_view> textsOf(std::span<const mainItem> items) {
  std::vector<std::string_view> texts;
  for (const auto& item : items) texts.push_back(item.text);
  return texts;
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

std::string numberedItems(std::span<const std::string_view> texts, std::string_view zeroText) {
  const size_t width = std::max<size_t>(3, std::to_string(texts.size()).size() + 1);
  auto line = [&](size_t n, std::string_view text) {
    std::string number = std::to_string(n);
    return std::string(width - number.size(), ' ') + number + ". " + std::string(text) + "\n";
  };
  std::string lines;
  for (size_t i = 0; i < texts.size(); ++i) lines += line(i + 1, texts[i]);
  return lines + line(0, zeroText);
}

std::vector<std::string> answersUpTo(size_t last) {
  std::vector<std::string> answers;
  for (size_t i = 0; i <= last; ++i) answers.push_back(std::to_string(i));
  return answers;
}

Error menu(app& a, lineReader& in, const passwordReader& readSecret) {
  warnInterruptedOperation(a);
  const std::vector<std::string_view> texts = textsOf(kMainItems);
  std::vector<std::string> answers = answersUpTo(texts.size());
  answers.insert(answers.end(), std::begin(kLeaveWords), std::end(kLeaveWords));
  const std::string prompt = sformat("请选择 [0-%d]: ", static_cast<int64_t>(texts.size()));
  for (;;) {
    a.ui.title("Korvo Pro 管理器");
    a.out.write(numberedItems(texts, "退出"));
    auto answer = menuChoice(in, a.out, prompt, answers);
    if (!answer) return answer.error().isEndOfInput() ? Error() : answer.error();
    std::string item = foldCase(*answer);
    if (item == "0" || std::find(std::begin(kLeaveWords), std::end(kLeaveWords), item) != std::end(kLeaveWords)) break;
    const mainItem& chosen = kMainItems[std::stoul(item) - 1];
    chosen.run(a, in, readSecret);
    if (chosen.pauses) (void)menuInput(in, a.out, "按 Enter 返回主菜单...");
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
