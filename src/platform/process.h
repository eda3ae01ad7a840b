#pragma once
// The one child-process runner: arguments, working directory, standard streams inherited, sent to
// the null device, fed from memory or captured, and a time limit that kills the child.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvo {

// A group of processes ended as a whole when its owner lets go of it: a Windows job object with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, so the processes in it and every process they start are
// terminated when its only handle closes, also when its owner is killed; elsewhere a process
// group, sent SIGKILL. Move-only; a default one owns nothing.
class processJob {
 public:
  struct state;  // the platform's own

  processJob();
  explicit processJob(std::unique_ptr<state> s);
  processJob(processJob&&) noexcept;
  processJob& operator=(processJob&&) noexcept;
  ~processJob();
  // Ends every process still in the job now, as letting go of it does.
  void close();
  state* native() const { return state_.get(); }

 private:
  std::unique_ptr<state> state_;
};

// An empty job: CreateJobObjectW (no attributes, no name) with the kill-on-close limit set
// through its extended limit information; when the limit cannot be set the job is closed again
// and the error returned. Elsewhere an empty process group, led by the first child put into it.
// `allowBreakaway`: a process in the job may start a child outside it (CREATE_BREAKAWAY_FROM_JOB).
Result<processJob> createProcessJob(bool allowBreakaway = false);

enum class childInput { inherit, null, bytes };
// withOutput is for errorOutput only: standard error goes wherever standard output goes (the same
// pipe when captured, so `output` holds both streams in the order they were written).
enum class childOutput { inherit, null, capture, withOutput };

struct childSpec {
  std::string program;               // path of the executable
  std::vector<std::string> args;     // arguments after the program name
  std::string workDir;               // empty: the caller's
  childInput input = childInput::inherit;
  std::string inputBytes;            // for childInput::bytes; the pipe is closed after them
  childOutput output = childOutput::inherit;
  childOutput errorOutput = childOutput::inherit;
  // Added to (or replacing in) the inherited environment; an empty value removes the variable.
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds timeLimit{0};  // zero: no limit
  // The child writes captured text in the console's code page, as Windows' own console programs
  // (icacls) do when their output is a pipe; it is converted to UTF-8. No effect elsewhere.
  bool consoleCodePage = false;
  // Windows: no console window (CREATE_NO_WINDOW) and a hidden one if shown.
  bool hideWindow = false;
  // Windows: the process gets a security descriptor of its own, so consoles of other accounts
  // find and stop it as they would a child of their own: full access for its own account and
  // SYSTEM, query-limited-information, synchronize and terminate for Administrators,
  // query-limited-information for Authenticated Users. Without it a service account's child
  // takes the DACL of that account's token, which shuts them out. No effect elsewhere.
  bool openToAdministrators = false;
  // The child is created suspended, put into this job and only then resumed, so nothing it
  // starts can run outside the job. A failed assignment ends the child, which never ran.
  processJob* job = nullptr;
};

struct childResult {
  int exitCode = -1;
  bool timedOut = false;  // killed at the time limit
  std::string output;
  std::string errorOutput;
};

// Runs the child and waits for it. Fails only when the child cannot be started; a non-zero exit
// is a result, not an error. Captured output is what the child wrote until it ended: a grandchild
// that inherited a captured pipe does not keep the call waiting.
Result<childResult> runChild(const childSpec& launch);

// A child started without waiting for it. Its process handle is kept until the object goes, so
// the PID cannot be reused meanwhile. wait may run on another thread than the owner's, once.
class startedChild {
 public:
  struct state;  // the platform's own

  startedChild();
  explicit startedChild(std::unique_ptr<state> s);
  startedChild(startedChild&&) noexcept;
  startedChild& operator=(startedChild&&) noexcept;
  ~startedChild();

  int64_t pid() const;
  // Blocks until the child has ended: its exit status, or the wait's error.
  Result<int> wait() const;

 private:
  std::unique_ptr<state> state_;
};

// Which step of a start failed: the launch itself, or putting the child into its job.
enum class childStartStep { launch, job };
struct childStartError {
  childStartStep step = childStartStep::launch;
  Error error;
};

// Starts the child as `launch` says and returns at once. Its standard streams are inherited or
// the null device (a stream asked to be captured or fed is the null device here); the time limit
// does not apply.
std::expected<startedChild, childStartError> startChild(const childSpec& launch);

// "exit status %d" for a non-zero exit, else no error: how a failed child reads in messages.
Error exitStatusError(const childResult& result);

// Starts a program detached from us and returns its process ID without waiting: no console window
// (Windows), a session of its own (POSIX), all three standard streams on the null device, the
// environment inherited. No handle on it is kept. Fails only when it cannot be started.
// `breakaway` (Windows): started with CREATE_BREAKAWAY_FROM_JOB, so the job the caller runs in
// (a remote session's, closed with kill-on-close when the session ends) does not hold it.
Result<int64_t> startBackground(const std::string& program, const std::vector<std::string>& args,
                                const std::string& workDir, bool breakaway = false);

// Asks a process to end as a console program is asked to: Ctrl+C on its console (Windows; every
// process attached to that console gets it), SIGTERM to its process group, or to it alone when it
// leads none (POSIX). Returns once it is sent; an error means it did not go out. On Windows a
// relay sends it: this executable started again with the arguments interruptRelay answers.
Error requestProcessExit(int64_t pid);

// The relay's side of requestProcessExit: when `args` are the relay's, sends the Ctrl+C and
// returns the status to exit with; otherwise nothing. Every executable that may call
// requestProcessExit asks this first thing in main. Nothing outside Windows.
std::optional<int> interruptRelay(const std::vector<std::string>& args);

// Forcibly ends the process group that `pid` leads (SIGKILL to it), catching what its members
// started and detached from their parents; nothing when it leads none, and nothing on Windows,
// where descendants are found by their parent IDs.
void terminateProcessGroup(int64_t pid);

// Every process with its parent's ID, from one snapshot (Toolhelp; /proc/<pid>/stat).
struct processParent {
  int64_t pid = 0;
  int64_t parent = 0;
};
Result<std::vector<processParent>> listProcessParents();

// Whether a job object holds the calling process (false where it cannot be told, and elsewhere
// than Windows). Whether the job lets a child leave it is learnt by trying: CreateProcess refuses
// CREATE_BREAKAWAY_FROM_JOB with "access denied" where it does not.
bool inProcessJob();

// The ID of the calling process.
int64_t currentProcessID();

// This process's arguments after the program name, as UTF-8. Windows reads them from the UTF-16
// command line (argv is in the ANSI code page there); elsewhere argv is taken as it is.
std::vector<std::string> processArguments(int argc, char** argv);

// The Windows command line for program and arguments, quoted by the CommandLineToArgvW rules
// (built on both targets so the rules can be tested everywhere).
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);
std::string quoteWindowsArg(const std::string& arg);

}  // namespace korvo
