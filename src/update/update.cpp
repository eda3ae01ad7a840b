#include "update/update.h"

#include <cstdint>

#include "backup/change.h"
#include "backup/database.h"
#include "backup/install.h"
#include "backup/install_root.h"
#include "backup/rollback.h"
#include "backup/swap.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/target.h"
#include "console/prompt.h"
#include "control/operation_marker.h"
#include "control/version.h"
#include "frame/timestamp.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/system_probes.h"
#include "service/events.h"
#include "update/download.h"
#include "update/extract.h"
#include "update/manifest.h"
#include "update/partial_package.h"
#include "update/release_signature.h"
#include "update/semver.h"

namespace korvo {

updateOrigin builtInUpdateOrigin() {
  return {std::string(builtInUpdateBaseURL()), std::string(builtInUpdatePublicKey()),
          std::string(builtInUpdateNextPublicKey())};
}

Result<bool> confirmUpdate(std::string_view databaseType, bool yes, bool backedUp, bool interactive, lineReader& in,
                           writer& out) {
  // An empty type counts as not external. An external database needs backedUp next to yes, as the
  // automatic backup does not cover it.
  bool external = !databaseType.empty() && databaseType != kDatabaseSQLite;
  if (yes) {
    if (!external || backedUp) return true;
    return fail(Error::make("外部数据库不在自动备份范围内；请先完成数据库备份，再同时使用 --yes --external-db-backed-up"));
  }
  // Without a terminal nobody can answer, so this fails instead of prompting; the message names
  // the options the caller needs.
  if (!interactive) {
    if (external) return fail(Error::make("当前不是交互终端；请先完成数据库备份，再同时使用 --yes --external-db-backed-up"));
    return fail(Error::make("当前不是交互终端，请使用 update --yes"));
  }
  auto answer = menuConfirm(in, out, external ? "是否已完成数据库备份并继续更新？" : "检测到新版本，是否下载并更新？");
  if (!answer) return fail(answer.error());
  // Declining is a normal result: false without an error, which updateInstallation turns into a
  // successful return.
  if (!*answer) out.write("已取消更新\n");
  return *answer;
}

namespace {

constexpr int64_t kManifestLimit = 1048576;
// findUpdate reports steps 1 and 2, updateInstallation 3 and 4; the changeWording carries on from
// stopStep 5, so these numbers must be changed together.
constexpr int kSteps = 7;

struct updateURLs {
  std::string manifest;
  std::string signature;
};

Result<updateURLs> chooseURLs(const updateOrigin& origin, const std::string& channel) {
  std::string defaultManifest =
      origin.baseURL + (channel == "stable" ? "latest-release.properties" : "latest-prerelease.properties");
  std::string defaultSignature = defaultManifest + ".sig";
  updateURLs urls;
  urls.manifest = environmentValue("KORVO_UPDATE_MANIFEST_URL");
  if (urls.manifest.empty()) urls.manifest = environmentValue("KORVO_UPDATE_METADATA_URL");
  if (urls.manifest.empty()) urls.manifest = defaultManifest;
  urls.signature = environmentValue("KORVO_UPDATE_SIGNATURE_URL");
  // Follows the manifest URL in use, not the default one: a custom manifest m gets m.sig unless a
  // signature URL is set as well.
  if (urls.signature.empty()) urls.signature = urls.manifest + ".sig";
  // Compares values and not whether a variable is set, so a variable holding the default URL needs
  // no permission, while a changed signature URL alone does.
  bool custom = urls.manifest != defaultManifest || urls.signature != defaultSignature;
  if (custom && environmentValue("KORVO_UPDATE_ALLOW_CUSTOM_URL") != "true")
    return fail(Error::make("检测到自定义更新地址；如确需使用，请设置 KORVO_UPDATE_ALLOW_CUSTOM_URL=true"));
  return urls;
}

// The work area in the system's temporary directory, removed with everything in it on every way out.
// Its name carries the process ID, so a later run can tell one that a killed run left behind.
class workArea {
 public:
  static Result<workArea> create() {
    auto dir = makeTempDir(systemTempDir(), workAreaPattern());
    if (!dir) return fail(dir.error());
    return workArea(*dir);
  }
  workArea(workArea&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  workArea& operator=(workArea&&) = delete;
  ~workArea() {
    if (!path_.empty()) (void)removeAll(path_);
  }
  std::string operator/(const std::string& name) const { return joinPath({path_, name}); }
  const std::string& path() const { return path_; }

 private:
  explicit workArea(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// "<installed version>_<yyyymmdd>_<hhmmss>_<pid>" below the install root's backup directory. The
// version is the main program's own text, whose pre-release part may hold anything: a separator or
// a character Windows refuses in a name becomes "_", so the backup stays where it belongs.
std::string updateBackupPath(const app& a, const std::string& installed) {
  std::string version = installed;
  for (char& c : version)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  return joinPath({a.root, "backup", sformat("%s_%s_%d", version, backupTimeStamp(nowUnixSeconds()), currentProcessID())});
}

// The package (kept below backup so that a broken download resumes), the unpacked package and the
// backup all go to the installation's volume; the trash takes no room, since entries move there by
// rename. Space is counted as the volume hands it out, each file rounded up to the allocation
// unit; the new version is taken to have about as many files as the installed one. A free space
// that cannot be read is no reason to stop.
Error checkFreeSpace(const app& a, const updateManifest& manifest) {
  const uint64_t unit = installAllocationUnit(a);
  const spaceTaken backup = installationBackupSpace(a);
  const uint64_t staging = static_cast<uint64_t>(manifest.uncompressedSize) + backup.files * unit;
  const uint64_t package = static_cast<uint64_t>(manifest.size) + unit;
  const uint64_t need = backup.bytes + staging + package;
  auto free = a.freeDisk(a.root);
  if (free && *free < need) return errorf("磁盘空间不足，至少需要 %d 字节可用空间", need);
  return {};
}

changePlan updatePlan(app& a, const std::string& installed, const std::string& latest, const std::string& packageRoot,
                      changeArea& area) {
  changePlan plan;
  plan.operation = kOperationUpdate;
  plan.backup = updateBackupPath(a, installed);
  plan.markerBackup = plan.backup;
  // Unpacked without flushes; made durable while the program still runs, before it moves into place.
  plan.prepare = [&a, packageRoot] { return syncStagedEntries(a, packageRoot); };
  plan.change = [&a, packageRoot](swapJournal& journal) { return installPackage(a, packageRoot, journal); };
  // An entry the package lacks stays installed.
  plan.swapsAway = [packageRoot](std::string_view entry) {
    if (!bulkEntry(entry)) return false;
    auto staged = lstatPath(joinPath({packageRoot, entry}));
    return staged && staged->exists();
  };
  plan.area = &area;
  plan.expectedVersion = latest;
  plan.currentVersion = installed;
  plan.wording = updateWording();
  return plan;
}

}  // namespace

changeWording updateWording() {
  changeWording w;
  w.steps = kSteps;
  w.stopStep = 5;
  w.notRunning = "服务当前未运行，无需停止";
  w.stopFailed = "停止服务失败，未修改文件: %w";
  w.backingUp = "备份当前版本并切换程序文件";
  w.backupFailed = "备份失败: %w";
  w.changeFailed = "安装新版本失败: %w";
  w.changedPoint = "installed";
  w.versionMismatch = "更新包版本不符，期望 %s，实际 %s";
  w.starting = "启动新版本并验证";
  w.keptStopped = "验证新版本，保持服务停止状态";
  w.startFailed = "新版本启动失败: %w";
  w.doneEvent = kEventUpdateDone;
  w.failedEvent = kEventUpdateFailed;
  return w;
}

Result<updateFindings> findUpdate(app& a, const updateRequest& request, bool quiet) {
  updateFindings found;
  found.channel = request.channel;
  if (found.channel.empty()) found.channel = environmentValue("KORVO_UPDATE_CHANNEL");
  if (found.channel.empty()) found.channel = "stable";
  if (found.channel != "stable" && found.channel != "prerelease")
    return fail(errorf("不支持的更新通道: %s", found.channel));
  const updateOrigin& origin = request.origin;
  auto urls = chooseURLs(origin, found.channel);
  if (!urls) return fail(urls.error());

  found.installed = programVersionText(a);
  if (found.installed.empty()) return fail(Error::make("无法读取当前程序版本"));

  httpsClient client = httpClient();
  client.timeout = a.limits.httpsRequest;
  if (!quiet) {
    a.ui.title("Korvo Pro 更新");
    a.ui.step(1, kSteps, "获取更新清单");
  }
  auto manifestBytes = downloadBytes(client, urls->manifest, kManifestLimit);
  if (!manifestBytes) return fail(errorf("下载更新清单失败: %w", manifestBytes.error()));
  auto signature = downloadBytes(client, urls->signature, kManifestLimit);
  if (!signature) return fail(errorf("下载清单签名失败: %w", signature.error()));

  if (!quiet) a.ui.step(2, kSteps, "验证数字签名和平台信息");
  auto manifest = verifyManifestWithKeys(*manifestBytes, *signature, kPlatformKey,
                                        {origin.publicKey, origin.nextPublicKey}, nowUnixSeconds());
  if (!manifest) return fail(manifest.error());
  auto fingerprint = publicKeyFingerprint(manifest->signedBy == "next" ? origin.nextPublicKey : origin.publicKey);
  if (fingerprint) found.keyFingerprint = *fingerprint;
  a.logger.write("INFO", "update", sformat("清单签名密钥=%s %s 过期时间=%s", manifest->signedBy, found.keyFingerprint,
                                           manifest->expiresAt.empty() ? "无" : manifest->expiresAt));
  auto newer = compareVersions(manifest->latestVersion, found.installed);
  if (!newer) return fail(newer.error());
  found.manifest = *manifest;
  found.newer = *newer == 1;
  return found;
}

std::string signingKeyText(const updateFindings& found) {
  return (found.manifest.signedBy == "next" ? "新密钥 " : "当前密钥 ") + found.keyFingerprint;
}

Error updatePreconditions(const app& a) {
  if (Error e = refuseOverInterruptedOperation(a)) return e;
  if (Error e = validateInstallRoot(a)) return e;
  return refuseDataInsideProgramFiles(a);
}

Result<updateFindings> checkForUpdates(app& a, const updateRequest& request) {
  if (Error e = updatePreconditions(a)) return fail(e);
  return findUpdate(a, request, true);
}

Error updateInstallation(app& a, const updateRequest& request, lineReader& in) {
  if (Error e = updatePreconditions(a)) return e;
  fileLock installation;
  if (!request.check) {
    auto locked = lockInstallation(a);
    if (!locked) return locked.error();
    installation = std::move(*locked);
  }
  auto found = findUpdate(a, request, false);
  if (!found) return found.error();
  const std::string& installed = found->installed;
  const updateManifest* manifest = &found->manifest;
  a.ui.row("当前版本", installed);
  a.ui.row("最新版本", manifest->latestVersion);
  a.ui.row("更新通道", found->channel);
  a.ui.row("签名密钥", signingKeyText(*found));
  if (!manifest->expiresAt.empty()) a.ui.row("清单有效期至", manifest->expiresAt);
  if (!found->newer) {
    a.ui.success("当前已是最新版本或高于已发布版本");
    return {};
  }
  if (request.check) return Error::exit(2);

  // The package and its unpacked files go to a work area of their own.
  auto work = workArea::create();
  if (!work) return work.error();
  httpsClient client = httpClient();
  client.timeout = a.limits.httpsRequest;

  std::string database = detectDatabase(a.root, a.properties).type;
  if (database != kDatabaseSQLite) {
    a.ui.warn("当前使用 %s 外部数据库，管理器不会自动备份数据库", database);
    a.ui.warn("继续更新前，请先使用数据库工具完成一致性备份");
    a.ui.warn("若新版本已执行 Flyway，回滚程序前必须先恢复对应数据库备份");
  }
  auto proceed = confirmUpdate(database, request.yes, request.externalDatabaseBackedUp, in.fromTerminal(), in, a.out);
  if (!proceed) return proceed.error();
  if (!*proceed) return {};

  // What a killed run left goes first, so that its room counts as free.
  removeLeftoverAreas(a);
  if (Error e = checkFreeSpace(a, *manifest)) return e;

  a.ui.step(3, kSteps, "下载更新包（%s）", formatBytes(static_cast<uint64_t>(manifest->size)));
  a.ui.beginDownload();
  auto package = downloadPackage(a.root, work->path(), client, *manifest,
                                 [&a](int64_t current, int64_t total) { a.ui.downloadProgress(current, total); });
  if (!package) return errorf("下载更新包失败: %w", package.error());

  a.ui.step(4, kSteps, "校验 SHA-256、大小和归档安全边界");
  // Unpacked beside the installation, on its volume, so that each entry can be renamed into place.
  auto area = changeArea::create(a.root);
  if (!area) return area.error();
  std::string staging = joinPath({area->staging(), "package"});
  Error unpacked = verifyFile(*package, *manifest);
  if (!unpacked) unpacked = extractPackage(*package, staging, *manifest, a.fileWorkers);
  discardPartialPackage(a.root, manifest->sha256);  // used, or not worth resuming
  if (unpacked) return unpacked;
  auto packageRoot = findPackageRoot(staging);
  if (!packageRoot) return packageRoot.error();
  if (Error e = checkReleaseSignatures(a.binary, *packageRoot)) return e;

  const changePlan plan = updatePlan(a, installed, manifest->latestVersion, *packageRoot, *area);
  if (Error e = changeInstallation(a, plan)) return e;
  a.ui.success("更新完成: %s -> %s", installed, manifest->latestVersion);
  a.ui.row("备份目录", plan.backup);
  return {};
}

}  // namespace korvo
