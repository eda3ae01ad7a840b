#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <map>

#include "base/format.h"
#include "platform/posix/descriptors.h"
#include "platform/interrupts.h"
#include "platform/process.h"
#include "platform/syserror.h"

extern char** environ;

namespace korvo {

struct processJob::state {
  pid_t group = 0;  // 0 until the first child leads the group
};

// Holds just the PID; the exit status stays with the kernel until wait() collects it.
struct startedChild::state {
  pid_t pid = 0;
};

namespace {

// A pipe when the stream asks for one, else two empty ends.
Result<descriptorPipe> pipeIf(bool wanted) {
  if (!wanted) return descriptorPipe{};
  return makeDescriptorPipe();
}

// Starts from our own environment and applies the launch's changes. An empty value removes a
// variable, so a child cannot be given an empty one this way: with HOME set to "" and LANG to "C",
// HOME disappears and "LANG=C" is passed. Inherited entries without '=' are dropped.
std::vector<std::string> childEnvironment(const childSpec& launch) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : launch.environment) {
    if (value.empty()) vars.erase(name);
    else vars[name] = value;
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// posix_spawn with the child's arguments, environment and job, the file actions given.
int spawnProcess(const childSpec& launch, const posix_spawn_file_actions_t* actions, pid_t* pid) {
  std::vector<std::string> argStrings;
  argStrings.push_back(launch.program);
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // The pointers lead into argStrings, so that vector must be complete before this loop and
  // outlive the spawn. The same holds for envStrings below.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = childEnvironment(launch);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // SIGPIPE is ignored in this process; an ignored signal would stay ignored across exec.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attrs, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  // The job is a process group: the first child leads a new one, later children join it. The
  // child is in the group before it runs, so what it starts is in it too.
  processJob::state* job = launch.job ? launch.job->native() : nullptr;
  if (job != nullptr) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 asks for a new group numbered after the child; any other value joins that group.
    posix_spawnattr_setpgroup(&attrs, job->group);
  } else if (interruptsShielded()) {
    // The terminal's interrupt goes to its foreground group only.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attrs, 0);
  }
  posix_spawnattr_setflags(&attrs, flags);
  // posix_spawn returns the error number itself, and the callers pass it on as the code. The
  // program is taken as a path, with no search through PATH.
  int rc = ::posix_spawn(pid, launch.program.c_str(), actions, &attrs, argv.data(), envp.data());
  posix_spawnattr_destroy(&attrs);
  // A group leader's PID is also its group's number, so later children of this job can join it.
  if (rc == 0 && job != nullptr && job->group == 0) job->group = *pid;
  return rc;
}

}  // namespace

// Runs the child to its end and returns its output and exit code. One thread serves all pipes
// through poll, because writing the whole input before reading could deadlock: the child may block
// on a full output pipe while we block on its input.
Result<childResult> runChild(const childSpec& launch) {
  // Runs once, at the first call, and holds for the whole process. Without it, writing to a child
  // that has closed its input would kill us; now write fails with EPIPE and the loop below gives
  // up on the input.
  static const bool ignoredSigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignoredSigpipe;

  auto in = pipeIf(launch.input == childInput::bytes);
  if (!in) return fail(in.error());
  auto out = pipeIf(launch.output == childOutput::capture);
  if (!out) return fail(out.error());
  auto err = pipeIf(launch.errorOutput == childOutput::capture);
  if (!err) return fail(err.error());
  uniqueDescriptor devNull;
  if (launch.input == childInput::null || launch.output == childOutput::null || launch.errorOutput == childOutput::null) {
    auto opened = openDescriptor("/dev/null", O_RDWR);
    if (!opened) return fail(opened.error());
    devNull = std::move(*opened);
  }
  // These are references, so a reset closes the end held by the pipe itself, and a closed end
  // tests as false in the loop.
  uniqueDescriptor &inRead = in->read, &inWrite = in->write, &outRead = out->read, &outWrite = out->write,
                   &errRead = err->read, &errWrite = err->write;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.input == childInput::bytes) posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  else if (launch.input == childInput::null) posix_spawn_file_actions_adddup2(&actions, devNull.get(), 0);
  if (launch.output == childOutput::capture) posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  else if (launch.output == childOutput::null) posix_spawn_file_actions_adddup2(&actions, devNull.get(), 1);
  // The actions run in the order they are added. Sending stream 2 to stream 1 must come after
  // stream 1 has its final target, or errors would go to the old output.
  if (launch.errorOutput == childOutput::capture) posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  else if (launch.errorOutput == childOutput::null) posix_spawn_file_actions_adddup2(&actions, devNull.get(), 2);
  else if (launch.errorOutput == childOutput::withOutput) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!launch.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.workDir.c_str());

  pid_t pid = 0;
  int rc = spawnProcess(launch, &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(pathError("exec", launch.program, rc));
  // The child has its own copies now. If we kept outWrite or errWrite open, our reads would never
  // reach the end of the pipe.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();

  childResult result;
  size_t written = 0;
  // With nothing to write, closing at once lets the child see the end of its input.
  if (launch.input == childInput::bytes && launch.inputBytes.empty()) inWrite.reset();
  // A child that stops reading (or a grandchild that holds its input) must not block our writes.
  if (inWrite) ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
  // Used only when timeLimit is above zero; zero means no limit.
  auto deadline = std::chrono::steady_clock::now() + launch.timeLimit;
  int status = 0;
  bool exited = false;
  // Each turn checks for the child's end, then the deadline, then moves whatever data is ready.
  // Reaping comes first so that a child that ended in time is not counted as timed out.
  for (;;) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    if (!exited && launch.timeLimit.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      ::waitpid(pid, &status, 0);
      exited = true;
    }
    // Built anew each turn, since any end may have been closed in the turn before.
    pollfd fds[3];
    int n = 0;
    if (outRead) fds[n++] = {outRead.get(), POLLIN, 0};
    if (errRead) fds[n++] = {errRead.get(), POLLIN, 0};
    if (inWrite) fds[n++] = {inWrite.get(), POLLOUT, 0};
    if (n == 0 && exited) break;
    // The child has closed its output, or nothing was piped, but it still runs: pause 10 ms
    // between checks for its end and the deadline.
    if (n == 0) {
      ::usleep(10000);
      continue;
    }
    // While the child runs, a wait of at most 20 ms keeps its end and the deadline noticed. After
    // it has ended, a wait of 0 still collects what is left in the pipes.
    int ready = ::poll(fds, n, exited ? 0 : 20);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // Once the child has ended, a pipe still held open by its own children must not keep us here.
      if (exited) break;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // Any event counts, not only data: a hang-up also leads to a read, which returns 0 and
      // closes our end.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inWrite.get()) {
        // The pipe may take only part. If 65,536 of 100,000 bytes fit, written becomes 65,536 and
        // the next turn offers the other 34,464.
        ssize_t k = ::write(inWrite.get(), launch.inputBytes.data() + written, launch.inputBytes.size() - written);
        if (k > 0) written += static_cast<size_t>(k);
        // A full pipe or an interruption is tried again. Other errors end the input without
        // failing the run, and closing after the last byte gives the child its end of input.
        if ((k < 0 && errno != EAGAIN && errno != EINTR) || written >= launch.inputBytes.size()) inWrite.reset();
        continue;
      }
      char buf[65536];
      // One read per ready pipe and turn: poll has announced it, so it does not block, and the
      // other streams get their share.
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        (fds[i].fd == outRead.get() ? result.output : result.errorOutput).append(buf, static_cast<size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        if (fds[i].fd == outRead.get()) outRead.reset();
        else errRead.reset();
      }
    }
  }
  // Reached without a reaped child only when poll itself failed; waiting here avoids a zombie and
  // gives status a value.
  if (!exited) ::waitpid(pid, &status, 0);
  // Follows the shell's convention for signals: SIGKILL is 9, so a child killed at its time limit
  // yields 137.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
  return result;
}

namespace {

// Reads exactly sizeof(T) bytes; false at the end of the pipe.
template <typename T>
bool readValue(int from, T* value) {
  // A read may return part of the value, so the pieces are gathered until it is complete. Read
  // errors other than an interruption also give false.
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(value);
  while (got < sizeof(T)) {
    ssize_t k = ::read(from, bytes + got, sizeof(T) - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

Result<int64_t> startBackground(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workDir, bool) {
  // Everything the children need is prepared here: after fork only async-signal-safe calls run.
  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* dir = workDir.empty() ? nullptr : workDir.c_str();

  // The intermediate child reports the grandchild's PID on one pipe; the grandchild reports a
  // failed exec (its errno) on the other, which a successful exec closes.
  auto pids = makeDescriptorPipe();
  if (!pids) return fail(pids.error());
  auto execs = makeDescriptorPipe();
  if (!execs) return fail(execs.error());
  uniqueDescriptor &pidRead = pids->read, &pidWrite = pids->write, &execRead = execs->read, &execWrite = execs->write;

  pid_t middle = ::fork();
  if (middle < 0) return fail(systemErrorFrom(errno));
  if (middle == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      int64_t reported = grandchild > 0 ? grandchild : -errno;
      (void)!::write(pidWrite.get(), &reported, sizeof reported);
      ::_exit(0);
    }
    // A group of its own, so that a request to end reaches the processes it starts too.
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    int err = 0;
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) err = errno;
    if (err == 0 && dir != nullptr && ::chdir(dir) != 0) err = errno;
    // Nothing else of ours may live on in it, such as the operation lock's descriptor.
    if (execWrite.get() > 3) ::close_range(3, static_cast<unsigned>(execWrite.get()) - 1, 0);
    ::close_range(static_cast<unsigned>(execWrite.get()) + 1, ~0u, 0);
    if (err == 0) {
      ::execve(argv[0], argv.data(), environ);
      err = errno;
    }
    int64_t reported = err;
    (void)!::write(execWrite.get(), &reported, sizeof reported);
    ::_exit(127);
  }
  pidWrite.reset();
  execWrite.reset();
  int64_t grandchild = 0;
  bool gotPid = readValue(pidRead.get(), &grandchild);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!gotPid) return fail(systemErrorFrom(ECHILD));
  if (grandchild < 0) return fail(systemErrorFrom(static_cast<long>(-grandchild)));
  int64_t execError = 0;
  if (readValue(execRead.get(), &execError)) return fail(pathError("exec", program, static_cast<long>(execError)));
  return grandchild;
}

processJob::processJob() = default;
processJob::processJob(std::unique_ptr<state> s) : state_(std::move(s)) {}
processJob::processJob(processJob&&) noexcept = default;
processJob& processJob::operator=(processJob&&) noexcept = default;
processJob::~processJob() { close(); }

// A negative PID addresses the whole group, including what the children started. The check for a
// group above 0 matters because kill with 0 would hit our own group. Setting it to 0 makes a
// second close do nothing and keeps a reused group number from being hit.
void processJob::close() {
  if (state_ && state_->group > 0) ::kill(-state_->group, SIGKILL);
  if (state_) state_->group = 0;
}

Result<processJob> createProcessJob(bool) { return processJob(std::make_unique<processJob::state>()); }

startedChild::startedChild() = default;
startedChild::startedChild(std::unique_ptr<state> s) : state_(std::move(s)) {}
startedChild::startedChild(startedChild&&) noexcept = default;
startedChild& startedChild::operator=(startedChild&&) noexcept = default;
// Dropping the handle neither stops the child nor waits for it.
startedChild::~startedChild() = default;

int64_t startedChild::pid() const { return state_ ? static_cast<int64_t>(state_->pid) : 0; }

// Needs a handle returned by startChild and not moved from. The child is reaped here, so its
// status can be collected only once.
Result<int> startedChild::wait() const {
  int status = 0;
  for (;;) {
    if (::waitpid(state_->pid, &status, 0) == state_->pid) break;
    if (errno != EINTR) return fail(systemErrorFrom(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// There are no pipes here: each stream that is not inherited goes to /dev/null, whatever else the
// launch asks for. The time limit is not applied either; the caller waits through the handle.
std::expected<startedChild, childStartError> startChild(const childSpec& launch) {
  auto devNull = openDescriptor("/dev/null", O_RDWR);
  if (!devNull) return std::unexpected(childStartError{childStartStep::launch, devNull.error()});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.input != childInput::inherit) posix_spawn_file_actions_adddup2(&actions, devNull->get(), 0);
  if (launch.output != childOutput::inherit) posix_spawn_file_actions_adddup2(&actions, devNull->get(), 1);
  if (launch.errorOutput != childOutput::inherit) posix_spawn_file_actions_adddup2(&actions, devNull->get(), 2);
  if (!launch.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.workDir.c_str());
  pid_t pid = 0;
  int rc = spawnProcess(launch, &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(childStartError{childStartStep::launch, pathError("exec", launch.program, rc)});
  return startedChild(std::make_unique<startedChild::state>(startedChild::state{pid}));
}

Error requestProcessExit(int64_t pid) {
  // The main program leads a session and a group of its own; its children are in that group.
  pid_t target = static_cast<pid_t>(pid);
  if (::getpgid(target) == target) target = -target;
  if (::kill(target, SIGTERM) != 0) return systemErrorFrom(errno);
  return {};
}

std::optional<int> interruptRelay(const std::vector<std::string>&) { return std::nullopt; }

void terminateProcessGroup(int64_t pid) {
  pid_t leader = static_cast<pid_t>(pid);
  if (leader > 1 && ::getpgid(leader) == leader) ::kill(-leader, SIGKILL);
}

Result<std::vector<processParent>> listProcessParents() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail(systemErrorFrom(errno));
  std::vector<processParent> out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
    std::string_view line(buf, static_cast<size_t>(n));
    size_t close = line.rfind(')');
    if (close == std::string_view::npos || close + 4 >= line.size()) continue;
    long parent = std::strtol(buf + close + 4, nullptr, 10);
    out.push_back({pid, parent});
  }
  ::closedir(dir);
  return out;
}

bool inProcessJob() { return false; }

int64_t currentProcessID() { return static_cast<int64_t>(::getpid()); }

// Leaves out the program name, and gives an empty list when argc is 0.
std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace korvo
