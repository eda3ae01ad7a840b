#include <windows.h>

#include "platform/clock.h"

namespace korvo {

localTime toLocalTime(int64_t unixSeconds) {
  ULARGE_INTEGER ticks;
  ticks.QuadPart = static_cast<ULONGLONG>(unixSeconds * 10000000LL + 116444736000000000LL);
  FILETIME utcFile{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME utc{}, local{};
  FileTimeToSystemTime(&utcFile, &utc);
  // The zone's rules for that year, not only the current one. SystemTimeToTzSpecificLocalTimeEx
  // would do the same but is a stub under Wine that ends the process.
  TIME_ZONE_INFORMATION zone{};
  if (!GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) ||
      !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local)) {
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  }
  FILETIME localFile{};
  SystemTimeToFileTime(&local, &localFile);
  ULARGE_INTEGER localTicks{{localFile.dwLowDateTime, localFile.dwHighDateTime}};
  int offset = static_cast<int>((static_cast<int64_t>(localTicks.QuadPart) - static_cast<int64_t>(ticks.QuadPart)) /
                                10000000LL);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, offset};
}

}  // namespace korvo
