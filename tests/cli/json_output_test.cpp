// --json and --prometheus: the documents against their schemas in docs/schema, from typed findings
// (every shape, including a registered service) and from the built manager's real output.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "cli/json_documents.h"
#include "cli/prometheus.h"
#include "control/operation_marker.h"
#include "cli/command_line.h"
#include "control/standin_env.h"
#include "frame/lock.h"
#include "support/json_schema.h"
#include "base/utf8.h"
#include "platform/fs.h"

namespace korvo {
namespace {

using test::jsonValue;

// Natively, python3-jsonschema (scripts/setup.sh installs it) judges the document too, beside the
// small validator of the tests.
void expectJsonschemaAccepts(const std::string& schema, const std::string& text) {
  if (kWindows) return;  // the host's Python is not reachable from inside Wine
  childSpec check;
  check.program = "/usr/bin/python3";
  check.args = {"-c",
                "import json,sys,jsonschema\n"
                "schema=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                "doc=json.loads(sys.stdin.buffer.read().decode('ascii'))\n"
                "errors=[e.message for e in jsonschema.Draft202012Validator(schema).iter_errors(doc)]\n"
                "print('\\n'.join(errors));sys.exit(1 if errors else 0)\n",
                std::string(KORVO_TEST_FIXTURES) + "/../../docs/schema/" + schema + ".schema.json"};
  check.input = childInput::bytes;
  check.inputBytes = text;
  const childResult checked = test::runCaptured(check, std::chrono::seconds(30));
  EXPECT_EQ(checked.exitCode, 0) << schema << ": " << checked.output << checked.errorOutput << text;
}

// The document parsed and checked against its schema; the test fails with every problem found.
jsonValue validDocument(const std::string& schema, const std::string& text) {
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, one document: " << text;
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << "ASCII only: " << text;
  std::string why;
  auto doc = test::parseJson(text, &why);
  EXPECT_TRUE(doc.has_value()) << why << "\n" << text;
  if (!doc) return {};
  for (const auto& problem : test::schemaProblems(test::loadSchema(schema), *doc))
    ADD_FAILURE() << schema << ": " << problem << "\n" << text;
  expectJsonschemaAccepts(schema, text);
  return *doc;
}

TEST(JsonQuote, PureAsciiThatReadsBackAsWritten) {
  struct row {
    std::string text, quoted;
  } rows[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("nul\0unit\x1f del\x7f", 14), R"("nul\u0000unit\u001f del\u007f")"},
      // In code page 936 the raw bytes of "装" and a backslash would merge into one character.
      {"C:\\Korvo安装\\bin", R"("C:\\Korvo\u5b89\u88c5\\bin")"},
      {"安装目录：测试", R"("\u5b89\u88c5\u76ee\u5f55\uff1a\u6d4b\u8bd5")"},
      {"bad \xff\xfe end", R"("bad \ufffd\ufffd end")"},
      {"line\xE2\x80\xA8sep \xC2\x85", R"("line\u2028sep \u0085")"},
      {"emoji \xF0\x9F\x98\x80 \xF0\x90\x80\x80", R"("emoji \ud83d\ude00 \ud800\udc00")"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.quoted);
    EXPECT_EQ(jsonQuote(r.text), r.quoted);
    auto back = test::parseJson(r.quoted);
    ASSERT_TRUE(back.has_value());
    if (validUtf8(r.text)) {
      EXPECT_EQ(back->text, r.text) << "reads back as written";
    }
  }
}

TEST(JsonWriter, NestedContainersAndSeparators) {
  jsonWriter j;
  // The braced types choose the signed and unsigned forms of field(). 18446744073709551615 is the
  // largest uint64_t; passing it through int64_t or double would change its digits.
  j.beginObject().field("n", int64_t{-3}).field("big", uint64_t{18446744073709551615ULL}).field("ok", true);
  // Array elements are written without a key, and an empty container must still be followed by a
  // comma. The end calls mirror the begin calls, so the last one on this line closes "list" and
  // leaves the root object open for "empty".
  j.key("list").beginArray().value("a").beginObject().endObject().beginArray().endArray().value(false).endArray();
  j.key("empty").beginObject().endObject().endObject();
  EXPECT_EQ(j.text(), R"({"n":-3,"big":18446744073709551615,"ok":true,"list":["a",{},[],false],"empty":{}})" "\n");
}

// Common start for the three status shapes: no pid, no service, no listening port. The root mixes
// a backslash, a space and Chinese so that escaping is exercised, and buildTime is empty to show
// that such a detail is dropped.
statusReport baseStatus() {
  statusReport r;
  r.version.version = "1.0.0";
  r.version.details = {{"gitCommitId", "0c1d2e3"}, {"buildTime", ""}};
  r.root = "C:\\Korvo 测试";
  r.port = 18080;
  return r;
}

TEST(JsonDocuments, StatusInEveryShape) {
  statusReport portable = baseStatus();
  portable.pid = 4242;
  portable.portListening = true;
  // Resident bytes, then the start time in nanoseconds. int64_t on the left keeps the product in
  // 64 bits: 1767225600 * 10^9 is about 1.77 * 10^18, below the limit of about 9.22 * 10^18.
  portable.counters = processCounters{uint64_t{123456789}, int64_t{1767225600} * 1000000000};
  operationMarker marker = newOperationMarker(kOperationUpdate, "C:\\Korvo 测试\\backup\\1.0.0_x", true);
  portable.interrupted = marker;

  // A service that is registered and starts automatically but is not running, while a process with
  // pid 77 exists. This combination is what yields portableWaitingForService.
  statusReport waiting = baseStatus();
  waiting.service = {true, false, true, "Windows Service Control Manager"};
  waiting.pid = 77;

  // No version and no pid, yet the port is listening: the listener must be another program, so the
  // state is portHeldByOther and programVersion is left out.
  statusReport held = baseStatus();
  held.version = {};
  held.portListening = true;
  held.portOwner = "PID: 9，程序路径: C:\\other.exe";

  // The second argument is the current time in Unix seconds, so the uptime is 1767225700 -
  // 1767225600 = 100. The other two reports carry no counters and can pass 0.
  jsonValue doc = validDocument("status", statusJson(portable, 1767225700));
  EXPECT_EQ(doc["state"].text, "running");
  EXPECT_EQ(doc["pid"].number, 4242);
  EXPECT_EQ(doc["residentMemoryBytes"].number, 123456789);
  EXPECT_EQ(doc["uptimeSeconds"].number, 100);
  EXPECT_EQ(doc["gitCommit"].text, "0c1d2e3");
  EXPECT_EQ(doc.find("buildTime"), nullptr) << "an empty detail is left out";
  EXPECT_EQ(doc["interruptedOperation"]["operation"].text, "update");
  EXPECT_TRUE(doc["interruptedOperation"]["wasRunning"].boolean);
  EXPECT_EQ(doc["interruptedOperation"]["message"].text,
            interruptedOperationSummary(marker) + "；请" + interruptedOperationRemedy(marker));

  doc = validDocument("status", statusJson(waiting, 0));
  EXPECT_EQ(doc["runMode"].text, "service");
  EXPECT_EQ(doc["state"].text, "portableWaitingForService");
  EXPECT_TRUE(doc["service"]["autostart"].boolean);
  EXPECT_FALSE(doc["service"]["running"].boolean);

  doc = validDocument("status", statusJson(held, 0));
  EXPECT_EQ(doc["state"].text, "portHeldByOther");
  EXPECT_EQ(doc.find("programVersion"), nullptr);
  EXPECT_EQ(doc["portOwner"]["message"].text, held.portOwner);
}

TEST(JsonDocuments, ServiceBackupsDiagnosisUpdateAndError) {
  serviceStatusFindings registered{{true, true, true, "Windows Service Control Manager", true}, 0, {"C:\\Korvo 测试\\bin"}};
  jsonValue doc = validDocument("service-status", serviceStatusJson(registered, serviceIdentity{}));
  EXPECT_TRUE(doc["installed"].boolean);
  EXPECT_TRUE(doc["restartOnFailure"].boolean);
  EXPECT_EQ(doc["writableByUsers"].items.size(), 1u);
  doc = validDocument("service-status", serviceStatusJson(serviceStatusFindings{}, serviceIdentity{}));
  EXPECT_EQ(doc.find("running"), nullptr) << "no run state for a service that is not registered";

  doc = validDocument("backups", backupsJson({}, {}));
  EXPECT_TRUE(doc["backups"].items.empty());
  backupInfo b{"4.1.0_20260822_204825_12", "C:\\r\\backup\\4.1.0_20260822_204825_12", "4.1.0", "mysql", false,
               int64_t{1787000000} * 1000000000};
  doc = validDocument("backups", backupsJson({b}, {{"half", "C:\\r\\backup\\half", {}, {}, false, 0}}));
  EXPECT_EQ(doc["backups"].items[0]["database"].text, "mysql");
  EXPECT_EQ(doc["backups"].items[0]["modified"].text, rfc3339FromUnixNs(b.modified));
  EXPECT_EQ(doc["incomplete"].items[0]["name"].text, "half");

  std::vector<diagnosticCheck> checks{{"管理器", "menu-x", kCheckPass},
                                      {"服务端口", "server.port 无效", kCheckFailure},
                                      {"磁盘空间", "1.0 GiB 可用，空间偏低", kCheckWarning}};
  doc = validDocument("diagnose", diagnoseJson(checks));
  EXPECT_EQ(doc["checks"].items[1]["id"].text, "port");
  EXPECT_EQ(doc["checks"].items[1]["level"].text, "failure");
  EXPECT_EQ(doc["summary"]["failures"].number, 1);
  EXPECT_FALSE(doc["healthy"].boolean);
  // Warnings alone leave the installation healthy.
  checks.erase(checks.begin() + 1);
  doc = validDocument("diagnose", diagnoseJson(checks));
  EXPECT_EQ(doc["summary"]["warnings"].number, 1);
  EXPECT_EQ(doc["summary"]["failures"].number, 0);
  EXPECT_EQ(doc["healthy"].type, test::jsonValue::kind::boolean);
  EXPECT_TRUE(doc["healthy"].boolean);

  updateFindings found{"stable", "4.1.0", {"4.2.1", "https://u.example/p.zip", std::string(64, 'a'), 10, 20, 3}, true};
  found.manifest.signedBy = "current";
  found.keyFingerprint = "96dc189a74baf1a1";
  doc = validDocument("update-check", updateCheckJson(found));
  EXPECT_TRUE(doc["updateAvailable"].boolean);
  EXPECT_EQ(doc["package"]["bytes"].number, 10);
  EXPECT_EQ(doc["signature"]["key"].text, "current");
  EXPECT_EQ(doc.find("expiresAt"), nullptr);
  found.manifest.signedBy = "next";
  found.manifest.expiresAt = "2030-06-01T08:00:00+08:00";
  doc = validDocument("update-check", updateCheckJson(found));
  EXPECT_EQ(doc["signature"]["key"].text, "next");
  EXPECT_EQ(doc["signature"]["fingerprint"].text, "96dc189a74baf1a1");
  EXPECT_EQ(doc["expiresAt"].text, "2030-06-01T08:00:00+08:00");

  doc = validDocument("error", errorJson(Error::make("无法读取程序版本: \"C:\\x\"")));
  EXPECT_EQ(doc["error"]["message"].text, "无法读取程序版本: \"C:\\x\"");
}

// Guards the other tests: if the validator let everything through, validDocument would prove
// nothing. The rows break a schema by a wrong type, an extra member, a missing member and a level
// outside the allowed set.
TEST(JsonDocuments, ValidatorRefusesWhatTheSchemasForbid) {
  struct row {
    const char* schema;
    const char* text;
  } rows[] = {
      {"error", R"({"error":{"message":1}})"},
      {"error", R"({"error":{"message":"x","code":2}})"},
      {"error", R"({})"},
      {"diagnose", R"({"checks":[{"id":"port","level":"fine","message":""}],"summary":{"passed":0,"warnings":0,"failures":0},"healthy":true})"},
      {"version", R"({"programVersion":"1","managerVersion":2.5})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    auto doc = test::parseJson(r.text);
    // The text has to parse first, so that a refusal can only come from the schema and not from
    // broken JSON.
    ASSERT_TRUE(doc.has_value());
    EXPECT_FALSE(test::schemaProblems(test::loadSchema(r.schema), *doc).empty());
  }
  // Refused by the parser itself: a trailing comma, a leading zero, a raw control character inside
  // a string, a second document after the first, and a repeated key.
  for (const char* broken : {"{\"a\":1,}", "{\"a\":01}", "[\"\x01\"]", "{\"a\":1}{}", "{\"a\":1,\"a\":2}"})
    EXPECT_FALSE(test::parseJson(broken).has_value()) << broken;
}

class JsonCommands : public test::standInTest {
 protected:
  childResult run(std::vector<std::string> args) { return root.run(args); }
};

TEST_F(JsonCommands, RealOutputOfEveryCommand) {
  configureFreePort();
  // A change cut short: its manager is gone (another executable now has the PID's place).
  operationMarker marker = newOperationMarker(kOperationRollback, root.path("backup/4.0.0_x"), false);
  marker.executable = test::fixtureExe("korvo-pro");
  ASSERT_TRUE(test::isOk(writeOperationMarker(*context, marker)));

  childResult r = run({"status", "--json"});
  // An interrupted operation is a warning and does not change the exit status. It goes to standard
  // error because an extra line on standard output would break the one-line document.
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  jsonValue doc = validDocument("status", r.output);
  EXPECT_EQ(doc["installRoot"].text, root.root());
  EXPECT_EQ(doc["state"].text, "stopped");
  EXPECT_EQ(doc["programVersion"].text, "1.0.0");
  EXPECT_EQ(doc["interruptedOperation"]["operation"].text, "rollback");
  EXPECT_TRUE(r.errorOutput.starts_with("[!!] ")) << "the warning stays on standard error";

  r = run({"version", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  doc = validDocument("version", r.output);
  EXPECT_EQ(doc["managerVersion"].text, managerVersion);

  r = run({"rollback", "--list", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  doc = validDocument("backups", r.output);
  EXPECT_TRUE(doc["backups"].items.empty());
  // The update's spelling of the list is the same list, here too.
  auto listed = run({"update", "--list-backups", "--json"});
  EXPECT_EQ(listed.exitCode, 0) << listed.errorOutput;
  EXPECT_EQ(listed.output, r.output);

  r = run({"service", "status", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  doc = validDocument("service-status", r.output);
  EXPECT_FALSE(doc["installed"].boolean);

  // A failing check: exit status 1 as without --json, the document still complete.
  test::writeText(root.path("application.properties"), "server.port=0\nkorvo.log.path=运行 日志\n");
  // Port 0 fails the port check, and the marker written at the start of the test is still in
  // place, so both findings must show up in this one document.
  r = run({"diagnose", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  doc = validDocument("diagnose", r.output);
  // Collected over the whole list, so the test does not depend on the order of the checks.
  bool portFailed = false, interruptedNamed = false;
  for (const auto& c : doc["checks"].items) {
    portFailed = portFailed || (c["id"].text == "port" && c["level"].text == "failure");
    interruptedNamed = interruptedNamed || c["id"].text == "interruptedOperation";
  }
  EXPECT_TRUE(portFailed) << r.output;
  EXPECT_TRUE(interruptedNamed) << r.output;
  EXPECT_EQ(r.errorOutput, "");
}

// Every --json line, and how each can fail before its row has a say.
const std::vector<std::vector<std::string>> kJsonLines = {
    {"status", "--json"},           {"version", "--json"},           {"diagnose", "--json"},
    {"update", "--check", "--json"}, {"rollback", "--list", "--json"}, {"update", "--list-backups", "--json"},
    {"service", "status", "--json"},
};

TEST_F(JsonCommands, FailuresAreDocumentsWithTheSameExitStatus) {
  struct row {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  } rows[] = {
      {{"status", "--json", "--bogus"}, "status 不支持选项: --bogus", "用法: status [--json] [--prometheus 文件]\n"},
      {{"update", "--json"}, "update 不支持选项: --json", ""},
      {{"rollback", "--json"}, "rollback 不支持选项: --json", ""},
      {{"version", "--check", "--json"}, "version 不支持选项: --json", "用法: version --check\n"},
      {{"diagnose", "--prometheus"}, "--prometheus 缺少值", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    childResult result = run(r.args);
    EXPECT_EQ(result.exitCode, 1);
    if (std::find(r.args.begin(), r.args.end(), "--json") == r.args.end()) {
      EXPECT_EQ(result.errorOutput, "[ER] " + r.message + "\n");
      EXPECT_TRUE(result.output.starts_with("用法: diagnose")) << "without --json the usage goes to standard output";
      continue;
    }
    // Standard output holds the document alone, so the usage follows the error on standard error.
    EXPECT_TRUE(result.errorOutput.starts_with("[ER] " + r.message + "\n用法: ")) << result.errorOutput;
    if (!r.usage.empty()) {
      EXPECT_EQ(result.errorOutput, "[ER] " + r.message + "\n" + r.usage);
    }
    EXPECT_EQ(validDocument("error", result.output)["error"]["message"].text, r.message);
  }
  ASSERT_TRUE(test::isOk(removeFile(binary)));
  childResult result = run({"version", "--json"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(validDocument("error", result.output)["error"]["message"].text, "无法读取程序版本: " + binary);
}

// Before a row runs: an extra argument, the operation lock held by another process, a runtime
// directory that cannot be made. Each --json line answers with one error document.
TEST_F(JsonCommands, EveryWayOutIsADocument) {
  for (auto line : kJsonLines) {
    SCOPED_TRACE(line[0] + " " + line[1]);
    line.push_back("extra");
    childResult r = run(line);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(validDocument("error", r.output)["error"]["message"].text.find("不支持选项: extra") != std::string::npos, true)
        << r.output;
  }

  {
    auto held = acquireFileLock(context->lockFile);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    for (const auto& line : kJsonLines) {
      if (!commandNeedsLock(line[0], {line.begin() + 1, line.end()})) continue;
      SCOPED_TRACE(line[0] + " " + line[1]);
      childResult r = run(line);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(validDocument("error", r.output)["error"]["message"].text.starts_with("另一个管理操作正在执行: "))
          << r.output;
      EXPECT_TRUE(r.errorOutput.starts_with("[ER] 另一个管理操作正在执行: ")) << r.errorOutput;
    }
  }

  test::writeText(root.path("blocker"), "a file where the runtime directory should be");
  test::writeText(root.path("application.properties"), "korvo.log.path=blocker/logs\n");
  for (const auto& line : kJsonLines) {
    SCOPED_TRACE(line[0] + " " + line[1]);
    childResult r = run(line);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(validDocument("error", r.output)["error"]["message"].text.starts_with("无法创建运行目录 ")) << r.output;
    EXPECT_TRUE(r.errorOutput.starts_with("错误: 无法创建运行目录 ")) << r.errorOutput;
  }
}

}  // namespace
}  // namespace korvo
