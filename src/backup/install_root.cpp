#include "backup/install_root.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "base/target.h"
#include "control/portable.h"
#include "frame/app.h"

namespace korvo {
namespace {

// The roots of the volume that `root` lies on. A share or drive named without its separator is
// listed as well: "\\server\share" is the share's root just like "\\server\share\".
std::vector<std::string> volumeRoots(const std::string& root) {
  if constexpr (!kWindows) return {"/"};
  std::vector<std::string> roots = {"\\"};
  std::string volume = winpath::volumeName(root);
  if (!volume.empty()) {
    roots.push_back(winpath::clean(volume + "\\"));
    roots.push_back(volume);
  }
  return roots;
}

}  // namespace

Error validateInstallRoot(const app& a) {
  const std::string root = cleanPath(a.root);
  for (const auto& dangerous : volumeRoots(root))
    if (root == dangerous) return errorf("拒绝在危险目录执行更新: %s", root);
  if (dirName(dirName(cleanPath(a.binary))) != root) return Error::make("安装目录结构无效");
  return ensureBinary(a);
}

}  // namespace korvo
