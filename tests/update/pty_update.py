#!/usr/bin/env python3
"""The update's question on a real console: the manager built with the test key runs on a
pseudo-terminal (under Wine for the Windows build) in an install root whose path holds a space and
Chinese characters, against releases published on the local HTTPS server by the publisher tool.

usage: pty_update.py MANAGER KORVO_PRO SERVER_STATE [EMULATOR]"""
import getpass
import os
import sys
import unittest

STATE = sys.argv.pop(3)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "control"))
from pty_manager import EMULATOR, make_root, pty_check  # noqa: E402

QUESTION = "检测到新版本，是否下载并更新？ [y/N]: "


def server_port():
    with open(os.path.join(STATE, "server.txt")) as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)["port"]


class UpdateQuestion(unittest.TestCase):
    def setUp(self):
        self.root, self.manager = make_root(self, "korvo 更新 测试 ")
        with open(os.path.join(self.root, "korvo", "korvo-pro.fixture.properties"), "w") as f:
            f.write("version=4.1.0\n")
        with open(os.path.join(self.root, "application.properties"), "w", encoding="utf-8") as f:
            f.write("server.port=18081\nkorvo.log.path=运行 日志\nkorvo.db.path=数据/korvo\n")
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ["KORVO_UPDATE_ALLOW_CUSTOM_URL"] = "true"
        if EMULATOR:
            # Wine takes the Windows temp folder from its prefix, not from TMP or TEMP, and a
            # TMPDIR of its own would start a second wineserver on the same prefix.
            self.temp = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", getpass.getuser(), "Temp")
            self.assertTrue(os.path.isdir(self.temp), self.temp)
        else:
            self.temp = os.path.join(self.root, "临时")
            os.makedirs(self.temp)
            os.environ.update({"TMP": self.temp, "TEMP": self.temp, "TMPDIR": self.temp})

    def work_areas(self):
        return {n for n in os.listdir(self.temp) if n.startswith("korvo-update-")}

    def run_update(self, case, answer):
        os.environ["KORVO_UPDATE_MANIFEST_URL"] = "https://localhost:%s/pub/%s/latest-release.properties" % (
            server_port(), case)
        pty_check.PROBE = self.manager
        before = self.work_areas()
        s = pty_check.Session(["update"])
        self.addCleanup(s.close)
        s.expect(QUESTION)
        self.assertTrue(self.work_areas() - before, "no work area in %s while the question waits" % self.temp)
        s.wait_ready()
        s.type(answer + "\r")
        out = s.finish()
        self.assertEqual(self.work_areas() - before, set())
        return s.proc.returncode, out

    def version(self):
        with open(os.path.join(self.root, "korvo", "korvo-pro.fixture.properties")) as f:
            return f.read()

    def test_no_cancels_before_the_download(self):
        code, out = self.run_update("check", "n")
        self.assertEqual(code, 0, out)
        self.assertIn("最新版本       4.2.1", out)
        self.assertIn("已取消更新", out)
        self.assertNotIn("[3/7]", out)
        self.assertFalse(os.path.exists(os.path.join(self.root, "backup")))
        self.assertEqual(self.version(), "version=4.1.0\n")

    def test_yes_updates_with_the_progress_bar(self):
        code, out = self.run_update("release", "y")
        self.assertEqual(code, 0, out)
        self.assertIn("[3/7] 下载更新包", out)
        self.assertIn("######################## 100%", out)
        self.assertIn("[7/7] 验证新版本，保持服务停止状态", out)
        self.assertIn("更新完成: 4.1.0 -> 4.2.1", out)
        self.assertEqual(self.version(), "version=4.2.1\n")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
