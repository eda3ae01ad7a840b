#pragma once
// An install root (path with a space and Chinese characters) holding the copied manager and the
// stand-in main program, with the app context built over it and its output kept in strings.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "console/ui.h"
#include "control/logs.h"
#include "control/port.h"
#include "control/main_process.h"
#include "control/reset_admin.h"
#include "control/portable.h"
#include "control/status.h"
#include "control/version.h"
#include "service/main_program.h"
#include "frame/app.h"
#include "base/paths.h"
#include "platform/net.h"
#include "base/target.h"
#include "support/test_support.h"

namespace korvo::test {

inline std::string rowLine(const std::string& label, const std::string& value) {
  return "  " + padDisplay(label, 14) + " " + value + "\n";
}

// A loopback port nobody listens on at this moment; 0 when none could be had.
inline int freePort() {
  auto listener = tcpListener::listen("127.0.0.1", 0);
  return listener ? listener->port() : 0;
}

inline std::string titleBlock(const std::string& title) { return "\n" + title + "\n" + std::string(40, '-') + "\n"; }

class standInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary = root.path(joinPath({"korvo", std::string("korvo-pro") + kExeSuffix}));
    copyFileForTest(fixtureExe("korvo-pro"), binary);
    // The runtime directory inside the root keeps the tests out of the real home.
    writeText(root.path("application.properties"), "server.port=18080\nkorvo.log.path=运行 日志\n");
    logDir = root.path("运行 日志");
    makeContext();
  }

  // Every stand-in of this root is ended, whatever the test left behind.
  void TearDown() override {
    for (int i = 0; i < 20; ++i) {
      auto pid = findProcess(binary, "");
      if (!pid || *pid == 0) break;
      (void)stopProcess(*pid, binary, std::chrono::seconds(5));
    }
  }

  // The context over the root as its configuration now reads (after a test rewrote it).
  void makeContext() {
    auto made = newAppAt(root.root(), out, err);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    context = std::move(*made);
  }

  // Points server.port at a free port and returns it.
  int configureFreePort() {
    int port = freePort();
    writeText(root.path("application.properties"),
              "server.port=" + std::to_string(port) + "\nkorvo.log.path=运行 日志\n");
    return port;
  }

  void sidecar(const std::string& text) { writeText(root.path("korvo/korvo-pro.fixture.properties"), text); }

  installRoot root;
  std::string binary;
  std::string logDir;
  stringWriter out;
  stringWriter err;
  std::unique_ptr<app> context;
};

}  // namespace korvo::test
