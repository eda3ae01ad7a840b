// The copy of the manager that the service menu's elevation starts: it takes the caller's runtime
// directory and database from its command line, and its window stays open after a failure.
#include "cli/elevated_copy.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/target.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace korvo {
namespace {

struct copyLine {
  const char* name;
  argList args;
  const char* error;  // nullptr: no copy's line; "" a valid one
};

const std::string kDir = joinPath({kWindows ? "C:\\" : "/", "调用者 运行"});
const std::string kDatabase = joinPath({kWindows ? "C:\\" : "/", "调用者 数据", "korvo"});

TEST(ElevatedCopy, OnlyTheElevationsOwnLineCarriesPaths) {
  const copyLine lines[] = {
      {"menu", {"service"}, nullptr},
      {"sub-command", {"service", "status"}, nullptr},
      {"one option", {"service", "--elevated-runtime-dir=" + kDir}, nullptr},
      {"swapped", {"service", "--elevated-database=" + kDatabase, "--elevated-runtime-dir=" + kDir}, nullptr},
      {"other command", {"status", "--elevated-runtime-dir=" + kDir, "--elevated-database=" + kDatabase}, nullptr},
      {"one word more",
       {"service", "--elevated-runtime-dir=" + kDir, "--elevated-database=" + kDatabase, "status"},
       nullptr},
      {"copy", {"service", "--elevated-runtime-dir=" + kDir, "--elevated-database=" + kDatabase}, ""},
      {"relative", {"service", "--elevated-runtime-dir=logs", "--elevated-database=" + kDatabase}, "提权参数无效: logs"},
      {"empty", {"service", "--elevated-runtime-dir=" + kDir, "--elevated-database="}, "提权参数无效: "},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.name);
    auto paths = elevatedCopyPaths(line.args);
    if (line.error == nullptr) {
      EXPECT_FALSE(paths.has_value());
    } else if (*line.error == '\0') {
      ASSERT_TRUE(paths.has_value() && paths->has_value());
      EXPECT_EQ((*paths)->logDir, kDir);
      EXPECT_EQ((*paths)->databasePath, kDatabase);
    } else {
      ASSERT_TRUE(paths.has_value() && !paths->has_value());
      EXPECT_EQ(paths->error().message(), line.error);
    }
  }
}

// The copy runs in another account's profile: the caller's runtime directory is where its log
// goes, and nothing is created under its own home. A failure waits for Enter.
TEST(ElevatedCopy, TheManagerUsesTheCallersPathsAndWaitsAfterAFailure) {
  test::installRoot root;
  const std::string callerDir = root.path("调用者 运行");
  const std::string callerDatabase = root.path(joinPath({"调用者 数据", "korvo"}));
  auto run = root.run({"service", "--elevated-runtime-dir=" + callerDir, "--elevated-database=" + callerDatabase},
                      childInput::bytes, "\n");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(test::exists(joinPath({callerDir, "manager.log"})));
  EXPECT_FALSE(test::exists(joinPath({root.home(), ".korvo-v4"}))) << "the copy made a runtime directory of its own";
  EXPECT_EQ(run.output.find(kCloseWindowPrompt), std::string::npos) << "a copy that succeeded closes at once";

  auto refused = root.run({"service", "--elevated-runtime-dir=logs", "--elevated-database=" + callerDatabase},
                          childInput::bytes, "\n");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.errorOutput.find("错误: 提权参数无效: logs"), std::string::npos) << refused.errorOutput;
  EXPECT_NE(refused.output.find(kCloseWindowPrompt), std::string::npos) << refused.output;
}

}  // namespace
}  // namespace korvo
