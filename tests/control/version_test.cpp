// The main program's version: the parsers of its two answers, and "version" against the stand-in.
#include "control/version.h"

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "platform/fs.h"
#include "standin_env.h"

namespace korvo {
namespace {

using test::rowLine;
using test::titleBlock;

// Only the text before the first line feed counts, stripped of spaces, tabs and the carriage
// return. An empty first line therefore gives an empty version: in the third case the 1.0.0 on the
// second line is not searched for.
TEST(ParseProgramVersion, FirstLineTrimmed) {
  EXPECT_EQ(parseProgramVersion("  1.2.3 \t\r\nKorvo Pro\n"), "1.2.3");
  EXPECT_EQ(parseProgramVersion("2.0.0-rc.1"), "2.0.0-rc.1");
  EXPECT_EQ(parseProgramVersion("\n1.0.0\n"), "");
  EXPECT_EQ(parseProgramVersion(""), "");
}

// A line is split at its first equals sign and neither half is trimmed, so the spaced line keeps
// its blanks and its second equals sign belongs to the value. A line with an empty key or no
// equals sign is dropped, while an empty value is kept.
TEST(ParseVersionDetails, KeysValuesAndSkippedLines) {
  auto details = parseVersionDetails(
      "version=1.0.0\r\n"
      "gitCommitId=abc\n"
      "=no key\n"
      "no equals sign\n"
      "buildTime=\n"
      " spaced key = value = more \n"
      "gitCommitId=def\n"
      "last=no line feed");
  std::map<std::string, std::string> want = {
      {"version", "1.0.0\r"},  // the carriage return stays on the value
      {"gitCommitId", "def"},  // the last of a repeated key
      {"buildTime", ""},
      {" spaced key ", " value = more "},
      {"last", "no line feed"},
  };
  EXPECT_EQ(details, want);
  EXPECT_TRUE(parseVersionDetails("").empty());
}

class Version : public test::standInTest {};

TEST_F(Version, RowsFromTheMainProgram) {
  sidecar("version=3.4.5\ngitCommitId=9f8e7d6\nbuildTime=2026-08-01T10:00:00+08:00\n");
  ASSERT_TRUE(test::isOk(showVersion(*context)));
  EXPECT_EQ(out.text(), titleBlock("Korvo Pro 版本信息") + rowLine("程序版本", "3.4.5") + rowLine("Git 提交", "9f8e7d6") +
                            rowLine("构建时间", "2026-08-01T10:00:00+08:00") + rowLine("管理器版本", managerVersion));
  EXPECT_EQ(err.text(), "");

  auto info = programVersion(*context);
  EXPECT_EQ(info.version, "3.4.5");
  EXPECT_EQ(info.details["version"], "3.4.5");
}

// An empty buildTime and an absent gitCommitId both end as 未知 here; status differs in leaving out
// the row of an empty build time.
TEST_F(Version, EmptyOrMissingDetailsShowUnknown) {
  // The details call's own failure does not matter; what it printed counts.
  sidecar("details=version=1.0.0\\nbuildTime=\ndetailsExit=4\n");
  ASSERT_TRUE(test::isOk(showVersion(*context)));
  EXPECT_EQ(out.text(), titleBlock("Korvo Pro 版本信息") + rowLine("程序版本", "1.0.0") + rowLine("Git 提交", "未知") +
                            rowLine("构建时间", "未知") + rowLine("管理器版本", managerVersion));
}

// A program that exits with an error and one that is gone draw the same message, and no title or
// row is printed before the failure.
TEST_F(Version, MainProgramThatCannotReportAVersion) {
  sidecar("versionExit=3\n");
  EXPECT_EQ(programVersion(*context).version, "");
  EXPECT_TRUE(programVersion(*context).details.empty());
  EXPECT_EQ(showVersion(*context).message(), "无法读取程序版本: " + binary);
  EXPECT_EQ(out.text(), "");

  // removeFile returns an Error that tests true on failure, so ASSERT_FALSE here means the file
  // was removed.
  ASSERT_FALSE(removeFile(binary));
  EXPECT_EQ(showVersion(*context).message(), "无法读取程序版本: " + binary);
}

TEST_F(Version, OptionsOtherThanCheckAlone) {
  const std::pair<argList, const char*> rows[] = {
      {{"--check", "--beta"}, "version 不支持选项: --beta"},
      {{"--details"}, "version 不支持选项: --details"},
  };
  for (const auto& [args, message] : rows) {
    SCOPED_TRACE(message);
    argList line{"version"};
    line.insert(line.end(), args.begin(), args.end());
    out.clear();
    EXPECT_EQ(dispatchCommand(*context, line).message(), message);
    EXPECT_TRUE(out.text().starts_with("用法: version")) << out.text();
  }
}

// The whole command line: rows on standard output, the failure on standard error, exit status 1.
TEST_F(Version, ThroughTheManager) {
  auto ok = root.run({"version"});
  EXPECT_EQ(ok.exitCode, 0) << ok.errorOutput;
  EXPECT_NE(ok.output.find(rowLine("程序版本", "1.0.0")), std::string::npos) << ok.output;

  // The sidecar is written after the successful run, so the same install root serves both
  // outcomes.
  sidecar("versionExit=1\n");
  auto failed = root.run({"version"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.output, "");
  // The manager puts the [ER] mark before the message that showVersion returned.
  EXPECT_EQ(failed.errorOutput, "[ER] 无法读取程序版本: " + binary + "\n");
}

}  // namespace
}  // namespace korvo
