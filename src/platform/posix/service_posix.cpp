// Without a Service Control Manager the service is never installed and cannot be changed; the
// commands above report that plainly instead of pretending to manage a service.
#include "platform/service.h"

namespace korvo {
namespace {

Error unsupported() { return Error::make(kServiceUnsupportedMessage); }

}  // namespace

Result<serviceState> platformServiceState(const app&, const serviceIdentity&) { return serviceState{}; }

Result<std::string> platformServiceCommandLine(const serviceIdentity&) { return fail(unsupported()); }

Error platformInstallService(const app&, bool, const serviceIdentity&) { return unsupported(); }

Error platformUninstallService(const app&, const serviceState&, const serviceIdentity&) { return unsupported(); }

Error platformStartService(const app&, const serviceIdentity&) { return unsupported(); }

Error platformStopService(const app&, const serviceIdentity&) { return unsupported(); }

Error platformSetServiceAutostart(const app&, bool, const serviceIdentity&) { return unsupported(); }

Error grantWindowsServiceAccess(const app&, const serviceIdentity&) { return unsupported(); }

Error syncWindowsServiceHost(const app&) { return unsupported(); }

}  // namespace korvo
