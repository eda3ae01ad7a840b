#pragma once
// status --prometheus and diagnose --prometheus: the installation's figures in Prometheus' text
// exposition format, for the textfile collector of a node or Windows exporter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/catalogue.h"
#include "control/status.h"
#include "diagnose/diagnose.h"

namespace korvo {

// The last update that ran to its end, as the operation log recorded it.
struct lastUpdate {
  int64_t unixSeconds = 0;
  bool success = false;
};

struct metricsInput {
  statusReport status;
  size_t backups = 0;
  uint64_t backupBytes = 0;
  std::optional<lastUpdate> update;
  std::optional<diagnosisCounts> diagnosis;
};

std::string prometheusText(const metricsInput& m);
// A label value as the format needs it: backslash, double quote and line feed escaped.
std::string prometheusLabelValue(std::string_view text);

// The last update command line (not its --check, help or backup-list forms) whose end the log
// holds; logs are given oldest first. Lines of other processes may sit between its start and end.
std::optional<lastUpdate> lastUpdateInLogs(const std::vector<std::string>& logs);

// What status reported plus the backups and the last update, read afresh; a status whose process
// look-up failed gives no figures.
Result<metricsInput> readMetrics(app& a, statusReport status);
// Replaces the file in one step (a temporary file beside it, then a rename).
Error writeMetricsFile(const std::string& path, const metricsInput& m);

}  // namespace korvo
