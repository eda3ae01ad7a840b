#pragma once
// Which database an installation uses, and the SQLite file set that travels with every backup.
#include <chrono>
#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace korvo {

inline constexpr const char* kDatabaseSQLite = "sqlite";
inline constexpr const char* kDatabaseMySQL = "mysql";
inline constexpr const char* kDatabasePostgreSQL = "postgresql";

struct databaseInfo {
  std::string type;  // kDatabaseSQLite, kDatabaseMySQL or kDatabasePostgreSQL
  std::string path;  // absolute, cleaned SQLite file path; empty for the external types
};

// Judges `propertiesPath` (the installation's application.properties or a backup's copy) with the
// install root's .korvo-service.properties. Never fails: unreadable files read as empty.
databaseInfo detectDatabase(const std::string& root, const std::string& propertiesPath);

struct databaseBackup {
  std::string type;
  std::string path;
  bool included = false;  // the SQLite database file was copied into the backup
};

// Copies the installation's SQLite file (and its -journal, -wal and -shm companions) into
// `<backup>/database`, each flushed to stable storage. A missing database file is not an error.
Result<databaseBackup> backupDatabase(const std::string& root, const std::string& backup);

// Refuses a backup whose descriptor says "sqlite" and "true" but that lacks database/sqlite
// ("备份中缺少数据库文件: %s"), so a restore can refuse before it changes anything.
Error checkDatabaseBackup(const std::string& backup);

// Puts a backup's SQLite file set (file, -journal, -wal, -shm) back in place when its descriptor
// says "sqlite" and "true": every live member is removed first, even where the backup has none.
// With `durable`, the removals and the new names are made durable in the database's directory.
Error restoreDatabase(const std::string& root, const std::string& backup,
                      std::chrono::milliseconds busyWait = kFileBusyWait, const durableWrites* durable = nullptr);

// The database type a backup was taken with: its descriptor's databaseType, else detected from
// its application.properties (or the installation's when it has none).
std::string backupDatabaseType(const std::string& root, const std::string& backup);

}  // namespace korvo
