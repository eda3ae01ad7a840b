#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "platform/identity.h"
#include "platform/interrupts.h"
#include "platform/process.h"
#include "platform/syserror.h"
#include "platform/system.h"
#include "platform/windows/wide.h"

namespace korvo {

struct processJob::state {
  uniqueHandle job;
};

struct startedChild::state {
  uniqueHandle process;
  DWORD pid = 0;
};

namespace {

Error lastError() { return systemErrorFrom(static_cast<long>(GetLastError())); }

// Our end of a pipe is overlapped, so one thread can wait on the child and every stream at once
// and can give up on a stream that a grandchild still holds open. Anonymous pipes cannot be
// overlapped, hence a uniquely named pipe with a single instance.
struct childPipe {
  uniqueFileHandle parentEnd;
  uniqueFileHandle childEnd;  // inheritable
};

Result<childPipe> makePipe(bool childReads) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\korvo-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  DWORD openMode = (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                   FILE_FLAG_FIRST_PIPE_INSTANCE;
  childPipe p;
  p.parentEnd.reset(CreateNamedPipeW(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     1, 65536, 65536, 0, nullptr));
  if (!p.parentEnd) return fail(lastError());
  // The attribute rights let the child change the pipe's modes, as it could with CreatePipe's ends.
  DWORD access = childReads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  auto client = openDeviceHandle(name, access, 0, true);
  if (!client) return fail(client.error());
  p.childEnd = std::move(*client);
  return p;
}

Result<uniqueFileHandle> openNullDevice() {
  return openDeviceHandle(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true);
}

// An inheritable duplicate of `h`; empty when there is none to copy or the copy fails.
uniqueFileHandle inheritableCopy(HANDLE h) {
  HANDLE dup = nullptr;
  if (h != nullptr && h != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return uniqueFileHandle(dup);
  return uniqueFileHandle();
}

// An inheritable duplicate of one of our standard handles, or the null device when we have none.
Result<uniqueFileHandle> inheritableStd(DWORD which) {
  if (auto dup = inheritableCopy(GetStdHandle(which))) return dup;
  return openNullDevice();
}

HANDLE jobHandle(const childSpec& wanted) {
  return wanted.job != nullptr && wanted.job->native() != nullptr ? wanted.job->native()->job.get() : nullptr;
}

struct environmentStringsTraits {
  using type = wchar_t*;
  static wchar_t* invalid() noexcept { return nullptr; }
  static bool close(wchar_t* block) noexcept { return FreeEnvironmentStringsW(block) != 0; }
};

using envList = std::vector<std::pair<std::string, std::string>>;

Result<std::wstring> environmentBlock(const envList& changes) {
  auto lower = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
  };
  std::map<std::wstring, std::wstring> vars;  // keyed by lower-case name; Windows names ignore case
  uniqueOwner<environmentStringsTraits> block(GetEnvironmentStringsW());
  for (const wchar_t* p = block.get(); p && *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    size_t eq = entry.find(L'=', 1);  // entries such as "=C:=C:\" start with '='
    if (eq == std::wstring::npos) continue;
    vars[lower(entry.substr(0, eq))] = entry;
  }
  for (const auto& [name, value] : changes) {
    auto wname = widen(name);
    if (!wname) return fail(wname.error());
    if (value.empty()) {
      vars.erase(lower(*wname));
      continue;
    }
    auto wvalue = widen(value);
    if (!wvalue) return fail(wvalue.error());
    vars[lower(*wname)] = *wname + L"=" + *wvalue;
  }
  std::wstring out;
  for (const auto& [key, entry] : vars) {
    out += entry;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// A process-thread attribute list with room for one attribute, deleted when it goes out of scope;
// `ready` is false (and GetLastError says why) when it could not be initialized.
class singleAttributeList {
 public:
  singleAttributeList() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    ready_ = InitializeProcThreadAttributeList(get(), 1, 0, &size);
  }
  singleAttributeList(const singleAttributeList&) = delete;
  singleAttributeList& operator=(const singleAttributeList&) = delete;
  ~singleAttributeList() {
    if (ready_) DeleteProcThreadAttributeList(get());
  }
  bool ready() const { return ready_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()); }

 private:
  std::vector<char> buffer_;
  bool ready_ = false;
};

// CreateProcessW does not take the "\\?\" form for the program or the working directory.
Result<std::string> plainWin32Path(const std::string& path) {
  auto w = win32Path(path);
  if (!w) return fail(w.error());
  std::string full = narrow(*w);
  if (full.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + full.substr(8);
  if (full.rfind("\\\\?\\", 0) == 0) return full.substr(4);
  return full;
}

// A console's Ctrl+C reaches every process attached to it unless it leads a group of its own. A
// child with a hidden console of its own is out of reach anyway, and a group of its own would
// turn off the Ctrl+C that asks it to end.
DWORD shieldedGroup(DWORD flags) {
  return interruptsShielded() && (flags & CREATE_NO_WINDOW) == 0 ? CREATE_NEW_PROCESS_GROUP : 0;
}

struct launchRequest {
  const std::string* program;
  const std::vector<std::string>* args;
  const std::string* workDir;
  const envList* environment;
  HANDLE streams[3];
  DWORD flags;
  bool hidden;
  bool openToAdministrators = false;
};

// The descriptor of openToAdministrators, protected from inheritance: 0x1FFFFF is
// PROCESS_ALL_ACCESS; 0x101001 query-limited-information, synchronize and terminate; 0x1000
// query-limited-information alone.
Result<uniqueLocalMemory<void>> processDescriptor() {
  auto user = accountSid();
  if (!user) return fail(user.error());
  auto sddl = widen("D:P(A;;0x1FFFFF;;;" + *user + ")(A;;0x1FFFFF;;;SY)(A;;0x101001;;;BA)(A;;0x1000;;;AU)");
  if (!sddl) return fail(sddl.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr))
    return fail(lastError());
  return uniqueLocalMemory<void>(sd);
}

struct launched {
  uniqueHandle process;
  uniqueHandle thread;
  DWORD pid = 0;
};

Result<launched> launch(const launchRequest& req) {
  auto program = plainWin32Path(*req.program);
  if (!program) return fail(program.error());
  auto commandLine = widen(windowsCommandLine(*program, *req.args));
  if (!commandLine) return fail(commandLine.error());
  std::wstring workDir;
  if (!req.workDir->empty()) {
    auto w = plainWin32Path(*req.workDir);
    if (!w) return fail(w.error());
    auto wide = widen(*w);
    if (!wide) return fail(wide.error());
    workDir = std::move(*wide);
  }
  auto env = environmentBlock(*req.environment);
  if (!env) return fail(env.error());
  auto app = widen(*program);
  if (!app) return fail(app.error());

  // Only the three standard handles reach the child, whatever else is inheritable.
  singleAttributeList attributes;
  if (!attributes.ready()) return fail(lastError());
  auto* attrs = attributes.get();
  HANDLE inherited[3] = {req.streams[0], req.streams[1], req.streams[2]};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr))
    return fail(lastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (req.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = req.streams[0];
  si.StartupInfo.hStdOutput = req.streams[1];
  si.StartupInfo.hStdError = req.streams[2];
  si.lpAttributeList = attrs;

  uniqueLocalMemory<void> descriptor;
  SECURITY_ATTRIBUTES processAttributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (req.openToAdministrators) {
    auto made = processDescriptor();
    if (!made) return fail(made.error());
    descriptor = std::move(*made);
    processAttributes.lpSecurityDescriptor = descriptor.get();
  }

  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | req.flags | shieldedGroup(req.flags);
  if (!CreateProcessW(app->c_str(), commandLine->data(), req.openToAdministrators ? &processAttributes : nullptr, nullptr,
                      TRUE, flags, env->data(),
                      workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi))
    return fail(pathError("exec", *req.program, static_cast<long>(GetLastError())));
  launched out;
  out.thread.reset(pi.hThread);
  out.process.reset(pi.hProcess);
  out.pid = pi.dwProcessId;
  return out;
}

// launch, and with a job: created suspended, assigned, then resumed. Started first and assigned
// afterwards, the child could start a process of its own in between that would escape the job.
std::expected<launched, childStartError> launchInJob(launchRequest req, HANDLE job) {
  if (job != nullptr) req.flags |= CREATE_SUSPENDED;
  auto child = launch(req);
  if (!child) return std::unexpected(childStartError{childStartStep::launch, child.error()});
  if (job == nullptr) return std::move(*child);
  childStartStep step = childStartStep::job;
  BOOL ok = AssignProcessToJobObject(job, child->process.get());
  if (ok) {
    step = childStartStep::launch;
    ok = ResumeThread(child->thread.get()) != static_cast<DWORD>(-1);
  }
  if (!ok) {
    Error e = lastError();
    TerminateProcess(child->process.get(), 1);
    WaitForSingleObject(child->process.get(), INFINITE);
    return std::unexpected(childStartError{step, e});
  }
  return std::move(*child);
}

// One overlapped operation on our end of a pipe.
struct pipeStream {
  uniqueFileHandle pipe;
  uniqueHandle event;
  OVERLAPPED ov{};
  bool pending = false;
  bool input = false;
  std::string* sink = nullptr;
  std::string_view source;
  char buffer[65536];

  bool open() const { return static_cast<bool>(pipe); }

  void close() {
    if (pending) {
      CancelIoEx(pipe.get(), &ov);
      DWORD n = 0;
      GetOverlappedResult(pipe.get(), &ov, &n, TRUE);  // the buffer must outlive the operation
      pending = false;
    }
    pipe.reset();
  }

  // Starts the next read or write unless one is pending; a finished or broken stream is closed.
  void start() {
    while (open() && !pending) {
      if (input && source.empty()) {
        close();  // the child sees the end of its input
        return;
      }
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      DWORD n = 0;
      BOOL ok = input ? WriteFile(pipe.get(), source.data(), static_cast<DWORD>(std::min<size_t>(source.size(), 1u << 30)), &n, &ov)
                      : ReadFile(pipe.get(), buffer, sizeof buffer, &n, &ov);
      if (!ok && GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return;
      }
      if (!ok || !GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) {
        close();
        return;
      }
      take(n);
    }
  }

  // The pending operation has signalled its event.
  void finish() {
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(pipe.get(), &ov, &n, FALSE);
    pending = false;
    if (!ok) {
      close();
      return;
    }
    take(n);
  }

  void take(DWORD n) {
    if (input) source.remove_prefix(n);
    else sink->append(buffer, n);
  }
};

Result<pipeStream*> addStream(std::vector<std::unique_ptr<pipeStream>>& streams, uniqueFileHandle pipe, bool input) {
  auto s = std::make_unique<pipeStream>();
  s->pipe = std::move(pipe);
  s->input = input;
  s->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!s->event) return fail(lastError());
  streams.push_back(std::move(s));
  return streams.back().get();
}

// Windows' console programs write to a pipe in the console's output code page; a child that had
// no console of ours got a new one, whose code page is the OEM one.
std::string fromConsoleCodePage(const std::string& bytes) {
  if (bytes.empty()) return bytes;
  UINT codePage = GetConsoleOutputCP();
  if (codePage == 0) codePage = GetOEMCP();
  if (codePage == CP_UTF8 || bytes.size() > 0x7FFFFFFF) return bytes;
  int size = static_cast<int>(bytes.size());
  int units = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  if (units <= 0) return bytes;
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), units);
  return narrow(wide);
}

// After the child has ended, its own output is already in the pipes; only a grandchild can keep
// a pipe open. We stop once the streams have been quiet this long, or after the cap at the latest.
constexpr DWORD kDrainQuietMs = 100;
constexpr ULONGLONG kDrainCapMs = 2000;

}  // namespace

Result<childResult> runChild(const childSpec& wanted) {
  childResult result;
  std::vector<std::unique_ptr<pipeStream>> streams;
  uniqueFileHandle childIn, childOut, childErr;

  if (wanted.input == childInput::bytes) {
    auto p = makePipe(true);
    if (!p) return fail(p.error());
    childIn = std::move(p->childEnd);
    auto s = addStream(streams, std::move(p->parentEnd), true);
    if (!s) return fail(s.error());
    (*s)->source = wanted.inputBytes;
  } else {
    auto h = wanted.input == childInput::null ? openNullDevice() : inheritableStd(STD_INPUT_HANDLE);
    if (!h) return fail(h.error());
    childIn = std::move(*h);
  }
  auto output = [&](childOutput mode, DWORD which, std::string* sink, uniqueFileHandle& childEnd) -> Error {
    if (mode != childOutput::capture) {
      auto h = mode == childOutput::null ? openNullDevice() : inheritableStd(which);
      if (!h) return h.error();
      childEnd = std::move(*h);
      return {};
    }
    auto p = makePipe(false);
    if (!p) return p.error();
    childEnd = std::move(p->childEnd);
    auto s = addStream(streams, std::move(p->parentEnd), false);
    if (!s) return s.error();
    (*s)->sink = sink;
    return {};
  };
  if (Error e = output(wanted.output, STD_OUTPUT_HANDLE, &result.output, childOut)) return fail(e);
  if (wanted.errorOutput == childOutput::withOutput) {
    // A handle of its own on the same stream, so the handle list holds no duplicate.
    childErr = inheritableCopy(childOut.get());
    if (!childErr) return fail(lastError());
  } else if (Error e = output(wanted.errorOutput, STD_ERROR_HANDLE, &result.errorOutput, childErr)) {
    return fail(e);
  }

  launchRequest req{&wanted.program, &wanted.args, &wanted.workDir, &wanted.environment,
                    {childIn.get(), childOut.get(), childErr.get()}, wanted.hideWindow ? CREATE_NO_WINDOW : 0u,
                    wanted.hideWindow, wanted.openToAdministrators};
  auto child = launchInJob(req, jobHandle(wanted));
  if (!child) return fail(child.error().error);
  // Our copies of the child's ends must go, or we would never see the end of its output.
  childIn.reset();
  childOut.reset();
  childErr.reset();

  const bool limited = wanted.timeLimit.count() > 0;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limited ? wanted.timeLimit.count() : 0);
  bool exited = false;
  ULONGLONG exitedAt = 0;
  for (;;) {
    std::vector<HANDLE> waits;
    std::vector<pipeStream*> waiting;
    if (!exited) waits.push_back(child->process.get());
    for (auto& s : streams) {
      s->start();
      if (s->pending) {
        waits.push_back(s->event.get());
        waiting.push_back(s.get());
      }
    }
    if (exited && (waiting.empty() || GetTickCount64() - exitedAt >= kDrainCapMs)) break;
    DWORD timeout = INFINITE;
    if (exited) {
      timeout = kDrainQuietMs;
    } else if (limited) {
      ULONGLONG now = GetTickCount64();
      timeout = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    }
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
    if (r == WAIT_TIMEOUT) {
      if (exited) break;
      TerminateProcess(child->process.get(), 1);
      WaitForSingleObject(child->process.get(), INFINITE);
      result.timedOut = true;
      exited = true;
      exitedAt = GetTickCount64();
      continue;
    }
    if (r >= WAIT_OBJECT_0 + waits.size()) break;  // WAIT_FAILED: nothing sensible left to wait for
    size_t index = r - WAIT_OBJECT_0;
    if (!exited && index == 0) {
      exited = true;
      exitedAt = GetTickCount64();
      continue;
    }
    waiting[index - (exited ? 0 : 1)]->finish();
  }
  for (auto& s : streams) s->close();
  if (!exited) WaitForSingleObject(child->process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child->process.get(), &code);
  result.exitCode = static_cast<int>(code);
  if (wanted.consoleCodePage) {
    result.output = fromConsoleCodePage(result.output);
    result.errorOutput = fromConsoleCodePage(result.errorOutput);
  }
  return result;
}

Result<int64_t> startBackground(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workDir, bool breakaway) {
  uniqueFileHandle streams[3];
  for (auto& stream : streams) {
    auto h = openNullDevice();
    if (!h) return fail(h.error());
    stream = std::move(*h);
  }
  envList noChanges;
  launchRequest req{&program, &args, &workDir, &noChanges, {streams[0].get(), streams[1].get(), streams[2].get()},
                    CREATE_NO_WINDOW | (breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0u), true};
  auto child = launch(req);
  if (!child) return fail(child.error());
  return static_cast<int64_t>(child->pid);
}

processJob::processJob() = default;
processJob::processJob(std::unique_ptr<state> s) : state_(std::move(s)) {}
processJob::processJob(processJob&&) noexcept = default;
processJob& processJob::operator=(processJob&&) noexcept = default;
processJob::~processJob() = default;

void processJob::close() {
  if (state_) state_->job.reset();
}

Result<processJob> createProcessJob(bool allowBreakaway) {
  uniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(lastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (allowBreakaway ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0u);
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail(lastError());
  return processJob(std::make_unique<processJob::state>(processJob::state{std::move(job)}));
}

startedChild::startedChild() = default;
startedChild::startedChild(std::unique_ptr<state> s) : state_(std::move(s)) {}
startedChild::startedChild(startedChild&&) noexcept = default;
startedChild& startedChild::operator=(startedChild&&) noexcept = default;
startedChild::~startedChild() = default;

int64_t startedChild::pid() const { return state_ ? static_cast<int64_t>(state_->pid) : 0; }

Result<int> startedChild::wait() const {
  if (WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0) return fail(lastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process.get(), &code)) return fail(lastError());
  return static_cast<int>(code);
}

std::expected<startedChild, childStartError> startChild(const childSpec& wanted) {
  uniqueFileHandle streams[3];
  const bool inherit[3] = {wanted.input == childInput::inherit, wanted.output == childOutput::inherit,
                           wanted.errorOutput == childOutput::inherit};
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    auto h = inherit[i] ? inheritableStd(which[i]) : openNullDevice();
    if (!h) return std::unexpected(childStartError{childStartStep::launch, h.error()});
    streams[i] = std::move(*h);
  }
  launchRequest req{&wanted.program, &wanted.args, &wanted.workDir, &wanted.environment,
                    {streams[0].get(), streams[1].get(), streams[2].get()}, wanted.hideWindow ? CREATE_NO_WINDOW : 0u,
                    wanted.hideWindow, wanted.openToAdministrators};
  auto child = launchInJob(req, jobHandle(wanted));
  if (!child) return std::unexpected(child.error());
  return startedChild(std::make_unique<startedChild::state>(startedChild::state{std::move(child->process), child->pid}));
}

namespace {

constexpr std::string_view kInterruptRelayArgument = "--korvo-interrupt-relay";
constexpr DWORD kRelayWaitMs = 5000;
constexpr DWORD kOwnCopyWaitMs = 2000;

HANDLE ownInterruptArrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI takeOwnInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  SetEvent(ownInterruptArrived);
  return TRUE;
}

// The relay's work, in a process of its own: its exit status is 0 or the failing call's error.
int relayInterrupt(DWORD pid) {
  FreeConsole();
  if (!AttachConsole(pid)) return static_cast<int>(GetLastError());
  // Attaching empties the table of handlers, and a relay whose creator ignores Ctrl+C inherits
  // that: its own copy is taken here instead, so it ends with its own status.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(takeOwnInterrupt, TRUE);
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return static_cast<int>(GetLastError());
  // Its own copy arriving means the console has handed the event to everyone on it.
  WaitForSingleObject(ownInterruptArrived, kOwnCopyWaitMs);
  return 0;
}

Error relayError(Error cause) { return errorf("发送 Ctrl+C 失败: %w", cause); }

}  // namespace

std::optional<int> interruptRelay(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != kInterruptRelayArgument) return std::nullopt;
  char* end = nullptr;
  unsigned long pid = std::strtoul(args[1].c_str(), &end, 10);
  if (args[1].empty() || *end != '\0' || pid == 0) return static_cast<int>(ERROR_INVALID_PARAMETER);
  return relayInterrupt(static_cast<DWORD>(pid));
}

// Wine hands a console's Ctrl+C only to the sender's process group, which a manager started on its
// own (from a Unix shell, say) does not share with the main program it finds; the relay, made the
// main program's child, shares its group and its console. The caller keeps its own console.
Error requestProcessExit(int64_t pid) {
  auto self = executablePath();
  if (!self) return relayError(self.error());
  auto program = plainWin32Path(*self);
  if (!program) return relayError(program.error());
  auto commandLine = widen(windowsCommandLine(*program, {std::string(kInterruptRelayArgument), std::to_string(pid)}));
  if (!commandLine) return relayError(commandLine.error());
  auto app = widen(*program);
  if (!app) return relayError(app.error());

  // Where we may not create processes on the main program's behalf the relay is a child of ours.
  uniqueHandle parent(OpenProcess(PROCESS_CREATE_PROCESS, FALSE, static_cast<DWORD>(pid)));
  singleAttributeList attributes;
  if (!attributes.ready()) return relayError(lastError());
  auto* attrs = attributes.get();
  HANDLE parentHandle = parent.get();
  if (parent && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parentHandle,
                                           sizeof parentHandle, nullptr, nullptr))
    return relayError(lastError());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app->c_str(), commandLine->data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi))
    return relayError(lastError());
  uniqueHandle thread(pi.hThread);
  uniqueHandle relay(pi.hProcess);
  if (WaitForSingleObject(relay.get(), kRelayWaitMs) != WAIT_OBJECT_0) {
    TerminateProcess(relay.get(), 1);
    return relayError(Error::make(sformat("中继进程未在 %dms 内结束", kRelayWaitMs)));
  }
  DWORD status = 0;
  if (!GetExitCodeProcess(relay.get(), &status)) return relayError(lastError());
  if (status != 0) return relayError(systemErrorFrom(static_cast<long>(status)));
  return {};
}

void terminateProcessGroup(int64_t) {}

Result<std::vector<processParent>> listProcessParents() {
  uniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return fail(lastError());
  std::vector<processParent> out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    out.push_back({static_cast<int64_t>(entry.th32ProcessID), static_cast<int64_t>(entry.th32ParentProcessID)});
  return out;
}

bool inProcessJob() {
  BOOL inJob = FALSE;
  return IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) && inJob;
}

int64_t currentProcessID() { return static_cast<int64_t>(GetCurrentProcessId()); }

std::vector<std::string> processArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  uniqueLocalMemory<wchar_t*> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!argv) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(argv.get()[i]));
  return args;
}

}  // namespace korvo
