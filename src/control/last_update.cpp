#include "control/last_update.h"

#include <chrono>

#include "base/format.h"
#include "base/paths.h"
#include "control/operation_marker.h"
#include "frame/app.h"
#include "frame/properties.h"
#include "frame/timestamp.h"
#include "platform/fs.h"

namespace korvo {
namespace {

int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Larger than any record this tool writes by far; anything bigger is not one.
constexpr uint64_t kMaxRecordBytes = 4096;

}  // namespace

std::optional<int64_t> parseRFC3339(std::string_view t) {
  auto digits = [&](size_t at, size_t n) -> std::optional<int64_t> {
    if (at + n > t.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  int64_t offset = 0;
  std::string_view zone = t.substr(19);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    auto oh = digits(20, 2), om = digits(23, 2);
    if (!oh || !om) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return daysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s - offset;
}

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
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (Error e = writeLastUpdate(a, {now, succeeded, std::string(version)}))
    a.ui.warn("无法记录本次更新的结果 %s: %v", lastUpdatePath(a), e);
}

}  // namespace korvo
