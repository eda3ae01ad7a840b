#include <gtest/gtest.h>

#include <chrono>

#include "backup/database.h"
#include "backup/backup_env.h"
#include "backup/install.h"
#include "platform/process.h"
#include "base/paths.h"
#include "base/target.h"
#include "platform/fs.h"

namespace korvo {
namespace {

using test::exists;
using test::readText;
using test::tempDir;
using test::writeText;

// Expected paths are written with "<root>", "<home>" and "<abs>" (a drive letter on Windows,
// nothing elsewhere, so "<abs>/x" is absolute on both) and cleaned by the target's rules.
struct detectCase {
  // Also becomes the name of the test, so it must be unique and made of letters and digits.
  const char* name;
  const char* properties;  // nullptr: no application.properties at all
  const char* service;     // nullptr: no .korvo-service.properties
  const char* type;
  // Empty for MySQL and PostgreSQL, where no local file is expected.
  const char* path;
  const char* windowsPath = nullptr;  // where Windows' notion of an absolute path differs
};

// The rows fix an order of precedence. The driver class beats the URL, and whatever is neither
// MySQL nor PostgreSQL counts as SQLite. The path comes from the SQLite URL first, then from
// korvo.db.path, then from the default below the home directory. For korvo.db.path the two files
// change rank: inside a URL's placeholder, or with an empty SQLite URL, the service file decides,
// but without a URL application.properties goes before it.
const detectCase kDetectCases[] = {
    {"NoConfigurationAtAll", nullptr, nullptr, "sqlite", "<home>/.korvo-v4/db/korvo"},
    {"EmptyConfiguration", "", "", "sqlite", "<home>/.korvo-v4/db/korvo"},
    {"MySQLDriverWithAnyURL", "spring.datasource.driver-class-name=com.mysql.cj.jdbc.Driver\n"
     "spring.datasource.url=jdbc:sqlite:data/k.db\n", nullptr, "mysql", ""},
    {"MySQLURLInAnyCase", "spring.datasource.url=JDBC:MySQL://db:3306/x\n", nullptr, "mysql", ""},
    {"MySQLDriverWinsOverPostgreSQLURL", "spring.datasource.driver-class-name=my.MYSQL.Driver\n"
     "spring.datasource.url=jdbc:postgresql://h/db\n", nullptr, "mysql", ""},
    {"PostgreSQLDriverInAnyCase", "spring.datasource.driver-class-name=org.PostgreSQL.Driver\n", nullptr, "postgresql", ""},
    {"PostgreSQLURLInAnyCase", "spring.datasource.url=Jdbc:PostgreSQL://h:5432/db\n", nullptr, "postgresql", ""},
    {"MariaDBCountsAsSQLite", "spring.datasource.url=jdbc:mariadb://host/db\nkorvo.db.path=数据/korvo\n", nullptr,
     "sqlite", "<root>/数据/korvo"},
    {"SQLiteRelativeURLLosesItsParameters", "spring.datasource.url=jdbc:sqlite:data/korvo.db?journal_mode=WAL\n",
     nullptr, "sqlite", "<root>/data/korvo.db"},
    {"SQLiteFileURL", "spring.datasource.url=jdbc:sqlite:file:<abs>/db/x.db\n", nullptr, "sqlite", "<abs>/db/x.db"},
    {"SQLitePrefixInAnyCase", "spring.datasource.url=JDBC:SQLITE:<abs>/db/x.db\n", nullptr, "sqlite", "<abs>/db/x.db"},
    {"SQLiteURLCleaned", "spring.datasource.url=jdbc:sqlite:./data/../db//k.db\n", nullptr, "sqlite", "<root>/db/k.db"},
    {"SQLiteURLWithUserHome", "spring.datasource.url=jdbc:sqlite:${user.home}/data/k.db\n", nullptr, "sqlite",
     "<home>/data/k.db"},
    {"ServiceFileDecidesThePlaceholder",
     "spring.datasource.url=jdbc:sqlite:${korvo.db.path}\nkorvo.db.path=${user.home}/.korvo-v4/db/korvo\n",
     "korvo.db.path=<abs>/svc/db/korvo\n", "sqlite", "<abs>/svc/db/korvo"},
    {"EmptySQLiteURLTakesTheServiceFile", "spring.datasource.url=jdbc:sqlite:\n", "korvo.db.path=<abs>/svc/k\n",
     "sqlite", "<abs>/svc/k"},
    {"PropertiesPathWinsWithoutURL", "korvo.db.path=<abs>/x/korvo\n", "korvo.db.path=<abs>/y/korvo\n", "sqlite",
     "<abs>/x/korvo"},
    {"ServiceFileWithoutURLOrPropertiesPath", "server.port=8080\n", "korvo.db.path=${user.home}/服务/korvo\n", "sqlite",
     "<home>/服务/korvo"},
    {"InsertedTextIsNotSearchedAgain", "spring.datasource.url=jdbc:sqlite:${korvo.db.path}/k\n",
     "korvo.db.path=a${korvo.db.path}\n", "sqlite", "<root>/a${korvo.db.path}/k"},
    {"RootedPathWithoutDrive", "spring.datasource.url=jdbc:sqlite:/data/k.db\n", nullptr, "sqlite", "/data/k.db",
     "<root>/data/k.db"},
    {"BackslashRootedPathWithoutDrive", "korvo.db.path=\\data\\k\n", nullptr, "sqlite", "<root>/\\data\\k",
     "<root>/data/k"},
};

// Turns a table entry into real text: "<abs>/db/x.db" becomes "C:/db/x.db" on Windows and
// "/db/x.db" elsewhere. It serves both the files written and the paths expected.
std::string expand(std::string text, const std::string& root, const std::string& home) {
  auto replace = [&](std::string_view token, const std::string& value) {
    // The search goes on behind the inserted value, so a directory name that happened to contain
    // the token could not cause an endless loop.
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
      text.replace(at, token.size(), value);
  };
  replace("<root>", root);
  replace("<home>", home);
  replace("<abs>", kWindows ? "C:" : "");
  return text;
}

class DetectDatabase : public ::testing::TestWithParam<detectCase> {};

TEST_P(DetectDatabase, FindsTypeAndPath) {
  const detectCase& c = GetParam();
  tempDir root;
  tempDir home("korvo 家 目录");
  // Declared after home, so it is destroyed first: the override ends before its directory is
  // removed.
  test::homeOverride homeSet(home.path());
  // A null pointer leaves the file out, while an empty string writes an empty file; the first two
  // rows differ in just this.
  if (c.properties) writeText(root / "application.properties", expand(c.properties, root.path(), home.path()));
  if (c.service) writeText(root / ".korvo-service.properties", expand(c.service, root.path(), home.path()));

  databaseInfo found = detectDatabase(root.path(), root / "application.properties");
  EXPECT_EQ(found.type, c.type);
  const char* path = kWindows && c.windowsPath ? c.windowsPath : c.path;
  // An empty path means that none is expected, and it is compared as it stands, without cleaning.
  std::string expected = *path ? cleanPath(expand(path, root.path(), home.path())) : "";
  EXPECT_EQ(found.path, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectDatabase, ::testing::ValuesIn(kDetectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An installation with a SQLite database below the root, and a backup directory beside it.
class SQLiteBackup : public ::testing::Test {
 protected:
  // Members are initialised in the order written here. homeSet reads home, and backup and db read
  // root, so none of these may move above what it uses.
  tempDir root{"korvo 安装 根"};
  tempDir home{"korvo 家 目录"};
  test::homeOverride homeSet{home.path()};
  std::string backup = root / "backup/当前 备份";
  std::string db = root / "data/korvo.db";

  void SetUp() override {
    // The parameter after the question mark must not become part of the file name; the tests
    // expect the path without it.
    writeText(root / "application.properties", "spring.datasource.url=jdbc:sqlite:data/korvo.db?x=1\n");
  }
  std::string inBackup(const std::string& name) const { return joinPath({backup, "database", name}); }
  // Both values are free text, so that a test can also write descriptors that come close to the
  // right ones but do not match.
  void writeDescriptor(const std::string& type, const std::string& included) {
    writeText(joinPath({backup, "manager-backup.properties"}),
              "schemaVersion=2\ncreatedAt=2026-08-22T20:48:25+08:00\ndatabaseType=" + type +
                  "\ndatabaseIncluded=" + included + "\n");
  }
};

TEST_F(SQLiteBackup, CopiesTheFileSetThatExists) {
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end: 15 characters, the zero and two more bytes make 18. The copy must therefore work on
  // bytes, not on text.
  writeText(db, std::string("SQLite format 3\0\x01\x02", 18));
  writeText(db + "-shm", "shared memory");
  ASSERT_FALSE(makeDirs(backup, 0700));

  auto done = backupDatabase(root.path(), backup);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->type, "sqlite");
  EXPECT_EQ(done->path, cleanPath(db));
  EXPECT_TRUE(done->included);
  // The missing -wal file is no error and leaves no empty file in its place.
  EXPECT_EQ(test::listDir(joinPath({backup, "database"})), (std::vector<std::string>{"sqlite", "sqlite-shm"}));
  EXPECT_EQ(readText(inBackup("sqlite")), std::string("SQLite format 3\0\x01\x02", 18));
  EXPECT_EQ(readText(inBackup("sqlite-shm")), "shared memory");
  // The directory holding the copied data is open to its owner alone. Windows has no such mode
  // bits to compare.
  if (!kWindows) {
    EXPECT_EQ(test::modeOf(joinPath({backup, "database"})), 0700u);
  }
}

// A read-only database stays read-only: in the backup and where the restore puts it back (the
// flush of each copy lifts the Windows attribute for a moment).
TEST_F(SQLiteBackup, AReadOnlyDatabaseStaysReadOnlyThroughBackupAndRestore) {
  writeText(db, "read-only database");
  ASSERT_FALSE(setMode(db, 0444));
  ASSERT_FALSE(makeDirs(backup, 0700));
  auto done = backupDatabase(root.path(), backup);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(test::modeOf(inBackup("sqlite")) & 0222, 0u) << "the backup's copy became writable";

  writeDescriptor("sqlite", "true");
  ASSERT_FALSE(setMode(db, 0644));
  writeText(db, "newer rows");
  ASSERT_FALSE(setMode(db, 0444));
  ASSERT_TRUE(test::isOk(restoreDatabase(root.path(), backup)));
  EXPECT_EQ(readText(db), "read-only database");
  EXPECT_EQ(test::modeOf(db) & 0222, 0u) << "the restored database became writable";
  (void)setMode(db, 0644);
  (void)setMode(inBackup("sqlite"), 0644);
}

// Type and path are still reported as configured; only the included flag tells that nothing was
// copied, and no database directory is made.
TEST_F(SQLiteBackup, MissingDatabaseIsNoError) {
  auto done = backupDatabase(root.path(), backup);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->type, "sqlite");
  EXPECT_EQ(done->path, cleanPath(db));
  EXPECT_FALSE(done->included);
  EXPECT_FALSE(exists(joinPath({backup, "database"})));
}

TEST_F(SQLiteBackup, ExternalDatabaseCopiesNothing) {
  // korvo.db.path points to an existing file, but the PostgreSQL URL decides, so that file must be
  // ignored.
  writeText(root / "application.properties", "spring.datasource.url=jdbc:postgresql://h/db\nkorvo.db.path=data/korvo.db\n");
  writeText(db, "not to be copied");
  auto done = backupDatabase(root.path(), backup);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->type, "postgresql");
  EXPECT_EQ(done->path, "");
  EXPECT_FALSE(done->included);
  EXPECT_FALSE(exists(joinPath({backup, "database"})));
}

TEST_F(SQLiteBackup, RefusesAMemberThatIsNotARegularFile) {
  struct row {
    const char* name;
    std::string offender;
    bool link;
  };
  const row rows[] = {{"database is a directory", db, false}, {"write-ahead log is a link", db + "-wal", true}};
  std::string notMade;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tempDir fresh("korvo 安装 根");
    std::string freshDb = fresh / "data/korvo.db";
    // Carries the offender over to the fresh root by its suffix: behind the fixture's db path
    // nothing is left in the first row and "-wal" in the second.
    std::string offender = freshDb + r.offender.substr(db.size());
    writeText(fresh / "application.properties", "spring.datasource.url=jdbc:sqlite:data/korvo.db\n");
    if (r.link) {
      // A proper main file, so that the linked log is the only thing to refuse.
      writeText(freshDb, "db");
      writeText(fresh / "elsewhere", "wal");
      // A system that makes no link loses this row alone. The skip is declared after the loop,
      // when the other row has been checked.
      if (Error e = test::makeLink(fresh / "elsewhere", offender, test::linkType::file)) {
        notMade = std::string(r.name) + ": " + e.message();
        continue;
      }
    } else {
      ASSERT_FALSE(makeDirs(offender, 0755));
    }
    auto done = backupDatabase(fresh.path(), fresh / "backup/b");
    ASSERT_FALSE(done.has_value());
    // The message names the offending member, not just the database, so a bad log can be told from
    // a bad main file.
    EXPECT_EQ(done.error().message(), "SQLite 数据库不是普通文件: " + cleanPath(offender));
  }
  if (!notMade.empty()) GTEST_SKIP() << "the system made no link (" << notMade << ")";
}

TEST_F(SQLiteBackup, RestoreRemovesJournalsTheBackupLacks) {
  writeText(inBackup("sqlite"), "backed-up database");
  writeDescriptor("sqlite", "true");
  writeText(db, "current database, longer than the backup's");
  writeText(db + "-wal", "current wal");
  writeText(db + "-shm", "current shm");

  // The journal's removal must outlast a power cut too: its directory is synced once all is back.
  std::vector<std::string> synced;
  durableWrites durable;
  durable.directory = [&](const std::string& path) {
    synced.push_back(path);
    EXPECT_FALSE(exists(db + "-wal")) << "synced before the journal went";
    EXPECT_EQ(readText(db), "backed-up database") << "synced before the file was back";
    return Error{};
  };
  durable.file = [](const std::string&) { return Error{}; };
  ASSERT_TRUE(test::isOk(restoreDatabase(root.path(), backup, kFileBusyWait, &durable)));
  EXPECT_EQ(readText(db), "backed-up database");
  EXPECT_FALSE(exists(db + "-wal"));
  EXPECT_FALSE(exists(db + "-shm"));
  EXPECT_EQ(synced, (std::vector<std::string>{dirName(cleanPath(db))}));
}

// A real SQLite database in rollback-journal mode whose writer is killed in the middle of a large
// transaction (every stop of the main program is a forced kill) leaves a hot journal: SQLite
// replays it on the next open. The journal has to travel with its own database file and no other.
class HotJournal : public SQLiteBackup {
 protected:
  static constexpr const char* kSQLite = "/usr/bin/sqlite3";

  void SetUp() override {
    // The base writes the configuration that names db. A skip below keeps the test body from
    // running.
    SQLiteBackup::SetUp();
    if (kWindows) GTEST_SKIP() << "the sqlite3 command here is a Linux program, which the Windows build cannot run";
    if (!exists(kSQLite)) GTEST_SKIP() << "no sqlite3 command (scripts/setup.sh installs it)";
    // sqlite3 creates the database file itself, but not the directory around it.
    ASSERT_FALSE(makeDirs(dirName(db), 0755));
  }

  Result<childResult> sqlite(std::vector<std::string> statements, std::chrono::milliseconds limit) const {
    childSpec launch;
    launch.program = kSQLite;
    // The database comes first and each statement follows as an argument of its own. One process
    // runs them in order on one connection, so a BEGIN still holds for the statements after it.
    launch.args = {db};
    launch.args.insert(launch.args.end(), statements.begin(), statements.end());
    launch.input = childInput::null;
    launch.output = childOutput::capture;
    launch.errorOutput = childOutput::capture;
    launch.timeLimit = limit;
    return runChild(launch);
  }
  // For statements that must succeed: a start that fails and an exit code other than 0 both fail
  // the test, the latter with sqlite3's own message.
  void sql(std::vector<std::string> statements) const {
    auto done = sqlite(std::move(statements), std::chrono::seconds(30));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    ASSERT_EQ(done->exitCode, 0) << done->errorOutput;
  }
  // What a fresh connection sees: the integrity check, the rows of t, the rows of big.
  std::string state() const {
    // Gives three lines: "ok\nv1,v2\n0\n" stands for a sound database, two rows in t and none in
    // big. Opening the file for this is also what makes SQLite replay a hot journal.
    auto done = sqlite({"PRAGMA integrity_check;", "SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY rowid);",
                        "SELECT count(*) FROM big;"},
                       std::chrono::seconds(30));
    // The brackets keep a failed start from looking like a result, and the error output added
    // below spoils the comparison in the same way.
    if (!done) return "<" + done.error().message() + ">";
    return done->output + done->errorOutput;
  }
};

TEST_F(HotJournal, TravelsWithItsDatabaseAndNeverMeetsAnother) {
  // In this mode the journal is a separate file that exists during a transaction and is deleted at
  // its end, so the backup taken next holds v1 and no journal.
  sql({"PRAGMA journal_mode=DELETE;", "CREATE TABLE t(v TEXT);", "CREATE TABLE big(b BLOB);",
       "INSERT INTO t VALUES('v1');"});
  const std::string beforeUpdate = root / "backup/更新 前";
  ASSERT_TRUE(test::isOk(backupInstall(root.path(), beforeUpdate)));
  // Committed after the first backup; this row tells the two backups apart later on.
  sql({"INSERT INTO t VALUES('v2');"});

  // A page cache of one page spills the open transaction into the database file at once.
  auto killed = sqlite({"PRAGMA cache_size=1;", "BEGIN;", "UPDATE t SET v='uncommitted';",
                        "INSERT INTO big SELECT randomblob(4000) FROM "
                        "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 500) SELECT x FROM c);",
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c;"},
                       std::chrono::milliseconds(1500));
  // The last statement counts an endless recursion, so the transaction is still open when the
  // limit of 1.5 s ends the process. By then 500 blobs of 4000 bytes, about 2 MB, have gone
  // through a cache of one page, and the database file holds uncommitted pages.
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  // Tells the intended kill from a writer that stopped early over an error in its statements.
  ASSERT_TRUE(killed->timedOut) << killed->errorOutput;
  ASSERT_TRUE(exists(db + "-journal")) << "the killed writer left no journal";

  // The safety backup keeps the journal, so it holds what was committed and nothing else.
  const std::string safety = root / "backup/回滚 前";
  // The main file alone would be a half-written state at this point; only together with its
  // journal can it be brought back to the last commit. The copy must be taken before the restore
  // below replaces both.
  ASSERT_TRUE(test::isOk(backupInstall(root.path(), safety)));
  EXPECT_TRUE(exists(joinPath({safety, "database", "sqlite-journal"})));

  ASSERT_TRUE(test::isOk(restoreInstall(root.path(), beforeUpdate)));
  // Left in place, the journal would be replayed into the restored file on the next open and write
  // pages of another database over it.
  EXPECT_FALSE(exists(db + "-journal")) << "the newer database's journal stayed beside the restored file";
  EXPECT_EQ(state(), "ok\nv1\n0\n");

  ASSERT_TRUE(test::isOk(restoreInstall(root.path(), safety)));
  // Both committed rows are back, while the uncommitted update and the 500 blobs are gone: the
  // journal was restored with its file and replayed.
  EXPECT_EQ(state(), "ok\nv1,v2\n0\n");
}

TEST_F(SQLiteBackup, RestoreJudgesByTheBackupsOwnConfiguration) {
  // The backup was taken while the database lay elsewhere; its copy of the configuration wins.
  writeText(joinPath({backup, "application.properties"}), "spring.datasource.url=jdbc:sqlite:旧 数据/k.db\n");
  writeText(inBackup("sqlite"), "old");
  writeText(inBackup("sqlite-wal"), "old wal");
  writeDescriptor("sqlite", "true");
  writeText(db, "current");

  ASSERT_TRUE(test::isOk(restoreDatabase(root.path(), backup)));
  EXPECT_EQ(readText(root / "旧 数据/k.db"), "old");
  EXPECT_EQ(readText(root / "旧 数据/k.db-wal"), "old wal");
  // The database at the place the installation names now is not the target and stays untouched.
  EXPECT_EQ(readText(db), "current");
  if (!kWindows) {
    // The restore had to create this directory, and it makes it private to the owner.
    EXPECT_EQ(test::modeOf(root / "旧 数据"), 0700u);
  }
}

// `databaseIncluded` is compared exactly; a type that names neither external database is SQLite,
// a cut-short one included.
TEST_F(SQLiteBackup, RestoreFollowsTheDescriptor) {
  struct row {
    const char* type;
    const char* included;
    bool restored;
  };
  const row rows[] = {{"sqlite", "True", false},   {"sqlite", "false", false}, {"mysql", "true", false},
                      {"PostgreSQL", "true", false}, {"", "", false},          {"sqlite", "true", true},
                      {"sq", "true", true},          {"SQLite", "true", true}};
  writeText(inBackup("sqlite"), "backed-up database");
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.type) + "/" + r.included);
    writeDescriptor(r.type, r.included);
    writeText(db, "current");
    writeText(db + "-wal", "current wal");
    ASSERT_TRUE(test::isOk(restoreDatabase(root.path(), backup)));
    EXPECT_EQ(readText(db), r.restored ? "backed-up database" : "current");
    EXPECT_EQ(test::exists(db + "-wal"), !r.restored);
  }
}

TEST_F(SQLiteBackup, RestoreRefusesANonSQLiteTarget) {
  writeText(inBackup("sqlite"), "backed-up database");
  writeDescriptor("sqlite", "true");
  // The backup brings no configuration of its own here, so the installation's is the one that
  // counts. A promised database with no SQLite target is an error and not a silent skip, as the
  // data would otherwise be lost from the restore unnoticed.
  writeText(root / "application.properties", "spring.datasource.driver-class-name=com.mysql.cj.jdbc.Driver\n");
  Error e = restoreDatabase(root.path(), backup);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "备份包含 SQLite 数据库，但目标配置不是 SQLite");
}

TEST_F(SQLiteBackup, BackupTypeFromDescriptorOrConfiguration) {
  writeText(root / "application.properties", "spring.datasource.url=jdbc:mysql://h/db\n");
  EXPECT_EQ(backupDatabaseType(root.path(), backup), "mysql") << "no backup files: the installation's configuration";

  writeText(joinPath({backup, "application.properties"}), "spring.datasource.url=jdbc:postgresql://h/db\n");
  EXPECT_EQ(backupDatabaseType(root.path(), backup), "postgresql") << "the backup's own configuration";

  writeText(joinPath({backup, "manager-backup.properties"}), "schemaVersion=2\ndatabaseIncluded=false\n");
  EXPECT_EQ(backupDatabaseType(root.path(), backup), "postgresql") << "a descriptor without the field";

  writeDescriptor("sqlite", "false");
  EXPECT_EQ(backupDatabaseType(root.path(), backup), "sqlite") << "the descriptor's field";

  // Only the two external databases are named as such; anything else recorded is SQLite.
  const std::pair<const char*, const char*> recorded[] = {
      {"sq", "sqlite"}, {"SQLite", "sqlite"}, {"h2", "sqlite"}, {"MySQL", "mysql"}, {"postgresql", "postgresql"}};
  for (const auto& [type, expected] : recorded) {
    writeDescriptor(type, "false");
    EXPECT_EQ(backupDatabaseType(root.path(), backup), expected) << type;
  }
}

}  // namespace
}  // namespace korvo
