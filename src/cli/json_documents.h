#pragma once
// The JSON documents of --json, built from the same typed findings the text rows come from. Keys
// are English and stable; the Chinese texts appear only as "message" values.
#include <cstdint>
#include <string>
#include <vector>

#include "backup/catalogue.h"
#include "control/status.h"
#include "control/version.h"
#include "diagnose/diagnose.h"
#include "service/service_command.h"
#include "update/update.h"

namespace korvo {

// Each returns one document and a final line feed. `nowUnixSeconds` dates the uptime.
std::string statusJson(const statusReport& r, int64_t nowUnixSeconds);
std::string versionJson(const programVersionInfo& info);
std::string diagnoseJson(const std::vector<diagnosticCheck>& checks);
std::string updateCheckJson(const updateFindings& found);
std::string backupsJson(const std::vector<backupInfo>& backups, const std::vector<backupInfo>& incomplete);
std::string serviceStatusJson(const serviceStatusFindings& r, const serviceIdentity& id);
// {"error":{"message":"…"}}
std::string errorJson(const Error& e);

// The stable English name of a diagnosis check's Chinese label; empty for a label it does not know.
std::string diagnosticCheckId(const std::string& name);
// "pass", "warning" or "failure".
std::string checkLevelName(int level);
// A moment given in nanoseconds since 1970 UTC as local RFC 3339 with whole seconds.
std::string rfc3339FromUnixNs(int64_t unixNs);

}  // namespace korvo
