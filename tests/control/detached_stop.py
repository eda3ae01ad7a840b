#!/usr/bin/env python3
"""A stop from a manager with no console of its own and nothing in common with the manager that
started the main program: each run straight from this process (under Wine: from Unix, as a
script or a scheduled task runs it), standard input the null device, output to a file or a
pipe. The main program is asked and ends by itself, well inside the 20 s grace period; one
started by hand without a console cannot be asked on Windows and is ended at once, saying so.

usage: detached_stop.py MANAGER KORVO_PRO [EMULATOR]"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from pty_manager import EMULATOR, SUFFIX, make_root

GRACE = 20.0
WELL_INSIDE = GRACE / 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DetachedStop(unittest.TestCase):
    def setUp(self):
        self.root, self.manager = make_root(self, "korvo 分离 停止 ")
        self.port = free_port()
        with open(os.path.join(self.root, "application.properties"), "w", encoding="utf-8") as f:
            f.write("server.port=%d\nkorvo.log.path=运行 日志\n" % self.port)
        self.log_dir = os.path.join(self.root, "运行 日志")
        self.shutdown_file = os.path.join(self.log_dir, "korvo-pro.shutdown")
        self.addCleanup(self.run_manager, "stop", "--force")

    def command(self, program, *args):
        return ([EMULATOR] if EMULATOR else []) + [program] + list(args)

    def run_manager(self, *args, output="file"):
        """Runs the manager; returns (exit status, what it wrote, seconds it took). A run that
        starts the main program writes to a file: under Wine the main program's hidden console
        would hold a pipe open."""
        with tempfile.TemporaryFile() as f:
            before = time.monotonic()
            r = subprocess.run(self.command(self.manager, *args), stdin=subprocess.DEVNULL,
                               stdout=f if output == "file" else subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=120)
            took = time.monotonic() - before
            f.seek(0)
            text = f.read() if output == "file" else r.stdout
        return r.returncode, text.decode("utf-8", "replace"), took

    def windows_path(self, path):
        if not EMULATOR:
            return path
        return subprocess.run([EMULATOR, "winepath", "-w", path], stdin=subprocess.DEVNULL, capture_output=True,
                              check=True).stdout.decode("utf-8").strip()

    def start_by_hand(self):
        """The main program run straight from here with null streams: under Wine it has no console."""
        binary = os.path.join(self.root, "korvo", "korvo-pro" + SUFFIX)
        config = self.windows_path(os.path.join(self.root, "application.properties"))
        proc = subprocess.Popen(self.command(binary, "--spring.config.additional-location=optional:file:" + config,
                                             "--korvo.log.path=" + self.windows_path(self.log_dir)),
                                cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 60)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.fail("the main program started by hand never listened")

    def manager_log(self):
        with open(os.path.join(self.log_dir, "manager.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_the_request_reaches_the_main_program_or_fails_at_once(self):
        graceful = "ctrl-c" if EMULATOR else "sigterm"
        cases = [
            # (name, how the main program was started, command, output, asked)
            ("stop to a file", "start", ("stop",), "file", True),
            ("stop to a pipe", "start", ("stop",), "pipe", True),
            ("restart", "start", ("restart",), "file", True),
            ("stop of one without a console", "by hand", ("stop",), "file", not EMULATOR),
        ]
        for name, started, args, output, asked in cases:
            with self.subTest(name):
                if os.path.exists(self.shutdown_file):
                    os.remove(self.shutdown_file)
                if started == "start":
                    status, text, _ = self.run_manager("start")
                    self.assertEqual(status, 0, text)
                else:
                    self.start_by_hand()
                status, text, took = self.run_manager(*args, output=output)
                self.assertEqual(status, 0, text)
                self.assertLess(took, WELL_INSIDE, text)
                pid = re.search(r"正在停止 Korvo（PID: (\d+)）", text).group(1)
                if asked:
                    with open(self.shutdown_file, encoding="utf-8") as f:
                        self.assertEqual(f.read(), graceful)
                    self.assertNotIn("[!!]", text)
                    self.assertIn("主程序已自行退出（PID: %s）" % pid, self.manager_log())
                else:
                    self.assertFalse(os.path.exists(self.shutdown_file), text)
                    self.assertRegex(text, r"\[!!\] 无法请求主程序退出（发送 Ctrl\+C 失败: [^）]+），已强制结束（PID: %s）" % pid)
                self.assertEqual(self.run_manager("stop", "--force")[0], 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
