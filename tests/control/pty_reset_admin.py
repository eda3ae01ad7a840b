#!/usr/bin/env python3
"""reset-admin --prompt-password on a real console: the copied manager runs on a pseudo-terminal
(under Wine for the Windows build) in an install root whose path holds a space and Chinese
characters, with the stand-in as the main program, which records its arguments and the line it
read from its standard input. The terminal session comes from the console suite's driver.

usage: pty_reset_admin.py MANAGER KORVO_PRO [EMULATOR]"""
import os
import sys
import unittest

from pty_manager import make_root, pty_check, wait_count

FIRST = "新管理员密码（回车生成随机密码）: "
AGAIN = "再次输入新管理员密码: "
MISMATCH = "两次输入的密码不一致，请重新输入"


class PromptPassword(unittest.TestCase):
    def setUp(self):
        self.root, self.manager = make_root(self, "korvo 重置 测试 ")
        with open(os.path.join(self.root, "application.properties"), "w", encoding="utf-8") as f:
            f.write("server.port=18080\nkorvo.log.path=运行 日志\n")

    def recorded(self, name):
        path = os.path.join(self.root, "korvo", name)
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    def manager_log(self):
        with open(os.path.join(self.root, "运行 日志", "manager.log"), encoding="utf-8") as f:
            return f.read()

    def session(self, *args):
        pty_check.PROBE = self.manager
        s = pty_check.Session(["reset-admin"] + list(args))
        self.addCleanup(s.close)
        return s

    def wait_count(self, s, text, n):
        return wait_count(self, s, text, n)

    def enter(self, s, prompt, n, text):
        self.wait_count(s, prompt, n)
        s.wait_hidden()
        s.type(text + "\r")

    def test_mismatch_asks_again_and_the_match_goes_to_standard_input(self):
        s = self.session("--username", "root", "--prompt-password")
        self.enter(s, FIRST, 1, "xyz")
        self.enter(s, AGAIN, 1, "xyw")
        out = self.wait_count(s, MISMATCH, 1)
        self.enter(s, FIRST, 2, "秘密 Pass1")
        self.enter(s, AGAIN, 2, "秘密 Pass1")
        out = s.finish()
        self.assertEqual(s.proc.returncode, 0, out)
        self.assertIn("管理员账户已重置: root", out)
        self.assertEqual(self.recorded("reset-admin.args"), "--username\nroot\n--password-stdin\n")
        self.assertEqual(self.recorded("reset-admin.stdin"), "秘密 Pass1\n")
        for secret in ("秘密", "Pass1", "xyz", "xyw"):
            self.assertNotIn(secret, out)
            self.assertNotIn(secret, self.manager_log())

    def test_empty_entry_lets_the_main_program_choose(self):
        s = self.session("--prompt-password")
        self.enter(s, FIRST, 1, "")
        out = s.finish()
        self.assertEqual(s.proc.returncode, 0, out)
        self.assertNotIn(AGAIN, out)
        self.assertIn("新密码: Random-Pass-123", out)
        self.assertEqual(self.recorded("reset-admin.args"), "")
        self.assertIsNone(self.recorded("reset-admin.stdin"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
