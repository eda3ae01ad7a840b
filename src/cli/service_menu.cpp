#include "cli/service_menu.h"

#include <array>
#include <span>
#include <vector>

#include "base/casefold.h"
#include "base/format.h"
#include "cli/command_line.h"
#include "cli/menu.h"
#include "console/prompt.h"
#include "control/main_process.h"
#include "control/status.h"
#include "platform/elevation.h"
#include "service/service_command.h"

namespace korvo {

namespace {

// One item of the service menu, numbered by its place: its text and the service command it runs,
// after a question when it stops or removes something.
struct serviceItem {
  std::string_view text;
  std::array<const char*, 4> line;  // the command line; unused words null
  const char* question = nullptr;
};

constexpr serviceItem kRegisteredItems[] = {
    {"启动服务", {"service", "start"}},
    {"停止服务", {"service", "stop"}, "确认停止 Korvo 系统服务？"},
    {"重启服务", {"service", "restart"}, "确认重启 Korvo 系统服务？"},
    {"查看服务状态", {"service", "status"}},
    {"设置开机自启", {"service", "enable"}},
    {"关闭开机自启", {"service", "disable"}},
    {"卸载系统服务", {"service", "uninstall"}, "确认卸载 Korvo 系统服务？"},
};
constexpr serviceItem kUnregisteredItems[] = {
    {"注册并启用开机自启", {"service", "install", "--auto"}},
    {"注册为手动启动", {"service", "install", "--manual"}},
    {"查看服务状态", {"service", "status"}},
    {"注册并启用开机自启和失败后自动重启", {"service", "install", "--auto", "--restart-on-failure"}},
};

void runItem(app& a, lineReader& in, const serviceItem& item) {
  argList line;
  for (const char* word : item.line)
    if (word != nullptr) line.emplace_back(word);
  if (item.question != nullptr) {
    confirmedAction(a, in, item.question, line);
  } else {
    menuAction(a, in, line);
  }
}

std::vector<std::string_view> textsOf(std::span<const serviceItem> items) {
  std::vector<std::string_view> texts;
  for (const auto& item : items) texts.push_back(item.text);
  return texts;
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
    const std::span<const serviceItem> items =
        state->installed ? std::span<const serviceItem>(kRegisteredItems) : std::span<const serviceItem>(kUnregisteredItems);
    a.out.write(numberedItems(textsOf(items), "返回"));
    auto answer = menuChoice(in, a.out, sformat("请选择 [0-%d]: ", static_cast<int64_t>(items.size())),
                             answersUpTo(items.size()));
    if (!answer) return answer.error().isEndOfInput() ? Error() : answer.error();
    if (*answer == "0") return {};
    runItem(a, in, items[std::stoul(*answer) - 1]);
    (void)menuInput(in, a.out, "按 Enter 返回服务管理...");
  }
}

Error serviceMenuEntry(app& a, lineReader& in) {
  serviceMenuRelaunch request{a.binaryManagerPath(), a.root, a.logDir, a.databasePath, a.elevatedCopy};
  // There are three outcomes: an error, true when the menu was opened in another window, and false
  // when this process carries on with the menu itself.
  auto relaunched = platformElevateServiceMenu(request, a.elevation);
  if (!relaunched) return errorf("请求管理员权限失败: %w", relaunched.error());
  if (*relaunched) {
    a.ui.info("已在新的管理员窗口中打开服务管理");
    return {};
  }
  return serviceMenu(a, in);
}

// The reader is owned here and must outlive the menu, which only borrows it.
Error openServiceMenu(app& a) {
  auto in = newStandardInputReader();
  return serviceMenuEntry(a, *in);
}

}  // namespace korvo
