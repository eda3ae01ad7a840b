#!/usr/bin/env python3
"""The main menu on a real console: the copied manager runs without arguments on a
pseudo-terminal (under Wine's console for the Windows build) in an install root whose path holds
a space and Chinese characters, with the stand-in as the main program; for the Windows build also
through the launcher script, started by cmd from another folder. The terminal session comes from
the console suite's driver.

usage: pty_menu.py MANAGER KORVO_PRO [EMULATOR]"""
import os
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "control"))
from pty_manager import EMULATOR, make_root, pty_check, wait_count  # noqa: E402

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist", "Korvo 管理器.bat")
PROMPT = "请选择 [0-11]: "
PAUSE = "按 Enter 返回主菜单..."
FIRST = "新管理员密码（回车生成随机密码）: "
AGAIN = "再次输入新管理员密码: "


class MainMenu(unittest.TestCase):
    def setUp(self):
        self.root, self.manager = make_root(self, "korvo 菜单 测试 ")
        # A port nobody listens on: registration refuses a port in use.
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        with open(os.path.join(self.root, "application.properties"), "w", encoding="utf-8") as f:
            f.write("server.port=%d\nkorvo.log.path=运行 日志\n" % port)

    def read(self, *path):
        full = os.path.join(self.root, *path)
        if not os.path.exists(full):
            return None
        with open(full, encoding="utf-8") as f:
            return f.read()

    def session(self, command, args):
        pty_check.PROBE = command
        s = pty_check.Session(args)
        self.addCleanup(s.close)
        return s

    def answer(self, s, prompt, n, text, hidden=False):
        wait_count(self, s, prompt, n)
        if hidden:
            s.wait_hidden()
        else:
            s.wait_ready()
        s.type(text + "\r")

    def test_items_run_their_commands_and_the_password_stays_hidden(self):
        s = self.session(self.manager, [])
        self.answer(s, PROMPT, 1, " 4 ")
        self.answer(s, PAUSE, 1, "")
        self.answer(s, PROMPT, 2, "12")
        wait_count(self, s, "输入无效，请重新输入", 1)
        self.answer(s, PROMPT, 3, "9")
        self.answer(s, "新管理员用户名（回车使用 admin）: ", 1, "root")
        self.answer(s, FIRST, 1, "xyz", hidden=True)
        self.answer(s, AGAIN, 1, "xyw", hidden=True)
        wait_count(self, s, "两次输入的密码不一致，请重新输入", 1)
        self.answer(s, FIRST, 2, "秘密 Pass1", hidden=True)
        self.answer(s, AGAIN, 2, "秘密 Pass1", hidden=True)
        self.answer(s, PAUSE, 2, "")
        # Item 11: this process is elevated under Wine, and POSIX has nothing to elevate to.
        self.answer(s, PROMPT, 4, "11")
        self.answer(s, "请选择 [0-4]: ", 1, "0")
        self.answer(s, PROMPT, 5, "Quit")
        out = s.finish()
        self.assertEqual(s.proc.returncode, 0, out)
        self.assertIn("Korvo Pro 运行状态", out)
        self.assertIn("管理员账户已重置: root", out)
        self.assertIn("  当前状态: 未注册", out)
        self.assertTrue(out.rstrip().endswith("[..] 已退出管理器"), out)
        self.assertEqual(out.count(PAUSE), 2, out)  # none after item 11 or leaving
        self.assertEqual(self.read("korvo", "reset-admin.args"), "--username\nroot\n--password-stdin\n")
        self.assertEqual(self.read("korvo", "reset-admin.stdin"), "秘密 Pass1\n")
        log = self.read("运行 日志", "manager.log")
        self.assertIn('command=status ', log)
        self.assertIn('command=reset-admin ', log)
        self.assertIn('message="开始 username=root password=[REDACTED]"', log)
        for secret in ("秘密", "Pass1", "xyz", "xyw"):
            self.assertNotIn(secret, out)
            self.assertNotIn(secret, log)

    @unittest.skipIf(EMULATOR, "Wine's console does not pass a typed Ctrl+Z on to the program")
    def test_end_of_input_leaves_quietly(self):
        s = self.session(self.manager, [])
        wait_count(self, s, PROMPT, 1)
        s.type("\x04")
        out = s.finish()
        self.assertEqual(s.proc.returncode, 0, out)
        self.assertTrue(out.rstrip().endswith(PROMPT.rstrip()), out)
        self.assertNotIn("已退出管理器", out)

    def test_service_command_opens_the_service_menu(self):
        # Under Wine this registers the product's own service in the build's Wine prefix (the
        # test runs alone) and removes it again; elsewhere registration is refused.
        self.addCleanup(self.uninstall_service)
        s = self.session(self.manager, ["service"])
        self.answer(s, "请选择 [0-4]: ", 1, "5")
        wait_count(self, s, "输入无效，请重新输入", 1)
        self.answer(s, "请选择 [0-4]: ", 2, "1")
        self.answer(s, "按 Enter 返回服务管理...", 1, "")
        if EMULATOR:
            # The next pass shows the service as registered; it is removed from there.
            self.answer(s, "请选择 [0-7]: ", 1, "7")
            self.answer(s, "确认卸载 Korvo 系统服务？ [y/N]: ", 1, "y")
            self.answer(s, "按 Enter 返回服务管理...", 2, "")
            self.answer(s, "请选择 [0-4]: ", 3, "0")
        else:
            self.answer(s, "请选择 [0-4]: ", 3, "0")
        out = s.finish()
        self.assertEqual(s.proc.returncode, 0, out)
        self.assertNotIn(PROMPT, out)
        if EMULATOR:
            self.assertIn("  当前状态: 已注册 / 已停止 / 开机自启已启用", out)
            self.assertEqual(out.count("  当前状态: 未注册"), 2, out)
        else:
            self.assertIn("当前平台不支持系统服务", out)
            self.assertEqual(out.count("  当前状态: 未注册"), 2, out)
        log = self.read("运行 日志", "manager.log")
        self.assertIn('message="开始 args=install --auto"', log)

    def uninstall_service(self):
        if EMULATOR:
            subprocess.run([EMULATOR, self.manager, "service", "uninstall"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)

    @unittest.skipUnless(EMULATOR, "the launcher is a Windows batch file")
    def test_launcher_opens_the_menu_from_its_folder_and_keeps_the_window(self):
        shutil.copy(LAUNCHER, os.path.join(self.root, "Korvo 管理器.bat"))
        script = "Z:" + os.path.join(self.root, "Korvo 管理器.bat").replace("/", "\\")
        # cmd starts in another folder: the launcher finds the manager beside itself.
        s = self.session("cmd", ["/c", script])
        self.answer(s, PROMPT, 1, "5")
        self.answer(s, PAUSE, 1, "")
        self.answer(s, PROMPT, 2, "0")
        wait_count(self, s, "已退出管理器", 1)
        # The window stays until a key is pressed.
        out = wait_count(self, s, "Press any key", 1)
        self.assertIsNone(s.proc.poll())
        s.wait_ready()
        s.type("x")
        out = s.finish()
        self.assertEqual(s.proc.returncode, 0, out)
        self.assertIn("Korvo Pro 版本信息", out)
        self.assertIn('command=version ', self.read("运行 日志", "manager.log"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
