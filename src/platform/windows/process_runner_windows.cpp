#include <windows.h>

#include <algorithm>
#include <map>
#include <thread>

#include "frame/format.h"
#include "frame/paths.h"
#include "platform/process.h"
#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

// A pipe whose child end is inheritable and whose parent end is not.
struct childPipe {
  uniqueHandle parentEnd;
  uniqueHandle childEnd;
};

Result<childPipe> makePipe(bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &sa, 0)) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  childPipe p;
  p.parentEnd.reset(childReads ? write : read);
  p.childEnd.reset(childReads ? read : write);
  SetHandleInformation(p.parentEnd.get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

uniqueHandle openNullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return uniqueHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                  OPEN_EXISTING, 0, nullptr));
}

// An inheritable duplicate of one of our standard handles, or the null device when we have none.
uniqueHandle inheritableStd(DWORD which) {
  HANDLE h = GetStdHandle(which);
  HANDLE dup = nullptr;
  if (h != nullptr && h != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return uniqueHandle(dup);
  return openNullDevice();
}

std::wstring environmentBlock(const childSpec& spec) {
  auto lower = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
  };
  std::map<std::wstring, std::wstring> vars;  // keyed by lower-case name; Windows names ignore case
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    size_t eq = entry.find(L'=', 1);  // entries such as "=C:=C:\" start with '='
    if (eq == std::wstring::npos) continue;
    vars[lower(entry.substr(0, eq))] = entry;
  }
  if (block) FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : spec.environment) {
    std::wstring wname = widen(name);
    if (value.empty()) vars.erase(lower(wname));
    else vars[lower(wname)] = wname + L"=" + widen(value);
  }
  std::wstring out;
  for (const auto& [key, entry] : vars) {
    out += entry;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

std::string stripLongPrefix(std::string path) {
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + path.substr(8);
  if (path.rfind("\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

void readAll(HANDLE h, std::string* into) {
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) into->append(buf, got);
}

}  // namespace

Result<childResult> runChild(const childSpec& spec) {
  auto programW = win32Path(spec.program);
  if (!programW) return fail(programW.error());
  std::string program = stripLongPrefix(narrow(*programW));
  std::wstring commandLine = widen(windowsCommandLine(program, spec.args));

  childPipe inPipe, outPipe, errPipe;
  uniqueHandle stdIn, stdOut, stdErr;
  if (spec.input == childInput::bytes) {
    auto p = makePipe(true);
    if (!p) return fail(p.error());
    inPipe = std::move(*p);
    stdIn.reset(inPipe.childEnd.release());
  } else {
    stdIn = spec.input == childInput::null ? openNullDevice() : inheritableStd(STD_INPUT_HANDLE);
  }
  if (spec.output == childOutput::capture) {
    auto p = makePipe(false);
    if (!p) return fail(p.error());
    outPipe = std::move(*p);
    stdOut.reset(outPipe.childEnd.release());
  } else {
    stdOut = spec.output == childOutput::null ? openNullDevice() : inheritableStd(STD_OUTPUT_HANDLE);
  }
  if (spec.errorOutput == childOutput::capture) {
    auto p = makePipe(false);
    if (!p) return fail(p.error());
    errPipe = std::move(*p);
    stdErr.reset(errPipe.childEnd.release());
  } else {
    stdErr = spec.errorOutput == childOutput::null ? openNullDevice() : inheritableStd(STD_ERROR_HANDLE);
  }

  // Only the three standard handles reach the child, whatever else is inheritable.
  HANDLE inherited[3] = {stdIn.get(), stdOut.get(), stdErr.get()};
  size_t inheritCount = 3;
  if (inherited[1] == inherited[0]) inheritCount = 1;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  struct attrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~attrGuard() { DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, inheritCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdIn.get();
  si.StartupInfo.hStdOutput = stdOut.get();
  si.StartupInfo.hStdError = stdErr.get();
  si.lpAttributeList = attrs;

  std::wstring env = environmentBlock(spec);
  std::wstring workDir;
  if (!spec.workDir.empty()) {
    auto w = win32Path(spec.workDir);
    if (!w) return fail(w.error());
    workDir = widen(stripLongPrefix(narrow(*w)));
  }
  std::wstring app = widen(program);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                      workDir.empty() ? nullptr : workDir.c_str(), &si.StartupInfo, &pi))
    return fail(pathError("exec", spec.program, static_cast<long>(GetLastError())));
  uniqueHandle process(pi.hProcess);
  uniqueHandle thread(pi.hThread);
  stdIn.reset();
  stdOut.reset();
  stdErr.reset();

  childResult result;
  std::thread outReader, errReader, inWriter;
  if (outPipe.parentEnd) outReader = std::thread(readAll, outPipe.parentEnd.get(), &result.output);
  if (errPipe.parentEnd) errReader = std::thread(readAll, errPipe.parentEnd.get(), &result.errorOutput);
  if (inPipe.parentEnd) {
    inWriter = std::thread([&] {
      std::string_view rest = spec.inputBytes;
      DWORD written = 0;
      while (!rest.empty() && WriteFile(inPipe.parentEnd.get(), rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr))
        rest.remove_prefix(written);
      inPipe.parentEnd.reset();
    });
  }
  DWORD wait = spec.timeLimit.count() > 0 ? static_cast<DWORD>(spec.timeLimit.count()) : INFINITE;
  if (WaitForSingleObject(process.get(), wait) == WAIT_TIMEOUT) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    result.timedOut = true;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  result.exitCode = static_cast<int>(code);
  // A child that ended without reading its input breaks the pipe, which ends the writer.
  if (inWriter.joinable()) inWriter.join();
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
  return result;
}

}  // namespace korvo
