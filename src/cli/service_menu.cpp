#include "cli/service_menu.h"

#include <vector>

#include "base/casefold.h"
#include "base/format.h"
#include "cli/command_line.h"
#include "console/prompt.h"
#include "control/main_process.h"
#include "control/status.h"
#include "platform/elevation.h"
#include "service/service_command.h"

namespace korvo {

namespace {

constexpr const char* kRegisteredItems =
    "  1. 启动服务\n  2. 停止服务\n  3. 重启服务\n  4. 查看服务状态\n  5. 设置开机自启\n  6. 关闭开机自启\n"
    "  7. 卸载系统服务\n  0. 返回\n";
constexpr const char* kUnregisteredItems =
    "  1. 注册并启用开机自启\n  2. 注册为手动启动\n  3. 查看服务状态\n  4. 注册并启用开机自启和失败后自动重启\n  0. 返回\n";

// One pass over a registered service; false when the user returns.
bool registeredPass(app& a, lineReader& in, const std::string& answer) {
  if (answer == "0") return false;
  if (answer == "1") menuAction(a, in, {"service", "start"});
  if (answer == "2") confirmedAction(a, in, "确认停止 Korvo 系统服务？", {"service", "stop"});
  if (answer == "3") confirmedAction(a, in, "确认重启 Korvo 系统服务？", {"service", "restart"});
  if (answer == "4") menuAction(a, in, {"service", "status"});
  if (answer == "5") menuAction(a, in, {"service", "enable"});
  if (answer == "6") menuAction(a, in, {"service", "disable"});
  if (answer == "7") confirmedAction(a, in, "确认卸载 Korvo 系统服务？", {"service", "uninstall"});
  return true;
}

bool unregisteredPass(app& a, lineReader& in, const std::string& answer) {
  if (answer == "0") return false;
  if (answer == "1") menuAction(a, in, {"service", "install", "--auto"});
  if (answer == "2") menuAction(a, in, {"service", "install", "--manual"});
  if (answer == "3") menuAction(a, in, {"service", "status"});
  if (answer == "4") menuAction(a, in, {"service", "install", "--auto", "--restart-on-failure"});
  return true;
}

std::vector<std::string> answersUpTo(int last) {
  std::vector<std::string> answers;
  for (int i = 0; i <= last; ++i) answers.push_back(std::to_string(i));
  return answers;
}

}  // namespace

std::string serviceStateLine(const serviceState& state, int64_t portablePid) {
  if (!state.installed) return "  当前状态: 未注册\n";
  return sformat("  当前状态: 已注册 / %s / 开机自启%s\n", serviceRunningText(state.running, portablePid),
                 state.autostart ? "已启用" : "未启用");
}

Error serviceMenu(app& a, lineReader& in) {
  return serviceMenu(a, in, [&a] { return a.serviceControl.state(a.service); });
}

Error serviceMenu(app& a, lineReader& in, const serviceStateReader& readState) {
  for (;;) {
    auto state = readState();
    if (!state) return state.error();
    a.ui.title("服务管理");
    a.out.write(sformat("  服务名称: %s\n", kServiceNameLine));
    a.out.write(sformat("  服务管理器: %s\n", state->manager));
    int64_t portablePid = 0;
    if (state->installed && !state->running) {
      // A process that cannot be identified is not reported as the main program.
      auto pid = findProcess(a.binary, a.pidFile);
      if (pid) portablePid = *pid;
    }
    a.out.write(serviceStateLine(*state, portablePid) + "\n");
    a.out.write(state->installed ? kRegisteredItems : kUnregisteredItems);
    auto answer = menuChoice(in, a.out, state->installed ? "请选择 [0-7]: " : "请选择 [0-4]: ",
                             answersUpTo(state->installed ? 7 : 4));
    if (!answer) return answer.error().isEndOfInput() ? Error() : answer.error();
    bool stay = state->installed ? registeredPass(a, in, *answer) : unregisteredPass(a, in, *answer);
    if (!stay) return {};
    (void)menuInput(in, a.out, "按 Enter 返回服务管理...");
  }
}

Error serviceMenuEntry(app& a, lineReader& in) {
  serviceMenuRelaunch request{a.binaryManagerPath(), a.root, a.logDir, a.databasePath, a.elevatedCopy};
  auto relaunched = platformElevateServiceMenu(request, a.elevation);
  if (!relaunched) return errorf("请求管理员权限失败: %w", relaunched.error());
  if (*relaunched) {
    a.ui.info("已在新的管理员窗口中打开服务管理");
    return {};
  }
  return serviceMenu(a, in);
}

Error openServiceMenu(app& a) {
  auto in = newStandardInputReader();
  return serviceMenuEntry(a, *in);
}

}  // namespace korvo
