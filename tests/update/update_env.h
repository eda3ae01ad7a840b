#pragma once
// What the update command's tests share: the local HTTPS server that ctest starts, the releases
// that tests/update/publish_cases.py published on it with the publisher tool, and an install root
// (path with a space and Chinese characters) holding the stand-in main program at 4.1.0.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/paths.h"
#include "base/target.h"
#include "control/main_process.h"
#include "control/standin_env.h"
#include "frame/app.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "support/test_support.h"
#include "update/download.h"

namespace korvo::test {

using namespace std::chrono_literals;

inline std::string serverState() { return joinPath({buildDir(), "tests", "update", "https-server"}); }

inline int serverPort() {
  static int port = std::atoi(readProperties(joinPath({serverState(), "server.txt"})).get("port").c_str());
  return port;
}

inline std::string serverURL(const std::string& path) { return "https://localhost:" + std::to_string(serverPort()) + path; }
// A file of a published case, as the update fetches it.
inline std::string caseURL(const std::string& name, const std::string& file = "latest-release.properties") {
  return serverURL("/pub/" + name + "/" + file);
}
// The same file as it lies on the server's disk.
inline std::string caseFile(const std::string& name, const std::string& file = "latest-release.properties") {
  return joinPath({serverState(), "www", name, file});
}
// The paths of a case that the server has been asked for, one per line.
inline std::string caseRequests(const std::string& name) {
  auto log = downloadBytes(serverURL("/pub-log/" + name), 1 << 20);
  return log ? *log : "<" + log.error().message() + ">";
}
inline std::string testPublicKey() {
  auto text = readFile(hostPath(std::string(KORVO_TEST_FIXTURES) + "/update-keys/test-public.b64"));
  std::string key = text ? *text : "";
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}
inline std::string mainProgramName() { return std::string("korvo-pro") + kExeSuffix; }

inline const char* const kUpdateVariables[] = {"KORVO_UPDATE_CHANNEL", "KORVO_UPDATE_MANIFEST_URL",
                                               "KORVO_UPDATE_METADATA_URL", "KORVO_UPDATE_SIGNATURE_URL",
                                               "KORVO_UPDATE_ALLOW_CUSTOM_URL"};

// Every file below `dir` (links and directories by kind) with its SHA-256, keyed by relative path.
inline void snapshotInto(const std::string& dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  auto entries = readDir(dir);
  if (!entries) {
    out[prefix + "<unreadable>"] = entries.error().message();
    return;
  }
  for (const auto& e : *entries) {
    std::string path = joinPath({dir, e.name});
    std::string key = prefix + e.name;
    if (e.kind == fileKind::directory) {
      out[key + "/"] = "dir";
      snapshotInto(path, key + "/", out);
    } else if (e.kind == fileKind::regular) {
      auto bytes = readFile(path);
      auto hash = sha256Stream::start();
      std::string digest = "<unreadable>";
      if (bytes && hash && !hash->update(*bytes)) {
        auto d = hash->finish();
        if (d) digest = hexLower(*d).substr(0, 16);
      }
      out[key] = digest;
    } else {
      out[key] = "other";
    }
  }
}

// The stand-in main program at 4.1.0 in an install root with a manager in bin, static content, a
// launcher and a SQLite database file; the runtime directory lies inside the root.
class updateInstall {
 public:
  updateInstall() {
    binary = root.path(joinPath({"korvo", mainProgramName()}));
    copyFileForTest(fixtureExe("korvo-pro"), binary);
    version("4.1.0");
    port = freePort();
    configure("");
    writeText(root.path("static/index.html"), "<h1>Korvo 4.1.0</h1>\n");
    writeText(root.path("static/old-only.css"), "p {}\n");
    writeText(root.path("manager.bat"), "@echo legacy\r\n");
    writeText(root.path("数据/korvo"), "SQLite format 3 (stand-in)\n");
  }

  void version(const std::string& v, const std::string& extra = "") {
    writeText(root.path("korvo/korvo-pro.fixture.properties"), "version=" + v + "\n" + extra);
  }
  // application.properties with this root's port, runtime directory and SQLite file, plus `extra`.
  void configure(const std::string& extra) {
    writeText(root.path("application.properties"), "server.port=" + std::to_string(port) +
                                                       "\nkorvo.log.path=运行 日志\nkorvo.db.path=数据/korvo\n" + extra);
  }
  std::string backupDir() const { return root.path("backup"); }

  // Everything but the runtime directory and the backups, which an update adds to by design.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    snapshotInto(root.root(), "", files);
    // The install root's lock file and the change's marker are the manager's, not the installation.
    std::erase_if(files, [](const auto& kv) {
      return kv.first.starts_with("运行 日志/") || kv.first.starts_with("backup/") ||
             kv.first == ".korvo-manager.lock" || kv.first.starts_with(".korvo-operation.properties") ||
             kv.first == ".korvo-last-update.properties";
    });
    return files;
  }

  installRoot root;
  std::string binary;
  int port = 0;
};

}  // namespace korvo::test
