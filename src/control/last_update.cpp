#include "control/last_update.h"

#include "base/format.h"
#include "base/paths.h"
#include "control/operation_marker.h"
#include "frame/app.h"
#include "frame/properties.h"
#include "frame/timestamp.h"
#include "platform/fs.h"

namespace korvo {
namespace {

// Larger than any record this tool writes by far; anything bigger is not one.
constexpr uint64_t kMaxRecordBytes = 4096;

}  // namespace

std::string lastUpdatePath(const app& a) { return joinPath({a.root, kLastUpdateName}); }

Error writeLastUpdate(const app& a, const lastUpdate& record) {
  // A version that would not read back as one line is left out rather than break the record.
  const bool oneLine = record.version.find_first_of("\r\n") == std::string::npos;
  std::string text = sformat("finishedAt=%s\nsuccess=%s\nversion=%s\n", formatRFC3339(toLocalTime(record.unixSeconds)),
                             record.success ? "true" : "false", oneLine ? record.version : std::string());
  replaceOptions options;
  options.mode = 0644;
  return replaceFile(lastUpdatePath(a), text, std::string(kLastUpdateName) + ".*", options);
}

std::optional<lastUpdate> readLastUpdate(const app& a) {
  auto info = statPath(lastUpdatePath(a));
  if (!info || info->kind != fileKind::regular || info->size > kMaxRecordBytes) return std::nullopt;
  propertyTable table = readProperties(lastUpdatePath(a));
  auto when = parseRFC3339(table.get("finishedAt"));
  const std::string success = table.get("success");
  if (!when || (success != "true" && success != "false")) return std::nullopt;
  return lastUpdate{*when, success == "true", table.get("version")};
}

void recordChangeOutcome(app& a, std::string_view operation, std::string_view version, bool succeeded) {
  if (operation != kOperationUpdate) return;
  if (Error e = writeLastUpdate(a, {nowUnixSeconds(), succeeded, std::string(version)}))
    a.ui.warn("无法记录本次更新的结果 %s: %v", lastUpdatePath(a), e);
}

}  // namespace korvo
