#!/usr/bin/env python3
"""tools/korvo-publish.py on its own: what it refuses to publish, and the shape of what it writes
(the update tests install its packages, so they show that the manager accepts them)."""
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(SOURCE, "tools", "korvo-publish.py")
KEYS = os.path.join(SOURCE, "tests", "fixtures", "update-keys")
KEY = os.path.join(KEYS, "test-private.pem")


class PublishTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvo 发布 ")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.fresh("release")

    def fresh(self, name):
        """A new release tree (and output directory) named `name`."""
        self.tree = os.path.join(self.dir, name)
        self.out = os.path.join(self.dir, name + " out")
        self.write("korvo/korvo-pro.exe", b"MZ program", 0o755)
        self.write("static/css/site.css", b"p {}\n")
        self.write("Korvo 管理器.bat", b"@echo off\r\n")

    def write(self, name, data, mode=0o644):
        path = os.path.join(self.tree, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def publish(self, *extra, version="4.2.1", key=KEY):
        out = self.out
        args = [sys.executable, TOOL, "--version", version, "--key", key, "--base-url",
                "https://updates.example.com/KORVO-PRO/", "--out", out, "--release-tree", self.tree] + list(extra)
        return subprocess.run(args, capture_output=True, text=True), out

    def test_refusals(self):
        built_in = os.path.join(SOURCE, "keys", "update-public-key.b64")
        small = os.path.join(self.dir, "small.pem")
        cases = [  # name, change to the tree, options, message
            ("a name the manager does not install", lambda: self.write("README.txt", b"x"), {}, "README.txt"),
            ("a link", lambda: os.symlink("site.css", os.path.join(self.tree, "static", "css", "link.css")), {},
             "links and special files"),
            ("a set-user-ID program", lambda: self.write("bin/tool", b"x", 0o4755), {}, "set-user-ID"),
            ("a name Windows cannot hold", lambda: self.write("static/aux.js", b"x"), {}, "Windows"),
            ("no main program", lambda: os.remove(os.path.join(self.tree, "korvo", "korvo-pro.exe")), {},
             "korvo/korvo-pro.exe"),
            ("a version the manager cannot compare", None, {"version": "4.x"}, "4.x"),
            ("plain HTTP", None, {"extra": ["--base-url", "http://updates.example.com/KORVO-PRO/"]}, "https"),
            ("a key of another size", self.small_key, {"key": small}, "3072-bit"),
            ("not the pair of the expected key", None, {"extra": ["--expect-public-key", built_in]}, "private half"),
        ]
        for name, change, options, message in cases:
            with self.subTest(name):
                self.fresh(name)
                if change:
                    change()
                done, out = self.publish(*options.get("extra", []), version=options.get("version", "4.2.1"),
                                         key=options.get("key", KEY))
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "latest-release.properties")))

    def small_key(self):
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", os.path.join(self.dir, "small.pem")], check=True, capture_output=True)

    def test_package_manifest_and_signature(self):
        done, out = self.publish("--channel", "prerelease")
        self.assertEqual(done.returncode, 0, done.stderr)
        package = os.path.join(out, "korvo-pro-4.2.1-windows_amd64.zip")
        guide = os.path.join(SOURCE, "dist", "使用说明.md")
        with open(guide, "rb") as f:
            guide_bytes = f.read()
        with zipfile.ZipFile(package) as z:
            infos = {i.filename: i for i in z.infolist()}
            # The tree's own launcher stays; the guide it lacks comes from dist/.
            self.assertEqual(z.read("korvo-pro-4.2.1/Korvo 管理器.bat"), b"@echo off\r\n")
            self.assertEqual(z.read("korvo-pro-4.2.1/使用说明.md"), guide_bytes)
        # Everything below the version-named folder, directories listed as entries of their own.
        self.assertEqual(sorted(infos), ["korvo-pro-4.2.1/", "korvo-pro-4.2.1/Korvo 管理器.bat", "korvo-pro-4.2.1/korvo/",
                                         "korvo-pro-4.2.1/korvo/korvo-pro.exe", "korvo-pro-4.2.1/static/",
                                         "korvo-pro-4.2.1/static/css/", "korvo-pro-4.2.1/static/css/site.css",
                                         "korvo-pro-4.2.1/使用说明.md"])
        self.assertEqual(stat.S_IMODE(infos["korvo-pro-4.2.1/korvo/korvo-pro.exe"].external_attr >> 16), 0o755)
        self.assertTrue(stat.S_ISDIR(infos["korvo-pro-4.2.1/static/"].external_attr >> 16))

        manifest_path = os.path.join(out, "latest-prerelease.properties")
        with open(manifest_path, "rb") as f:
            manifest = f.read()
        with open(package, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(manifest.decode(), "\n".join([
            "schemaVersion=1", "latestVersion=4.2.1",
            "artifact.windows_amd64.url=https://updates.example.com/KORVO-PRO/korvo-pro-4.2.1-windows_amd64.zip",
            "artifact.windows_amd64.sha256=" + digest,
            "artifact.windows_amd64.size=%d" % os.path.getsize(package),
            "artifact.windows_amd64.uncompressedSize=%d" % (len(b"MZ program") + len(b"p {}\n") + len(b"@echo off\r\n") +
                                                            len(guide_bytes)),
            "artifact.windows_amd64.fileCount=8"]) + "\n")
        # The raw signature verifies against the public half, over the manifest's bytes as written.
        public = os.path.join(self.dir, "public.pem")
        subprocess.run(["openssl", "pkey", "-in", KEY, "-pubout", "-out", public], check=True)
        signature = manifest_path + ".sig"
        self.assertEqual(os.path.getsize(signature), 384)
        check = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public, "-signature", signature, manifest_path],
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
