#pragma once
// The application context: one per process, handed to every command.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/ui.h"
#include "base/error.h"
#include "frame/oplog.h"
#include "base/writer.h"
#include "platform/service.h"

namespace korvo {

using argList = std::vector<std::string>;

// "menu-<yyyymmdd>-<7 hex>", fixed when the manager is built.
extern const char* const managerVersion;

// The main program's version (empty when it cannot be read) and its "--version --details" table.
struct programVersionInfo {
  std::string version;
  std::map<std::string, std::string> details;
};

// Every long wait of the tool, in one place so that tests can shorten them instead of sleeping them.
struct timeLimits {
  std::chrono::milliseconds readinessWait{30000};
  std::chrono::milliseconds readinessPoll{1000};
  std::chrono::milliseconds stopWait{30000};
  // A failed change is undone quickly: the main program gets a shorter grace period.
  std::chrono::milliseconds recoveryStopWait{5000};
  // A main program whose PID could not be recorded is taken down again at once.
  std::chrono::milliseconds unrecordedStopWait{2000};
  std::chrono::milliseconds serviceStopWait{35000};
  std::chrono::milliseconds serviceStopPoll{500};
  std::chrono::milliseconds versionProbe{30000};
  std::chrono::milliseconds backupProbe{5000};
  std::chrono::milliseconds httpsRequest{30 * 60 * 1000};
};

class app {
 public:
  app(std::string root, std::string logDir, std::string databasePath, writer& out, writer& errOut);
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  std::string root;
  std::string binary;
  std::string pidFile;
  std::string properties;
  std::string logDir;
  std::string databasePath;
  std::string lockFile;
  writer& out;
  writer& errOut;
  consoleUI ui;
  operationLogger logger;
  // The system service this installation runs as; tests point it at a service of their own.
  serviceIdentity service;
  timeLimits limits;

  std::string logFile() const;
  // Writes the usage text and a line feed to out and hands err back unchanged.
  Error usage(Error err);
  std::string binaryManagerPath() const;

  Error run(const argList& args);
  Error dispatch(const std::string& command, const argList& rest);

  // Command handlers, each owned by its own unit.
  Error start(const argList& args);
  Error stop(const argList& args);
  Error status(const argList& args);
  Error logs(const argList& args);
  Error showVersion(const argList& args);
  Error resetAdmin(const argList& args);
  Error update(const argList& args);
  Error rollback(const argList& args);
  Error diagnose(const argList& args);
  Error serviceCommand(const argList& args);
  Error menu();

  // Portable mode: the main program as a hidden child of the manager (control/start.cpp, stop.cpp, port.cpp).
  Error startPortable(bool foreground);
  Error stopPortable();
  Error ensureBinary() const;
  std::vector<std::string> programArgs() const;
  // server.port of application.properties, 8080 when missing or not from 1 to 65535.
  int port() const;
  // Asks on a console for another port when `port` is held; the accepted one replaces it.
  Error resolvePortConflict(int& port);

  programVersionInfo programVersion() const;
  // Runs the main program's reset-admin with these arguments; a password goes to its standard
  // input only, announced by a final "--password-stdin".
  Error executeResetAdmin(const argList& args, const std::optional<std::string>& password);
  // The menu's entry: takes the operation lock and writes the operation log itself.
  Error runResetAdminWithPassword(const std::string& username, const std::string& password);
};

Result<std::unique_ptr<app>> newApp();
// Builds the context for an install root whose paths are already known (tests, newApp).
Result<std::unique_ptr<app>> newAppAt(const std::string& root, writer& out, writer& errOut);
bool commandNeedsLock(const std::string& command, const argList& rest);
std::string usageText();
// Whether the handler of a command word has been built into this manager.
bool commandAvailable(const std::string& command);

// The process entry behind the platform's main: returns the exit status.
int korvoMain(const argList& args);

}  // namespace korvo
