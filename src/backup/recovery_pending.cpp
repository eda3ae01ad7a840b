// The recovery step needs the installation restore and the start command, which are not in
// this manager yet; until they are, it reports that plainly instead of pretending to recover.
#include "backup/recovery.h"

namespace korvo {

Error recoverInstall(app&, const std::string&, bool) { return Error::make("恢复步骤尚未提供"); }

}  // namespace korvo
