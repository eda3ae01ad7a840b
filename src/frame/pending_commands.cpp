// Command words whose handlers are not in this manager yet. dispatch treats them as unknown
// commands; each unit that lands a handler removes its stub here and lists its word as built.
#include <set>
#include <string>

#include "frame/app.h"

namespace korvo {

bool commandAvailable(const std::string& command) {
  static const std::set<std::string> built = {"logs", "log", "version", "reset-admin", "status", "start", "stop", "restart"};
  return built.count(command) != 0;
}

namespace {
Error notBuilt() { return Error::make("命令尚未提供"); }
}  // namespace

Error app::update(const argList&) { return notBuilt(); }
Error app::rollback(const argList&) { return notBuilt(); }
Error app::diagnose(const argList&) { return notBuilt(); }
Error app::serviceCommand(const argList&) { return notBuilt(); }
Error app::menu() { return notBuilt(); }

}  // namespace korvo
