#!/usr/bin/env python3
"""The port-conflict question of "start" on a real console: the copied manager runs on a
pseudo-terminal in an install root whose path holds a space and Chinese characters, with the
stand-in as the main program. The terminal session comes from the console suite's driver.

usage: pty_port_conflict.py MANAGER KORVO_PRO [EMULATOR]"""
import os
import socket
import subprocess
import sys
import unittest

from pty_manager import EMULATOR, make_root, pty_check, wait_count

QUESTION = "，是否修改 Korvo 端口？ [y/N]: "
ASK = "请输入新端口（1-65535，回车取消）: "
INVALID = "端口无效或已占用"


def hold_port(port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", port))
    s.listen(8)
    return s


def free_port():
    s = hold_port()
    port = s.getsockname()[1]
    s.close()
    return port


class PortConflict(unittest.TestCase):
    def setUp(self):
        self.root, self.manager = make_root(self, "korvo 端口 测试 ")
        self.held = hold_port()
        self.addCleanup(self.held.close)
        self.port = self.held.getsockname()[1]
        self.write_properties(self.port)
        self.addCleanup(self.stop)

    def write_properties(self, port):
        with open(self.properties(), "w", encoding="utf-8") as f:
            f.write("server.port=%d\nkorvo.log.path=运行 日志\nkorvo.db.path=数据/korvo\n" % port)

    def properties(self):
        return os.path.join(self.root, "application.properties")

    def run_manager(self, *args):
        command = ([EMULATOR] if EMULATOR else []) + [self.manager] + list(args)
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    def stop(self):
        # Whatever the test started is taken down again by the manager itself.
        self.held.close()
        r = self.run_manager("stop")
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))

    def wait_count(self, s, text, n):
        return wait_count(self, s, text, n)

    def session(self):
        pty_check.PROBE = self.manager
        s = pty_check.Session(["start"])
        self.addCleanup(s.close)
        out = s.expect(QUESTION)
        self.assertIn("端口 %d 正被其他进程占用（" % self.port, out)
        s.wait_ready()
        return s

    def test_bad_ports_are_asked_again_and_a_free_one_is_used(self):
        other = hold_port()
        self.addCleanup(other.close)
        s = self.session()
        s.type("y\r")
        self.wait_count(s, ASK, 1)
        for i, answer in enumerate((str(other.getsockname()[1]), "0", "70000", "abc"), 1):
            s.type(answer + "\r")
            out = self.wait_count(s, ASK, i + 1)
            self.assertEqual(out.count(INVALID), i, out)
        new = free_port()
        s.type("%d\r" % new)
        out = s.finish()
        self.assertEqual(s.proc.returncode, 0, out)
        self.assertIn("Korvo 启动成功", out)
        self.assertRegex(out, r"正在启动 Korvo（PID: \d+，端口: %d）" % new)
        with open(self.properties(), encoding="utf-8") as f:
            self.assertIn("server.port=%d\n" % new, f.read())
        with socket.create_connection(("127.0.0.1", new), timeout=5):
            pass

    def test_empty_line_cancels(self):
        s = self.session()
        s.type("y\r")
        s.expect(ASK)
        s.type("\r")
        out = s.finish()
        self.assertEqual(s.proc.returncode, 1, out)
        self.assertIn("[ER] 已取消启动", out)
        self.assertNotIn("正在启动", out)
        with open(self.properties(), encoding="utf-8") as f:
            self.assertIn("server.port=%d\n" % self.port, f.read())
        self.assertFalse(os.path.exists(os.path.join(self.root, "运行 日志", "korvo-pro.pid")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
