// Without a Service Control Manager the service is never installed and cannot be changed; the
// commands above report that plainly instead of pretending to manage a service.
#include "platform/service.h"

namespace korvo {
namespace {

Error unsupported() { return Error::make(kServiceUnsupportedMessage); }

}  // namespace

Result<serviceState> platformServiceState(const serviceIdentity&, serviceState*) { return serviceState{}; }

Result<std::string> platformServiceCommandLine(const serviceIdentity&) { return fail(unsupported()); }

Error platformInstallService(bool, const serviceSetup&, const serviceIdentity&) { return unsupported(); }

Error platformUninstallService(const serviceState&, const serviceStopWait&, const serviceIdentity&) {
  return unsupported();
}

Error platformStartService(const std::function<Error()>&, const serviceIdentity&) { return unsupported(); }

Error platformStopService(const serviceIdentity&, const serviceStopWait&) { return unsupported(); }

Error platformSetServiceAutostart(bool, const serviceIdentity&) { return unsupported(); }

Result<bool> platformServiceMarkedForDelete(const serviceIdentity&) { return false; }

Result<std::string> platformServiceDacl(const serviceIdentity&) { return fail(unsupported()); }

Result<childResult> platformGrantDirectoryAccess(const std::string&, const std::string&, std::string_view,
                                                 const std::string&) {
  return fail(unsupported());
}

}  // namespace korvo
