#include "backup/database.h"

#include "backup/install.h"

#include <array>
#include <chrono>

#include "base/format.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "frame/copytree.h"
#include "frame/layout.h"
#include "frame/properties.h"
#include "platform/fs.h"

namespace korvo {
namespace {

// A rollback journal left by a killed writer is replayed on the next open, so it belongs to the set.
constexpr std::array<std::string_view, 4> kSQLiteSuffixes = {"", "-journal", "-wal", "-shm"};
constexpr std::string_view kSQLitePrefix = "jdbc:sqlite:";

// Changes only A to Z and keeps the length, so an offset found in the lowered text is valid in the
// original, and the bytes of multi-byte UTF-8 characters stay as they are.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One pass: text that was put in is not searched again.
std::string replaceAllOnce(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  // `from` must not be empty: `at` moves on by its length, so an empty one would be found at the
  // same place forever.
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// The prefix is matched on the lowered URL but the rest is cut from the original, because paths
// can be case-sensitive. "jdbc:sqlite:file:/data/k.db?mode=ro" loses its prefix, then the query,
// then "file:", and yields "/data/k.db". An empty result makes detectDatabase use the configured
// path instead.
std::string sqlitePathTemplate(const std::string& url, const std::string& lowerURL, const propertyTable& props) {
  if (!lowerURL.starts_with(kSQLitePrefix)) return props.get(kDbPathKey);
  std::string rest = url.substr(kSQLitePrefix.size());
  if (size_t query = rest.find('?'); query != std::string::npos) rest.resize(query);
  if (rest.starts_with("file:")) rest.erase(0, 5);
  return rest;
}

std::string backupDescriptorPath(const std::string& backup) { return joinPath({backup, kBackupDescriptorName}); }

// The configuration a backup is judged by: its own copy, or the installation's when it has none.
std::string backupConfiguration(const std::string& root, const std::string& backup) {
  // Only a definite absence switches to the installation's file; after a failed look-up the
  // backup's path is kept.
  std::string own = joinPath({backup, "application.properties"});
  auto info = lstatPath(own);
  if (info && !info->exists()) return joinPath({root, "application.properties"});
  return own;
}

Error notRegularFile(const std::string& path) { return errorf("SQLite 数据库不是普通文件: %s", path); }

// Copies one file into place and flushes it, so a reported copy survives a power loss.
Error copyDurably(const std::string& source, const std::string& target) {
  if (Error e = copyTree(source, target)) return e;
  return syncPath(target);
}

}  // namespace

databaseInfo detectDatabase(const std::string& root, const std::string& propertiesPath) {
  propertyTable props = readProperties(propertiesPath);
  std::string driver = lowerASCII(props.get("spring.datasource.driver-class-name"));
  std::string url(trimSpace(props.get("spring.datasource.url")));
  std::string lowerURL = lowerASCII(url);

  // Either the driver or the URL is enough to name an external database. Whatever matches neither
  // test, an empty configuration included, is taken as SQLite.
  if (driver.find("mysql") != std::string::npos || lowerURL.starts_with("jdbc:mysql:")) return {kDatabaseMySQL, ""};
  if (driver.find("postgresql") != std::string::npos || lowerURL.starts_with("jdbc:postgresql:"))
    return {kDatabasePostgreSQL, ""};

  std::string pathTemplate = sqlitePathTemplate(url, lowerURL, props);
  std::string home = homeDirectory();
  // The service configuration wins over the properties file, and the default below the home
  // directory applies only when both are empty.
  std::string configured = readProperties(joinPath({root, kServiceConfigName})).get(kDbPathKey);
  if (configured.empty()) configured = props.get(kDbPathKey);
  if (configured.empty()) configured = joinPath({home, ".korvo-v4", "db", "korvo"});
  configured = replaceAllOnce(configured, "${user.home}", home);

  if (pathTemplate.empty()) pathTemplate = configured;
  // With the URL "jdbc:sqlite:${korvo.db.path}.db", a configured "data/k" and the root
  // "/opt/korvo", the template becomes "data/k.db" and finally "/opt/korvo/data/k.db". The home
  // placeholder is replaced again below because the template may contain it directly.
  std::string path = replaceAllOnce(pathTemplate, "${korvo.db.path}", configured);
  path = replaceAllOnce(path, "${user.home}", home);
  if (!isAbsPath(path)) path = joinPath({root, path});
  return {kDatabaseSQLite, cleanPath(path)};
}

Result<databaseBackup> backupDatabase(const std::string& root, const std::string& backup) {
  databaseInfo found = detectDatabase(root, joinPath({root, "application.properties"}));
  databaseBackup result{found.type, found.path, false};
  if (found.type != kDatabaseSQLite) {
    result.path.clear();
    return result;
  }
  auto info = lstatPath(found.path);
  if (!info) return fail(info.error());
  // Returns with `included` still false, so the descriptor records "false" and a later restore
  // leaves the live database alone.
  if (!info->exists()) return result;
  if (info->kind != fileKind::regular) return fail(notRegularFile(found.path));

  std::string target = joinPath({backup, "database"});
  if (Error e = makeDirs(target, 0700)) return fail(e);
  // Members are stored as "sqlite" plus their suffix, whatever the live file is called, so a
  // restore can find them without knowing the old name. A missing companion is normal and skipped;
  // one that is not a regular file fails the backup.
  for (std::string_view suffix : kSQLiteSuffixes) {
    std::string source = found.path + std::string(suffix);
    auto member = lstatPath(source);
    if (!member) return fail(member.error());
    if (!member->exists()) continue;
    if (member->kind != fileKind::regular) return fail(notRegularFile(source));
    if (Error e = copyDurably(source, joinPath({target, "sqlite" + std::string(suffix)}))) return fail(e);
  }
  result.included = true;
  return result;
}

namespace {

// A type cut short or mistyped by hand ("sq") is SQLite like any configuration that names neither
// external database; empty means the descriptor does not say.
std::string recordedDatabaseType(const propertyTable& descriptor) {
  std::string recorded = descriptor.get("databaseType");
  if (recorded.empty()) return recorded;
  std::string lower = lowerASCII(recorded);
  if (lower == kDatabaseMySQL || lower == kDatabasePostgreSQL) return lower;
  return kDatabaseSQLite;
}

bool includesDatabase(const propertyTable& descriptor) {
  return recordedDatabaseType(descriptor) == kDatabaseSQLite && descriptor.get("databaseIncluded") == "true";
}

std::string backupMember(const std::string& backup, std::string_view suffix) {
  return joinPath({backup, "database", "sqlite" + std::string(suffix)});
}

}  // namespace

// Looks only at the main file, since the companions are optional. restoreInstall calls this before
// it removes anything, and restoreDatabase repeats it for itself.
Error checkDatabaseBackup(const std::string& backup) {
  if (!includesDatabase(readProperties(backupDescriptorPath(backup)))) return {};
  std::string main = backupMember(backup, "");
  auto info = lstatPath(main);
  if (!info) return info.error();
  if (info->kind != fileKind::regular) return errorf("备份中缺少数据库文件: %s", main);
  return {};
}

Error restoreDatabase(const std::string& root, const std::string& backup, std::chrono::milliseconds busyWait,
                      const durableWrites* durable) {
  if (!includesDatabase(readProperties(backupDescriptorPath(backup)))) return {};
  if (Error e = checkDatabaseBackup(backup)) return e;

  databaseInfo found = detectDatabase(root, backupConfiguration(root, backup));
  if (found.type != kDatabaseSQLite) return Error::make("备份包含 SQLite 数据库，但目标配置不是 SQLite");
  if (Error e = makeDirs(dirName(found.path), 0700)) return e;

  // Every live member goes before any is put back, so no journal of the newer database is ever
  // left beside the restored file; the main file goes last.
  for (auto suffix = kSQLiteSuffixes.rbegin(); suffix != kSQLiteSuffixes.rend(); ++suffix) {
    std::string target = found.path + std::string(*suffix);
    if (Error e = removeFile(target, busyWait); e && !e.is(systemErrorKind::notFound)) return e;
  }
  for (std::string_view suffix : kSQLiteSuffixes) {
    std::string source = backupMember(backup, suffix);
    auto info = lstatPath(source);
    if (info && !info->exists()) continue;
    if (Error e = copyDurably(source, found.path + std::string(suffix))) return e;
  }
  // A removed journal that came back after a power cut would be replayed into the restored file.
  if (durable) return durable->syncDir(dirName(found.path));
  return {};
}

std::string backupDatabaseType(const std::string& root, const std::string& backup) {
  std::string recorded = recordedDatabaseType(readProperties(backupDescriptorPath(backup)));
  if (!recorded.empty()) return recorded;
  return detectDatabase(root, backupConfiguration(root, backup)).type;
}

}  // namespace korvo
