#!/usr/bin/env python3
"""Console input through a real pseudo-terminal: hidden password input, terminal detection and
Unicode line input of the console_probe fixture.

usage: pty_check.py PROBE [EMULATOR]
With an emulator (wine64) the Windows probe runs under Wine, whose console sits on the
pseudo-terminal. Wine adds cursor escape sequences to what it shows; they are stripped."""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

if len(sys.argv) < 2:
    sys.exit(__doc__)
PROBE = sys.argv[1]
EMULATOR = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
TIMEOUT = 60

ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\x1b[=>()][0-9A-Za-z]?")


CURSOR_FORWARD = re.compile(rb"\x1b\[([0-9]*)C")


def clean(data):
    # Wine's console moves the cursor over trailing blanks instead of writing them.
    data = CURSOR_FORWARD.sub(lambda m: b" " * int(m.group(1) or b"1"), data)
    return ANSI.sub(b"", data).decode("utf-8", "replace")


class Session:
    """The probe on the slave side of a fresh pseudo-terminal, as its controlling terminal."""

    def __init__(self, args, stdin=None, controlling=True):
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[3] |= termios.ECHO | termios.ICANON
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        env = dict(os.environ, LANG="C.UTF-8")
        command = ([EMULATOR] if EMULATOR else []) + [PROBE] + args

        def become_session_leader():
            os.setsid()
            if controlling:
                import fcntl
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            command,
            stdin=stdin if stdin is not None else self.slave,
            stdout=self.slave,
            stderr=self.slave,
            env=env,
            preexec_fn=become_session_leader,
            close_fds=True,
        )
        self.raw = b""

    def expect(self, text):
        """Reads output until `text` appears; returns everything so far, cleaned."""
        deadline = time.monotonic() + TIMEOUT
        while text not in clean(self.raw):
            left = deadline - time.monotonic()
            if left <= 0 or not self.pump(left):
                raise AssertionError("waited for %r, got %r" % (text, clean(self.raw)))
        return clean(self.raw)

    def pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError:
            return False
        self.raw += chunk
        return bool(chunk)

    def type(self, text):
        os.write(self.master, text.encode("utf-8") if isinstance(text, str) else text)

    def finish(self):
        """Waits for the probe to end and collects the rest of its output."""
        deadline = time.monotonic() + TIMEOUT
        while self.proc.poll() is None and time.monotonic() < deadline:
            self.pump(0.1)
        if self.proc.poll() is None:
            self.proc.kill()
            raise AssertionError("probe did not end: %r" % clean(self.raw))
        while self.pump(0.2):
            pass
        return clean(self.raw)

    def wait_hidden(self):
        """Typing ahead of the probe's switch to hidden input would be echoed: wait for it.
        Wine's console mode cannot be seen from here, but its console echoes only while it
        reads; wait until it has taken the terminal over (raw mode)."""
        self.wait_for(lambda: not self.echo_on(), "echo was never switched off")

    def wait_ready(self):
        """Wine's console puts the terminal into raw mode once it reads; typed earlier, the
        terminal itself would echo and turn Enter into a line feed."""
        if EMULATOR:
            self.wait_for(lambda: not termios.tcgetattr(self.slave)[3] & termios.ICANON, "Wine never read the console")

    def wait_for(self, condition, failure):
        deadline = time.monotonic() + TIMEOUT
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(failure)
            time.sleep(0.01)

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


class HiddenInput(unittest.TestCase):
    def session(self, *args, **kwargs):
        s = Session(list(args), **kwargs)
        self.addCleanup(s.close)
        return s

    def test_password_is_hidden_kept_whole_and_echo_restored(self):
        s = self.session("password")
        s.expect("新密码: ")
        s.wait_hidden()
        s.type("  秘密 pass 字  \r")
        out = s.finish()
        self.assertEqual(s.proc.returncode, 0, out)
        self.assertIn('text="  秘密 pass 字  " error=<nil> echo=on', out)
        typed = out.split("新密码: ", 1)[1].split("text=", 1)[0]
        self.assertNotIn("秘密", typed)
        self.assertNotIn("pass", typed)
        if not EMULATOR:
            self.assertTrue(s.echo_on())

    def test_empty_line_is_an_empty_password(self):
        s = self.session("password")
        s.expect("新密码: ")
        s.wait_hidden()
        s.type("\r")
        self.assertIn('text="" error=<nil> echo=on', s.finish())

    @unittest.skipIf(EMULATOR, "end of input and signals are POSIX terminal behaviour")
    def test_end_of_input_returns_what_was_typed(self):
        s = self.session("password")
        s.expect("新密码: ")
        s.wait_hidden()
        s.type("abc\x04\x04")  # the first Ctrl+D hands over abc, the second is the end
        out = s.finish()
        self.assertIn('text="abc" error=EOF echo=on', out)
        self.assertNotIn("abc\n", out.split("新密码: ", 1)[1].split("text=", 1)[0])
        self.assertTrue(s.echo_on())

    @unittest.skipIf(EMULATOR, "end of input and signals are POSIX terminal behaviour")
    def test_interrupt_restores_echo(self):
        s = self.session("password")
        s.expect("新密码: ")
        s.wait_hidden()
        s.type("secr\x03")
        s.finish()
        self.assertEqual(s.proc.returncode, -signal.SIGINT)
        self.assertTrue(s.echo_on())

    def test_interrupt_restores_echo_before_the_next_handler(self):
        s = self.session("password-interrupt")
        s.expect("新密码: ")
        s.wait_hidden()
        s.type("secr\x03")
        out = s.finish()
        self.assertIn("interrupted echo=on", out)
        self.assertEqual(s.proc.returncode, 3, out)

    def test_interrupt_during_a_change_is_swallowed_and_spares_its_children(self):
        s = self.session("shielded")
        s.expect("ready: ")
        s.wait_ready()
        s.type("\x03")
        s.expect("更新进行中，请勿中断")
        s.type("go\r")
        out = s.finish()
        self.assertEqual(s.proc.returncode, 0, out)
        self.assertIn('line="go" child=0', out)

    @unittest.skipIf(EMULATOR, "end of input and signals are POSIX terminal behaviour")
    def test_termination_signal_restores_echo(self):
        s = self.session("password")
        s.expect("新密码: ")
        s.wait_hidden()
        s.proc.send_signal(signal.SIGTERM)
        s.finish()
        self.assertEqual(s.proc.returncode, -signal.SIGTERM)
        self.assertTrue(s.echo_on())

    @unittest.skipIf(EMULATOR, "Wine always gives its processes a console")
    def test_no_controlling_terminal(self):
        s = self.session("password", controlling=False)
        out = s.finish()
        self.assertIn('text="" error=交互输入不可用: open /dev/tty: No such device or address echo=unknown', out)

    def input_file(self):
        f = tempfile.TemporaryFile()
        self.addCleanup(f.close)
        f.write("来自文件\n".encode("utf-8"))
        f.seek(0)
        return f

    def test_standard_input_from_a_file_is_no_console(self):
        s = self.session("streams", stdin=self.input_file())
        self.assertIn("stdin=false stdout=true stderr=true", s.finish())

    @unittest.skipIf(EMULATOR, "Wine's console takes its input only from a terminal on the Unix standard input")
    def test_password_with_standard_input_from_a_file_reads_the_console(self):
        s = self.session("password", stdin=self.input_file())
        s.expect("新密码: ")
        s.wait_hidden()
        s.type("从控制台\r")
        self.assertIn('text="从控制台" error=<nil> echo=on', s.finish())


class ConsoleLines(unittest.TestCase):
    def test_all_streams_are_a_console(self):
        s = Session(["streams"])
        self.addCleanup(s.close)
        self.assertIn("stdin=true stdout=true stderr=true", s.finish())

    def test_typed_chinese_arrives_as_utf8_and_shows(self):
        s = Session(["lines"])
        self.addCleanup(s.close)
        s.expect("请输入: ")
        s.wait_ready()
        s.type(" 中文 回答 \r")
        s.expect('got="中文 回答" 收到')
        s.type("第二行 ✓\r")
        s.expect('got="第二行 ✓" 收到')
        s.proc.kill()

    @unittest.skipIf(EMULATOR, "Wine's console does not pass a typed Ctrl+Z on to the program")
    def test_end_of_input_typed_on_the_console(self):
        s = Session(["lines"])
        self.addCleanup(s.close)
        s.expect("请输入: ")
        s.type("\x04")
        self.assertIn("end=EOF", s.finish())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
