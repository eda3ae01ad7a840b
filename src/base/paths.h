#pragma once
// Path rules as pure string functions. Both rule sets are built on both targets so they can be
// tested everywhere; the unqualified functions use the rules of the target.
#include <initializer_list>
#include <string>
#include <string_view>

namespace korvo {

namespace winpath {
std::string volumeName(std::string_view path);  // "C:" or "\\server\share"
bool isAbs(std::string_view path);              // drive plus separator, or a network path
std::string clean(std::string_view path);
std::string join(std::initializer_list<std::string_view> parts);
std::string dir(std::string_view path);
std::string base(std::string_view path);
bool isSeparator(char c);
}  // namespace winpath

namespace posixpath {
bool isAbs(std::string_view path);
std::string clean(std::string_view path);
std::string join(std::initializer_list<std::string_view> parts);
std::string dir(std::string_view path);
std::string base(std::string_view path);
}  // namespace posixpath

char pathSeparator();
bool isAbsPath(std::string_view path);
std::string cleanPath(std::string_view path);
std::string joinPath(std::initializer_list<std::string_view> parts);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Whether `path` is `dir` or lies below it, both cleaned and compared the platform's way (letter
// case folded on Windows, exactly elsewhere).
bool pathWithin(std::string_view path, std::string_view dir);
// Whether two names of entries in one directory name the same entry: letter case folded on Windows.
bool sameEntryName(std::string_view a, std::string_view b);
// Forward slashes, as paths are handed to the main program.
std::string toSlash(std::string_view path);

}  // namespace korvo
