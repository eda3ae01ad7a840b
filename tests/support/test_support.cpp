#include "support/test_support.h"

#ifdef _WIN32
#include "platform/windows/wide.h"
#else
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <regex>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "base/target.h"

namespace korvo::test {

std::string hostPath(const std::string& buildPath) {
  // Relative paths and those with a drive letter are left alone. On Windows `/src/build` becomes
  // `Z:\src\build`.
  if (!kWindows || buildPath.empty() || buildPath[0] != '/') return buildPath;
  std::string out = "Z:" + buildPath;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string managerExe() { return hostPath(KORVO_MANAGER_EXE); }
std::string buildDir() { return hostPath(KORVO_BUILD_DIR); }
std::string fixtureExe(const std::string& name) {
  return joinPath({buildDir(), "tests", "fixtures", name + kExeSuffix});
}


tempDir::tempDir(const std::string& hint) {
  auto made = makeTempDir(systemTempDir(), hint + " *");
  // Thrown because a constructor has no result to return and the ASSERT macros cannot be used in
  // one.
  if (!made) throw std::runtime_error("cannot make a temporary directory: " + made.error().message());
  path_ = *made;
}

tempDir::~tempDir() { (void)removeAll(path_); }

std::string tempDir::operator/(const std::string& name) const { return joinPath({path_, name}); }

void writeText(const std::string& path, const std::string& content) {
  (void)makeDirs(dirName(path), 0755);
  // The result of making the parent directories is not looked at: if one is missing, this open
  // fails and reports it. The ASSERT macros leave only this function, so the caller continues
  // after a failure.
  auto f = createTruncate(path, 0644);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_FALSE(f->write(content)) << path;
  ASSERT_FALSE(f->close());
}

std::string readText(const std::string& path) {
  auto text = readFile(path);
  // The reason is returned as the content, so a comparison in a test fails and prints why.
  return text ? *text : std::string("<unreadable: ") + text.error().message() + ">";
}

std::vector<logEntry> operationLogEntries(const std::string& path, size_t from) {
  std::vector<logEntry> entries;
  if (!exists(path)) return entries;
  const std::string text = readText(path);
  // Both `.*` are greedy, so the message starts after the last ` message="` in the line and ends
  // before the closing quote, with quotes inside it kept.
  static const std::regex line(R"re(^\S+ level=(\w+) command=(\S+) .* message="(.*)"$)re");
  size_t at = 0;
  // `n` counts lines from 0, and those before `from` are skipped without a check of their shape.
  // For "a\nb\n" with `from` 1, line a is passed over and b examined; the final line break makes
  // no extra empty line.
  for (size_t n = 0; at < text.size(); ++n) {
    size_t end = text.find('\n', at);
    std::string one = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (n < from) continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(one, m, line)) << one;
    // After a failed match the groups are empty strings, so a malformed line still yields an entry
    // and later entries keep their places.
    entries.push_back({m[1].str(), m[2].str(), m[3].str()});
  }
  return entries;
}

// Looks at the path itself, so a link whose target is gone still exists. A failed lookup counts as
// absent.
bool exists(const std::string& path) {
  auto info = lstatPath(path);
  return info && info->exists();
}

void copyFileForTest(const std::string& from, const std::string& to) {
  auto bytes = readFile(from);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  writeText(to, *bytes);
  // writeText() creates files with mode 0644, and a copied program needs the execute bits to be
  // started.
  ASSERT_FALSE(setMode(to, 0755));
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  auto entries = readDir(path);
  // A directory that cannot be read looks the same as an empty one.
  if (!entries) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

installRoot::installRoot() : dir_("korvo 安装 根") {
  // Copying also creates `bin`, since writeText() makes the parent directory. The home directory
  // is only named by home() and is not created here.
  copyFileForTest(managerExe(), manager());
  (void)makeDirs(path("korvo"), 0755);
  (void)makeDirs(path("static"), 0755);
  writeText(path("application.properties"), "server.port=18080\n");
}

std::string installRoot::path(const std::string& relative) const { return joinPath({root(), relative}); }

std::string installRoot::manager() const {
  return joinPath({root(), "bin", std::string("korvo-manager") + kExeSuffix});
}

std::string installRoot::home() const { return path("home"); }

childResult runCaptured(childSpec launch, std::chrono::seconds limit) {
  launch.output = childOutput::capture;
  launch.errorOutput = childOutput::capture;
  launch.timeLimit = limit;
  auto result = runChild(launch);
  if (!result) {
    ADD_FAILURE() << "cannot run " << launch.program << ": " << result.error().message();
    return {};
  }
  return *result;
}

childResult installRoot::run(const std::vector<std::string>& args, childInput input, const std::string& inputBytes,
                             std::vector<std::pair<std::string, std::string>> env) const {
  childSpec launch;
  launch.program = manager();
  launch.args = args;
  launch.input = input;
  launch.inputBytes = inputBytes;
  launch.environment = {{kWindows ? "USERPROFILE" : "HOME", home()}};
  launch.environment.insert(launch.environment.end(), env.begin(), env.end());
  return runCaptured(std::move(launch));
}

childResult installRoot::runWithoutConsole(const std::vector<std::string>& args) const {
  if (kWindows || !exists("/usr/bin/setsid")) return run(args);
  childSpec launch;
  launch.program = "/usr/bin/setsid";
  launch.args = {"--wait", manager()};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.input = childInput::null;
  launch.environment = {{"HOME", home()}};
  return runCaptured(std::move(launch));
}

childResult installRoot::runAs(uint32_t uid, const std::vector<std::string>& wrapper,
                              const std::vector<std::string>& args) const {
  childSpec launch;
  launch.program = "/usr/bin/setpriv";
  const std::string id = std::to_string(uid);
  launch.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups"};
  launch.args.insert(launch.args.end(), wrapper.begin(), wrapper.end());
  launch.args.push_back(manager());
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.input = childInput::null;
  launch.environment = {{"HOME", home()}};
  return runCaptured(std::move(launch));
}

std::string otherAccountUnavailable() {
  if (kWindows) return "accounts are switched with setpriv on Linux only";
#ifndef _WIN32
  if (::geteuid() != 0) return "only root can run a program as another account";
#endif
  if (!exists("/usr/bin/setpriv")) return "no setpriv here";
  return {};
}

Error giveTreeTo(const std::string& path, uint32_t uid) {
  const std::string id = std::to_string(uid);
  auto done = runChild({.program = "/bin/chown", .args = {"-R", id + ":" + id, path}});
  if (!done) return done.error();
  return exitStatusError(*done);
}

::testing::AssertionResult isOk(const Error& e) {
  if (!e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << e.message();
}

Error makeLink(const std::string& target, const std::string& link, linkType type) {
  childSpec launch;
  if (kWindows) {
    launch.program = "C:\\windows\\system32\\cmd.exe";
    // mklink is built into cmd and has no program file of its own, hence the call through `/c`.
    launch.args = {"/c", "mklink"};
    if (type == linkType::directory) launch.args.push_back("/d");
    if (type == linkType::junction) launch.args.push_back("/j");
    // mklink takes the link first and the target second, the reverse of ln.
    launch.args.push_back(link);
    launch.args.push_back(target);
  } else {
    launch.program = "/bin/ln";
    launch.args = {"-s", target, link};
  }
  launch.input = childInput::null;
  launch.output = childOutput::capture;
  launch.errorOutput = childOutput::capture;
  auto r = runChild(launch);
  if (!r) return r.error();
  // The link itself is checked as well as the exit code, because a tool may report success without
  // having made one.
  auto info = lstatPath(link);
  if (r->exitCode != 0 || !info || info->kind != fileKind::symlink)
    return Error::make("cannot make a link: " + r->output + r->errorOutput);
  return {};
}

#ifdef _WIN32
unreadableFile::unreadableFile(const std::string& path) : path_(path) {
  auto wide = win32Path(path);
  if (!wide) {
    why_ = wide.error().message();
    return;
  }
  // Sharing only deletion makes other opens for reading fail while a rename over the file stays
  // possible. On failure `handle_` keeps its -1, which tells the destructor there is nothing to
  // close.
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why_ = "cannot hold the file open: error " + std::to_string(GetLastError());
    return;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
}

unreadableFile::~unreadableFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Wine run as root ignores the read-only attribute; the unprivileged pass of the suites meets it.
permissionsBindThisThread::permissionsBindThisThread() {}
permissionsBindThisThread::~permissionsBindThisThread() {}
#else
namespace {
long capabilities(bool set, __user_cap_data_struct* data) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(set ? SYS_capset : SYS_capget, &header, data);
}
}  // namespace

unreadableFile::unreadableFile(const std::string& path) : path_(path) {
  // Root reads files of mode 000 through its capabilities, so the permission bits alone would not
  // stop it.
  if (::geteuid() == 0) {
    __user_cap_data_struct caps[2]{};
    if (capabilities(false, caps) != 0) {
      why_ = "cannot read the capabilities of a root process";
      return;
    }
    for (int i = 0; i < 2; ++i) {
      savedCaps_[i][0] = caps[i].effective;
      savedCaps_[i][1] = caps[i].permitted;
      savedCaps_[i][2] = caps[i].inheritable;
    }
    // Capabilities 1 and 2 lie in the first word, so the mask clears bits 0x6. The permitted set
    // is left as it is; without it the destructor could not raise them again.
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (capabilities(true, caps) != 0) {
      why_ = "cannot drop root's file permission override";
      return;
    }
    capsLowered_ = true;
  }
  if (setMode(path, 0)) why_ = "cannot change the file's permission bits";
}

permissionsBindThisThread::permissionsBindThisThread() {
  if (::geteuid() != 0) return;
  __user_cap_data_struct caps[2]{};
  if (capabilities(false, caps) != 0) {
    why_ = "cannot read the capabilities of a root process";
    return;
  }
  saved_[0] = caps[0].effective;
  saved_[1] = caps[1].effective;
  caps[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
  if (capabilities(true, caps) != 0) {
    why_ = "cannot drop root's write permission override";
    return;
  }
  lowered_ = true;
}

permissionsBindThisThread::~permissionsBindThisThread() {
  if (!lowered_) return;
  __user_cap_data_struct caps[2]{};
  if (capabilities(false, caps) != 0) return;
  caps[0].effective = saved_[0];
  caps[1].effective = saved_[1];
  (void)capabilities(true, caps);
}

// Capabilities belong to a thread, so the value must be destroyed on the thread that made it. The
// three saved words go back in the order in which the constructor stored them.
unreadableFile::~unreadableFile() {
  (void)setMode(path_, 0644);
  if (!capsLowered_) return;
  __user_cap_data_struct caps[2]{};
  for (int i = 0; i < 2; ++i) {
    caps[i].effective = savedCaps_[i][0];
    caps[i].permitted = savedCaps_[i][1];
    caps[i].inheritable = savedCaps_[i][2];
  }
  (void)capabilities(true, caps);
}
#endif

jvmHolder::jvmHolder(const std::string& file, const std::string& readyFile, const std::string& hold,
                     std::chrono::milliseconds timeLimit)
    : readyFile_(readyFile) {
  childSpec launch;
  launch.program = fixtureExe("lock-holder");
  launch.args = {"--jvm", file, readyFile, hold};
  launch.input = childInput::null;
  launch.output = childOutput::capture;
  launch.errorOutput = childOutput::capture;
  launch.timeLimit = timeLimit;
  // runChild() blocks until the holder ends, so it gets its own thread. `failure_` is written
  // before `done_`, so whoever sees `done_` set can read it. Running into the time limit is no
  // failure, as a "forever" hold may end that way.
  thread_ = std::thread([this, launch] {
    auto r = runChild(launch);
    if (!r) failure_ = r.error().message();
    else if (!r->timedOut && r->exitCode != 0) failure_ = "lock-holder: exit " + std::to_string(r->exitCode) + " " + r->errorOutput;
    done_ = true;
  });
  // Waiting also stops when the holder ends early, which saves the full 20 seconds. `done_` is
  // tested again because a holder that has already ended holds nothing, even if its ready file is
  // there.
  holding_ = waitUntil([&] { return done_ || exists(readyFile); }, std::chrono::seconds(20)) && !done_ && exists(readyFile);
  if (!holding_ && failure_.empty()) failure_ = "the holder did not report holding " + file;
}

jvmHolder::~jvmHolder() {
  // The release file must be written before the join, otherwise a "forever" hold would block here
  // until its time limit.
  writeText(readyFile_ + ".release", "");
  thread_.join();
}

}  // namespace korvo::test
