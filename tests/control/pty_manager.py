"""What the manager's pseudo-terminal tests share: their arguments (MANAGER KORVO_PRO [EMULATOR]),
the console suite's terminal driver (pty_check), an install root whose path holds a space and
Chinese characters with the copied manager and the stand-in as the main program, and a wait for
the n-th appearance of a text."""
import os
import shutil
import sys
import tempfile
import time

if len(sys.argv) < 3:
    sys.exit("usage: %s MANAGER KORVO_PRO [EMULATOR]" % os.path.basename(sys.argv[0]))
MANAGER, KORVO_PRO = sys.argv[1], sys.argv[2]
EMULATOR = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
SUFFIX = ".exe" if MANAGER.endswith(".exe") else ""

# pty_check reads its probe and emulator from the command line when it is imported.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "console"))
_argv, sys.argv = sys.argv, [sys.argv[0], MANAGER] + ([EMULATOR] if EMULATOR else [])
import pty_check  # noqa: E402
sys.argv = _argv


def make_root(test, prefix):
    """Lays out an install root removed again after `test`; returns (root, copied manager)."""
    root = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, root, True)
    for d in ("bin", "korvo", "static"):
        os.makedirs(os.path.join(root, d))
    manager = os.path.join(root, "bin", "korvo-manager" + SUFFIX)
    shutil.copy(MANAGER, manager)
    shutil.copy(KORVO_PRO, os.path.join(root, "korvo", "korvo-pro" + SUFFIX))
    return root, manager


def wait_count(test, s, text, n):
    """Reads output until `text` has appeared `n` times; returns everything so far, cleaned."""
    deadline = time.monotonic() + pty_check.TIMEOUT
    while pty_check.clean(s.raw).count(text) < n:
        left = deadline - time.monotonic()
        if left <= 0 or not s.pump(left):
            test.fail("waited for %d x %r, got %r" % (n, text, pty_check.clean(s.raw)))
    return pty_check.clean(s.raw)
