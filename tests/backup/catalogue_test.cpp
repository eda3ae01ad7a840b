#include "backup/catalogue.h"

#include "control/operation_marker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "backup/catalogue_env.h"
#include "backup/install.h"
#include "console/ui.h"
#include "control/main_process.h"
#include "control/operation_marker.h"
#include "frame/app.h"
#include "platform/fs.h"

namespace korvo {
namespace {

using test::catalogueTest;
using test::writeText;

// Keeps the order of the listing, so one comparison checks both which backups are there and how
// they are sorted.
std::vector<std::string> namesOf(const std::vector<backupInfo>& list) {
  std::vector<std::string> names;
  for (const auto& b : list) names.push_back(b.name);
  return names;
}

TEST_F(catalogueTest, MissingBackupDirectoryIsAnEmptyListButAnUnreadableOneIsAnError) {
  auto none = listBackups(*context);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  // A regular file under the name "backup" exists but cannot be listed. An implementation that
  // answered every failure to open the directory with an empty list would pass the first half and
  // fail here.
  writeText(root.path("backup"), "not a directory");
  auto unreadable = listBackups(*context);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_FALSE(unreadable.error().message().empty());
}

// Each neighbour of "good" is spoiled in one respect, so a name that turns up wrongly in the list
// points to the check that let it through.
TEST_F(catalogueTest, ListsOnlyCompleteBackupsWhoseMainProgramAnswers) {
  makeBackup("good", "4.2.0");

  // makeBackup returns the directory with its descriptor already written, so the removed part is
  // the sole reason for leaving the backup out.
  ASSERT_TRUE(test::isOk(removeAll(joinPath({makeBackup("no-static", "4.0.1"), "static"}))));
  ASSERT_TRUE(test::isOk(removeFile(mainProgramOf(makeBackup("no-main-program", "4.0.2")))));
  {
    // The path exists here but is a directory, so testing for mere existence would not be enough.
    const std::string exe = mainProgramOf(makeBackup("main-program-is-a-directory", "4.0.3"));
    ASSERT_TRUE(test::isOk(removeFile(exe)));
    ASSERT_TRUE(test::isOk(makeDirs(exe, 0755)));
  }
  // The structure is complete; that this backup is unusable shows only when its main program is
  // run and ends with code 3.
  makeBackup("version-fails", "4.0.4", test::kSQLiteWithData, "versionExit=3\n");
  writeText(backupPath("plain-file"), "not a backup");

  // Links count as missing wherever they stand; the system may be unable to make them (Wine 8).
  std::vector<std::string> linkCases;
  // The name climbs out of the backup directory, which puts this complete backup beside it.
  // Inside, it would be listed itself and spoil the comparison with "good".
  const std::string elsewhere = makeBackup("../elsewhere", "4.0.5");
  // Records a case only once its link exists. If the link cannot be made, the part removed for it
  // simply stays missing, so the expected list is the same either way.
  auto linked = [&](const std::string& target, const std::string& link, test::linkType type, const char* name) {
    if (Error e = test::makeLink(target, link, type)) return;
    linkCases.push_back(name);
  };
  linked(elsewhere, backupPath("backup-is-a-link"), test::linkType::directory, "backup-is-a-link");
  {
    // The real directory has to go first, because the link takes over its name. The link leads to
    // a complete copy, so following it would make the backup look valid.
    const std::string dir = makeBackup("korvo-is-a-link", "4.0.6");
    ASSERT_TRUE(test::isOk(removeAll(joinPath({dir, "korvo"}))));
    linked(joinPath({elsewhere, "korvo"}), joinPath({dir, "korvo"}), test::linkType::directory, "korvo-is-a-link");
  }
  {
    const std::string exe = mainProgramOf(makeBackup("main-program-is-a-link", "4.0.7"));
    ASSERT_TRUE(test::isOk(removeFile(exe)));
    linked(mainProgramOf(elsewhere), exe, test::linkType::file, "main-program-is-a-link");
  }
  if (linkCases.empty()) std::cerr << "no links made on this system: the link cases were not tried\n";

  auto list = listBackups(*context);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(namesOf(*list), std::vector<std::string>{"good"});
  EXPECT_TRUE(validBackup(backupPath("good")));
  EXPECT_FALSE(validBackup(backupPath("no-static")));
  EXPECT_FALSE(validBackup(backupPath("main-program-is-a-directory")));
  for (const auto& name : linkCases) {
    SCOPED_TRACE(name);
    // A link to a complete backup passes the structural test; only the listing looks at the entry.
    if (name != "backup-is-a-link") {
      EXPECT_FALSE(validBackup(backupPath(name)));
    }
  }
}

TEST_F(catalogueTest, DescribesEachBackupFromItsDescriptorAndConfiguration) {
  makeBackup("with-data", "4.2.0");
  makeBackup("without-descriptor", "4.1.0", "");
  makeBackup("mysql", "4.0.0",
             "schemaVersion=2\ncreatedAt=2025-01-01T00:00:00Z\ndatabaseType=mysql\ndatabaseIncluded=false\n");
  // "True" differs from "true" in one letter, which is enough to count as not included. The
  // database type is still read, so the label says "sqlite" without data.
  makeBackup("included-not-exactly-true", "3.9.0",
             "schemaVersion=2\ncreatedAt=2025-01-01T00:00:00Z\ndatabaseType=sqlite\ndatabaseIncluded=True\n");
  // Newest first by directory time, in the order made here.
  for (const char* name : {"included-not-exactly-true", "mysql", "without-descriptor", "with-data"})
    touch(backupPath(name));

  auto list = listBackups(*context);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // Four backups were made and three are listed, since the one without a descriptor drops out. The
  // assertion also guards the indexing by i below.
  ASSERT_EQ(list->size(), 3u);
  struct expected {
    const char* name;
    const char* version;
    const char* database;
    bool included;
    const char* label;
  };
  // The reverse of the order in which the directories were touched: "with-data" was touched last
  // and so stands first.
  const expected rows[] = {
      {"with-data", "4.2.0", "sqlite", true, "sqlite（含数据）"},
      {"mysql", "4.0.0", "mysql", false, "mysql（需外部恢复）"},
      {"included-not-exactly-true", "3.9.0", "sqlite", false, "sqlite（不含数据）"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const backupInfo& b = (*list)[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(b.name, rows[i].name);
    EXPECT_EQ(b.path, backupPath(rows[i].name));
    EXPECT_EQ(b.version, rows[i].version);
    EXPECT_EQ(b.database, rows[i].database);
    EXPECT_EQ(b.databaseIncluded, rows[i].included);
    EXPECT_EQ(databaseLabel(b), rows[i].label);
    // The time reported is the one of the directory itself, to the nanosecond, not createdAt from
    // the descriptor.
    auto info = lstatPath(b.path);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(b.modified, info->modifiedNs);
  }
}

// The descriptor is written last: a backup without one was cut short or failed half-way. One that
// cannot say what it holds (emptied, cut short, unreadable) is no better. Neither is offered for a
// rollback, and the listing shows it as incomplete.
TEST_F(catalogueTest, ABackupWithoutAWholeDescriptorIsIncomplete) {
  struct descriptorCase {
    const char* name;
    const char* descriptor;  // nullptr: no file
  };
  const descriptorCase cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"without-databaseIncluded", "schemaVersion=2\ncreatedAt=2025-01-01T00:00:00Z\ndatabaseType=sqlite\n"},
      {"without-databaseType", "schemaVersion=2\ncreatedAt=2025-01-01T00:00:00Z\ndatabaseIncluded=true\n"},
      {"empty-values", "schemaVersion=2\ncreatedAt=\ndatabaseType=\ndatabaseIncluded=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::isOk(removeAll(backupPath(""))));
    makeBackup("4.1.0_complete", "4.1.0");
    const std::string partial = makeBackup("4.2.0_cut_short", "4.2.0", "");
    if (c.descriptor) writeText(joinPath({partial, kBackupDescriptorName}), c.descriptor);
    writeText(joinPath({partial, "database", "sqlite"}), "backed-up sqlite main file");
    touch(partial);

    auto list = listBackups(*context);
    ASSERT_TRUE(list.has_value()) << list.error().message();
    ASSERT_EQ(namesOf(*list), std::vector<std::string>{"4.1.0_complete"});

    auto info = lstatPath(partial);
    ASSERT_TRUE(info.has_value());
    out.clear();
    printBackups(*context, *list);
    EXPECT_TRUE(out.text().ends_with("  " + padDisplay("4.2.0_cut_short", 36) + "  " + padDisplay("未知", 18) + "  " +
                                     padDisplay("不完整", 24) + "  " + formatLocalTimestamp(info->modifiedNs) + "\n"))
        << out.text();
    EXPECT_NE(out.text().find("  4.1.0_complete"), std::string::npos) << out.text();
  }

  out.clear();
  printBackups(*context, {});
  EXPECT_NE(out.text().find("[..] 没有可用备份\n  4.2.0_cut_short"), std::string::npos) << out.text();
}

TEST_F(catalogueTest, AnUnreadableDescriptorMakesTheBackupIncomplete) {
  const std::string backup = makeBackup("4.2.0_unreadable", "4.2.0");
  test::unreadableFile locked(joinPath({backup, kBackupDescriptorName}));
  if (!locked.ready()) GTEST_SKIP() << locked.why();
  auto list = listBackups(*context);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_TRUE(list->empty()) << namesOf(*list).front();
  auto partial = incompleteBackups(*context);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial.front().name, "4.2.0_unreadable");
}

// A run killed while it copied its backup leaves one without a descriptor and perhaps a stopped
// main program: status says so, unless an interrupted change's marker already explains it.
TEST_F(catalogueTest, StatusNamesAnIncompleteBackupThatNoMarkerExplains) {
  makeBackup("4.1.0_20260101_080000_7", "4.1.0");
  warnIncompleteBackup(*context);
  EXPECT_EQ(err.text(), "") << "complete backups need no word";
  const std::string partial = makeBackup("4.1.0_20260102_080000_8", "4.1.0", "");
  warnIncompleteBackup(*context);
  EXPECT_EQ(err.text(), "[!!] 备份 " + partial +
                            " 不完整：上次更新或回滚可能在备份时中断，主程序可能因此停止；需要时请执行 korvo-manager start，"
                            "确认不再需要后可删除该目录\n");
  err.clear();
  ASSERT_TRUE(test::isOk(writeOperationMarker(*context, newOperationMarker(kOperationUpdate, partial, true))));
  warnIncompleteBackup(*context);
  EXPECT_EQ(err.text(), "") << "the marker's own warning covers it";
}

// By creation stamp "zzz_4.2.0" is the newer one, 2030 against 2020, and by name it sorts last.
// The first expectation therefore contradicts an order by stamp.
TEST_F(catalogueTest, NewestDirectoryComesFirstWhateverTheNamesAndCreationStamps) {
  makeBackup("before-rollback_20250307_140509_4242", "4.1.0",
             "schemaVersion=2\ncreatedAt=2020-01-01T00:00:00Z\ndatabaseType=sqlite\ndatabaseIncluded=true\n");
  makeBackup("zzz_4.2.0", "4.2.0",
             "schemaVersion=2\ncreatedAt=2030-01-01T00:00:00Z\ndatabaseType=sqlite\ndatabaseIncluded=true\n");
  touch(backupPath("zzz_4.2.0"));
  touch(backupPath("before-rollback_20250307_140509_4242"));
  auto list = listBackups(*context);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(namesOf(*list), (std::vector<std::string>{"before-rollback_20250307_140509_4242", "zzz_4.2.0"}));

  // Names and stamps stay as they are and the order still flips, which rules out any sorting that
  // ignores the directory time.
  touch(backupPath("zzz_4.2.0"));
  list = listBackups(*context);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(namesOf(*list), (std::vector<std::string>{"zzz_4.2.0", "before-rollback_20250307_140509_4242"}));
}

TEST_F(catalogueTest, HungProbesAreKilledAtTheLimitAFewAtATime) {
  context->limits.backupProbe = std::chrono::milliseconds(1500);
  std::vector<std::string> hung;
  for (int i = 0; i < 6; ++i)
    hung.push_back(mainProgramOf(makeBackup("hung-" + std::to_string(i), "9.9." + std::to_string(i),
                                            test::kSQLiteWithData, "versionDelayMs=600000\n")));
  makeBackup("answers", "4.2.0");

  auto started = std::chrono::steady_clock::now();
  auto list = listBackups(*context);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // A probe that runs out of time costs its own backup the place in the list, but neither fails
  // the listing nor harms the backup that answers.
  EXPECT_EQ(namesOf(*list), std::vector<std::string>{"answers"});
  EXPECT_GE(elapsed, std::chrono::milliseconds(1500)) << "a hung probe was given up before its limit";
  // One after another the six would take 9 s.
  EXPECT_LT(elapsed, std::chrono::milliseconds(6000)) << "the probes did not run side by side";
  for (const auto& exe : hung) {
    SCOPED_TRACE(exe);
    // A result of 0 means that no such process was found, while a failed search is an error; the
    // two must not be confused here.
    auto pid = findProcess(exe, "");
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    EXPECT_EQ(*pid, 0) << "the hung probe still runs";
  }
}

// A hundred backups, each with its own version: all listed, newest first. Hard links keep a
// hundred copies of the stand-in cheap.
TEST_F(catalogueTest, HundredBackups) {
  namespace fs = std::filesystem;
  // The paths are UTF-8. Windows would read a plain char path in its own code page, so the type
  // char8_t has to state the encoding.
  auto fsPath = [](const std::string& p) { return fs::path(std::u8string(reinterpret_cast<const char8_t*>(p.c_str()))); };
  const std::string first = mainProgramOf(makeBackup("backup-000", "1.0.0"));
  for (int i = 1; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "backup-%03d", i);
    const std::string dir = backupPath(name);
    ASSERT_TRUE(test::isOk(makeDirs(joinPath({dir, "bin"}), 0755)));
    ASSERT_TRUE(test::isOk(makeDirs(joinPath({dir, "static"}), 0755)));
    ASSERT_TRUE(test::isOk(makeDirs(joinPath({dir, "korvo"}), 0755)));
    std::error_code ec;
    // The links share one program file, but each backup has its own properties file beside its own
    // name for the program, and the version has to come from there.
    fs::create_hard_link(fsPath(first), fsPath(mainProgramOf(dir)), ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    writeText(joinPath({dir, "korvo", "korvo-pro.fixture.properties"}), "version=1.0." + std::to_string(i) + "\n");
    writeText(joinPath({dir, "manager-backup.properties"}), test::kSQLiteWithData);
  }

  auto started = std::chrono::steady_clock::now();
  auto list = listBackups(*context);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 100u);
  // Equal times are allowed: the directories are made in quick succession, and coarse file times
  // can give neighbours the same value. That is why the names are not compared in order.
  for (size_t i = 1; i < list->size(); ++i) EXPECT_GE((*list)[i - 1].modified, (*list)[i].modified);
  // Dropping the seven characters of "backup-" leaves the number: "backup-042" gives "042", then
  // 42, then "1.0.42".
  for (const auto& b : *list) EXPECT_EQ(b.version, b.name == "backup-000" ? "1.0.0" : "1.0." + std::to_string(std::stoi(b.name.substr(7))));
  std::cerr << "100 backups listed with their probes in " << elapsed.count() << " ms\n";
}

// What the catalogue costs beside the probes: a hundred backups that fail only the last
// structural test (no main program, so nothing is started) are looked at well within a second.
TEST_F(catalogueTest, HundredBackupsCostLittleBesideTheProbes) {
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "backup-%03d", i);
    const std::string dir = backupPath(name);
    ASSERT_TRUE(test::isOk(makeDirs(joinPath({dir, "bin"}), 0755)));
    ASSERT_TRUE(test::isOk(makeDirs(joinPath({dir, "static"}), 0755)));
    ASSERT_TRUE(test::isOk(makeDirs(joinPath({dir, "korvo"}), 0755)));
    // With the descriptor, bin, static and korvo in place, the missing main program is what
    // decides, and no process start enters the measured time.
    writeText(joinPath({dir, "manager-backup.properties"}), test::kSQLiteWithData);
  }
  auto started = std::chrono::steady_clock::now();
  auto list = listBackups(*context);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_TRUE(list->empty());
  std::cerr << "100 backups without a main program looked at in " << elapsed.count() << " ms\n";
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
}

TEST(PrintBackups, AlignsColumnsByDisplayWidth) {
  stringWriter out, err;
  app a("/", "/", "/", out, err);
  // Nanoseconds since the epoch. The expected text formats the same value, so the test does not
  // depend on the machine's time zone.
  const int64_t t = 1741327509LL * 1000000000LL;
  const std::string when = formatLocalTimestamp(t);
  // The names are chosen by width: exactly 36 columns, shorter, with Chinese characters, and 42
  // columns.
  const std::vector<backupInfo> list = {
      {"before-rollback_20250307_140509_4242", "/b/1", "4.2.0", "sqlite", true, t},
      {"4.1.0_20250301_080000_17", "/b/2", "4.1.0-beta.1", "postgresql", false, t},
      {"备份 旧版", "/b/3", "4.0.9", "mysql", false, t},
      {"sqlite-without-data-and-a-rather-long-name", "/b/4", "4.0.8", "sqlite", false, t},
  };
  printBackups(a, list);
  const std::string sp2 = "  ";
  auto spaces = [](size_t n) { return std::string(n, ' '); };
  // Columns are 36, 18 and 24 wide. "备份 旧版" takes four characters of two columns and a space, 9 in
  // all, so 27 spaces follow. The name of 42 columns is neither cut nor padded and pushes the rest
  // of its row to the right.
  const std::string expected =
      "\n可用更新备份\n" + std::string(40, '-') + "\n" +
      sp2 + "before-rollback_20250307_140509_4242" + sp2 + "4.2.0" + spaces(13) + sp2 + "sqlite（含数据）" + spaces(8) + sp2 + when + "\n" +
      sp2 + "4.1.0_20250301_080000_17" + spaces(12) + sp2 + "4.1.0-beta.1" + spaces(6) + sp2 + "postgresql（需外部恢复）" + sp2 + when + "\n" +
      sp2 + "备份 旧版" + spaces(27) + sp2 + "4.0.9" + spaces(13) + sp2 + "mysql（需外部恢复）" + spaces(5) + sp2 + when + "\n" +
      sp2 + "sqlite-without-data-and-a-rather-long-name" + sp2 + "4.0.8" + spaces(13) + sp2 + "sqlite（不含数据）" + spaces(6) + sp2 + when + "\n";
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(err.text(), "");
}

TEST(PrintBackups, EmptyListSaysSo) {
  stringWriter out, err;
  app a("/", "/", "/", out, err);
  printBackups(a, {});
  EXPECT_EQ(out.text(), "\n可用更新备份\n" + std::string(40, '-') + "\n[..] 没有可用备份\n");
}

}  // namespace
}  // namespace korvo
