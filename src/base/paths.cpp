/*
 * Handles paths purely as text, without asking the file system, so links are not followed. The
 * Windows and POSIX rules are both compiled on either target, and the general functions pick one
 * by kWindows. Cleaning is the common base: joining and taking a directory end in it, and
 * containment compares two cleaned paths.
 */
#include "base/paths.h"

#include <vector>

#include "base/casefold.h"
#include "base/target.h"

namespace korvo {
namespace {

// Resolves "." and ".." in a path body (no volume) whose separators are all `sep`.
std::string cleanBody(std::string_view body, char sep) {
  // A rooted body cannot climb above its root, so "/../x" becomes "/x". A relative one keeps what
  // it cannot resolve: in "a/../../b" the first ".." removes "a", the second stays, and the result
  // is "../b".
  bool rooted = !body.empty() && body[0] == sep;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < body.size()) {
    size_t j = body.find(sep, i);
    if (j == std::string_view::npos) j = body.size();
    std::string_view element = body.substr(i, j - i);
    i = j + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }
  // A rooted body starts with its separator, so only a relative one can end up empty and turn into
  // ".".
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

namespace winpath {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Returns "C:", a network volume or nothing. A drive takes exactly two characters and a network
// volume at least five, which is why callers test size() > 2 to tell them apart.
std::string volumeName(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return std::string(p.substr(0, 2));
  // \\server\share: two separators, a server name, a separator, a share name.
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isSeparator(p[n])) ++n;
    if (n + 1 < p.size() && !isSeparator(p[n + 1])) {
      size_t m = n + 1;
      while (m < p.size() && !isSeparator(p[m])) ++m;
      std::string v(p.substr(0, m));
      // Replaces characters one for one, so the length still matches the input and callers can cut
      // the volume off by its size.
      for (char& c : v)
        if (c == '/') c = '\\';
      return v;
    }
  }
  return {};
}

bool isAbs(std::string_view p) {
  std::string v = volumeName(p);
  if (v.size() > 2) return true;  // network path
  if (v.empty()) return false;
  // "C:x" is relative to the current directory of that drive; only "C:\x" is absolute.
  return p.size() > 2 && isSeparator(p[2]);
}

std::string clean(std::string_view p) {
  std::string volume = volumeName(p);
  std::string body(p.substr(volume.size()));
  for (char& c : body)
    if (c == '/') c = '\\';
  // A bare drive becomes "C:." because it means the drive's current directory, while a network
  // volume already names a root.
  if (body.empty()) return volume.size() > 2 ? volume : volume + ".";
  std::string cleaned = cleanBody(body, '\\');
  if (volume.size() > 2 && cleaned == ".") return volume;
  return volume + cleaned;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // A bare drive also gets a separator, so "C:" and "x" join to the absolute "C:\x".
    if (!joined.empty() && !isSeparator(joined.back())) joined.push_back('\\');
    joined.append(part);
  }
  // Without a non-empty part the result stays empty; clean() would have made it ".".
  return joined.empty() ? std::string() : clean(joined);
}

std::string dir(std::string_view p) {
  std::string volume = volumeName(p);
  size_t i = p.size();
  while (i > volume.size() && !isSeparator(p[i - 1])) --i;
  // The last separator is kept for clean(), so the parent of "C:\x" is "C:\" and not "C:.".
  std::string d = clean(p.substr(volume.size(), i - volume.size()));
  if (d == "." && volume.size() > 2) return volume;
  return volume + d;
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && isSeparator(p.back())) p.remove_suffix(1);
  // With trailing separators gone, "C:\" has shrunk to its volume; nothing remains after this cut,
  // and the function returns a single backslash.
  p = p.substr(volumeName(p).size());
  size_t i = p.size();
  while (i > 0 && !isSeparator(p[i - 1])) --i;
  p = p.substr(i);
  return p.empty() ? "\\" : std::string(p);
}

}  // namespace winpath

namespace posixpath {

bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string clean(std::string_view p) { return cleanBody(p, '/'); }

std::string join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(part);
  }
  return joined.empty() ? std::string() : clean(joined);
}

std::string dir(std::string_view p) {
  size_t i = p.rfind('/');
  // Including the slash makes the parent of "/x" come out as "/"; a name without a slash gives
  // ".".
  return clean(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  // The size check leaves a lone "/" as its own base name.
  if (i != std::string_view::npos && p.size() > 1) p = p.substr(i + 1);
  return std::string(p);
}

}  // namespace posixpath

char pathSeparator() { return kWindows ? '\\' : '/'; }
bool isAbsPath(std::string_view p) { return kWindows ? winpath::isAbs(p) : posixpath::isAbs(p); }
std::string cleanPath(std::string_view p) { return kWindows ? winpath::clean(p) : posixpath::clean(p); }
std::string joinPath(std::initializer_list<std::string_view> parts) {
  return kWindows ? winpath::join(parts) : posixpath::join(parts);
}
std::string dirName(std::string_view p) { return kWindows ? winpath::dir(p) : posixpath::dir(p); }
std::string baseName(std::string_view p) { return kWindows ? winpath::base(p) : posixpath::base(p); }

// True for the directory itself and for whatever lies below it.
bool pathWithin(std::string_view path, std::string_view dir) {
  std::string p = cleanPath(path);
  std::string d = cleanPath(dir);
  if (kWindows) {
    p = foldCase(p);
    d = foldCase(d);
  }
  // A common prefix is not enough: "/srv/app2" starts with "/srv/app", but the character after it
  // is "2" and not a separator, so the last check rejects it.
  if (p.size() < d.size() || p.compare(0, d.size(), d) != 0) return false;
  if (p.size() == d.size()) return true;
  // "C:" and "/" already end in their separator.
  return d.back() == pathSeparator() || p[d.size()] == pathSeparator();
}

bool sameEntryName(std::string_view a, std::string_view b) { return kWindows ? equalFold(a, b) : a == b; }

std::string toSlash(std::string_view p) {
  std::string out(p);
  // On POSIX a backslash is an ordinary character in a name and must stay.
  if (kWindows)
    for (char& c : out)
      if (c == '\\') c = '/';
  return out;
}

}  // namespace korvo
