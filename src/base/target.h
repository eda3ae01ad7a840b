#pragma once
// The one place that says which target this build is for; everything else asks these constants.
namespace korvo {
#ifdef _WIN32
inline constexpr bool kWindows = true;
inline constexpr const char* kExeSuffix = ".exe";
inline constexpr const char* kTargetOS = "windows/amd64";
inline constexpr const char* kPlatformKey = "windows_amd64";
#else
inline constexpr bool kWindows = false;
inline constexpr const char* kExeSuffix = "";
inline constexpr const char* kTargetOS = "linux/amd64";
inline constexpr const char* kPlatformKey = "linux_amd64";
#endif
}  // namespace korvo
