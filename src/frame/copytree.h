#pragma once
// The one file-copy routine: files and directories, merged into what exists, permission bits
// kept; links, devices, pipes and sockets are refused ("拒绝复制特殊文件: %s").
#include <string>

#include "base/error.h"

namespace korvo {

Error copyTree(const std::string& source, const std::string& target);

}  // namespace korvo
