#!/usr/bin/env python3
"""The launcher and the administrators' guide as released: the publisher puts both into every
package built from a release tree (a tree's own copy wins), and the launcher is a batch file cmd
reads the same under every code page.

usage: release_files_check.py"""
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PUBLISH = os.path.join(SOURCE, "tools", "korvo-publish.py")
DIST = os.path.join(SOURCE, "dist")
KEY = os.path.join(SOURCE, "tests", "fixtures", "update-keys", "test-private.pem")
LAUNCHER = "Korvo 管理器.bat"
GUIDE = "使用说明.md"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ReleaseFiles(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="korvo 发布 ")
        self.addCleanup(self.work.cleanup)
        self.tree = os.path.join(self.work.name, "tree")
        os.makedirs(os.path.join(self.tree, "korvo"))
        os.makedirs(os.path.join(self.tree, "static"))
        with open(os.path.join(self.tree, "korvo", "korvo-pro.exe"), "wb") as f:
            f.write(b"MZ stand-in")

    def publish(self, *extra):
        out = os.path.join(self.work.name, "out")
        done = subprocess.run([sys.executable, PUBLISH, "--version", "4.3.0", "--key", KEY, "--base-url",
                               "https://updates.example.com/KORVO-PRO/", "--out", out, "--release-tree", self.tree,
                               *extra], capture_output=True, text=True)
        return done, os.path.join(out, "korvo-pro-4.3.0-windows_amd64.zip")

    def test_package_carries_launcher_and_guide(self):
        done, package = self.publish()
        self.assertEqual(done.returncode, 0, done.stderr)
        with zipfile.ZipFile(package) as z:
            self.assertEqual(z.read("korvo-pro-4.3.0/" + LAUNCHER), read(os.path.join(DIST, LAUNCHER)))
            self.assertEqual(z.read("korvo-pro-4.3.0/" + GUIDE), read(os.path.join(DIST, GUIDE)))

    def test_tree_copy_wins_and_a_missing_source_is_refused(self):
        with open(os.path.join(self.tree, GUIDE), "w", encoding="utf-8") as f:
            f.write("本版本的说明\n")
        done, package = self.publish()
        self.assertEqual(done.returncode, 0, done.stderr)
        with zipfile.ZipFile(package) as z:
            self.assertEqual(z.read("korvo-pro-4.3.0/" + GUIDE).decode("utf-8"), "本版本的说明\n")
            self.assertEqual(z.read("korvo-pro-4.3.0/" + LAUNCHER), read(os.path.join(DIST, LAUNCHER)))

        empty = os.path.join(self.work.name, "empty")
        os.makedirs(empty)
        done, _ = self.publish("--release-files", empty)
        self.assertEqual(done.returncode, 1)
        self.assertIn("the release tree has no %s" % LAUNCHER, done.stderr)

    def test_launcher_is_ascii_with_crlf_lines(self):
        # cmd reads a batch file in the console's code page and needs CR LF line ends.
        data = read(os.path.join(DIST, LAUNCHER))
        data.decode("ascii")
        self.assertTrue(data.endswith(b"\r\n"))
        self.assertEqual(data.count(b"\n"), data.count(b"\r\n"))

    def test_launcher_body_is_one_block_ending_in_exit(self):
        # cmd re-reads a running batch file at a byte offset; a block is read whole before it runs,
        # so an update that replaces the launcher under a running menu cannot cut it.
        lines = read(os.path.join(DIST, LAUNCHER)).decode("ascii").split("\r\n")[:-1]
        body = [l.strip() for l in lines if l.strip() and not l.lower().startswith(("rem ", "@echo off"))]
        self.assertEqual(body[0], "(")
        self.assertEqual(body[-1], ")")
        self.assertTrue(body[-2].lower().startswith("exit /b"), body[-2])
        self.assertNotIn(")", body[1:-1])
        self.assertFalse(any(l.startswith(":") or l.lower().startswith(("goto", "call :")) for l in body),
                         "a label or jump would have cmd search the file again")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
