#!/usr/bin/env python3
"""tools/korvo-publish.py on its own: what it refuses to publish, and the shape of what it writes
(the update tests install its packages, so they show that the manager accepts them)."""
import datetime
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
NEXT_KEY = os.path.join(KEYS, "next-private.pem")
# A Windows program to sign (the Windows build's stand-in main program); natively there is none.
PE_PROGRAM = os.environ.get("KORVO_TEST_PE_PROGRAM", "")


def verifies(manifest, key):
    """Whether manifest.sig is the signature of the manifest's bytes by `key`."""
    public = manifest + ".pub.pem"
    subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", public], check=True)
    done = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public, "-signature", manifest + ".sig", manifest],
                          capture_output=True)
    os.remove(public)
    return done.returncode == 0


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

    def test_expiry_and_resign(self):
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        done, out = self.publish("--expires-in", "30d")
        self.assertEqual(done.returncode, 0, done.stderr)
        manifest = os.path.join(out, "latest-release.properties")
        with open(manifest) as f:
            lines = f.read().splitlines()
        self.assertTrue(lines[-1].startswith("expiresAt="), lines)
        expires = datetime.datetime.strptime(lines[-1][10:], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
        self.assertLessEqual(before + datetime.timedelta(days=30), expires)
        self.assertLessEqual(expires, before + datetime.timedelta(days=30, seconds=60))
        self.assertTrue(verifies(manifest, KEY))

        package = os.path.join(out, "korvo-pro-4.2.1-windows_amd64.zip")
        with open(package, "rb") as f:
            package_bytes = f.read()
        # Signed again by the next key with a new expiry: only that line changes, the package not at all.
        done = subprocess.run([sys.executable, TOOL, "--resign", manifest, "--key", NEXT_KEY, "--expires-in", "12h"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(manifest) as f:
            again = f.read().splitlines()
        self.assertEqual(again[:-1], lines[:-1])
        self.assertTrue(again[-1].startswith("expiresAt=") and again[-1] != lines[-1], again[-1])
        self.assertEqual(sum(line.startswith("expiresAt=") for line in again), 1)
        self.assertTrue(verifies(manifest, NEXT_KEY))
        self.assertFalse(verifies(manifest, KEY))
        with open(package, "rb") as f:
            self.assertEqual(f.read(), package_bytes)
        # Without --expires-in the manifest's bytes stay as they are; only the signature is new.
        done = subprocess.run([sys.executable, TOOL, "--resign", manifest, "--key", KEY], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(manifest) as f:
            self.assertEqual(f.read().splitlines(), again)
        self.assertTrue(verifies(manifest, KEY))

        # Without the option, no expiry: what existing servers publish stays as it was.
        self.fresh("no expiry")
        done, out = self.publish()
        with open(os.path.join(out, "latest-release.properties")) as f:
            self.assertNotIn("expiresAt", f.read())

        refusals = [
            (["--expires-in", "0d"], "--expires-in"),
            (["--expires-in", "30"], "--expires-in"),
            (["--expires-in", "2w"], "--expires-in"),
            (["--resign", manifest], "--resign"),
            (["--authenticode-cert", "c.pem"], "--authenticode-key"),
        ]
        for extra, message in refusals:
            with self.subTest(extra=extra):
                self.fresh("refused")
                done, out = self.publish(*extra)
                self.assertIn(done.returncode, (1, 2))  # 2: the option parser's own refusal
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "latest-release.properties")))

    @unittest.skipUnless(PE_PROGRAM, "needs a Windows program to sign (KORVO_TEST_PE_PROGRAM: the Windows build sets it)")
    def test_authenticode(self):
        ca, cert, key = self.code_signing()
        with open(PE_PROGRAM, "rb") as f:
            program = f.read()
        self.write("korvo/korvo-pro.exe", program, 0o755)
        self.write("bin/korvo-manager.exe", program, 0o755)
        done, out = self.publish("--authenticode-cert", cert, "--authenticode-key", key)
        self.assertEqual(done.returncode, 0, done.stderr)
        with zipfile.ZipFile(os.path.join(out, "korvo-pro-4.2.1-windows_amd64.zip")) as z:
            for name in ("korvo/korvo-pro.exe", "bin/korvo-manager.exe"):
                with self.subTest(name=name):
                    signed = os.path.join(self.dir, os.path.basename(name))
                    with open(signed, "wb") as f:
                        f.write(z.read("korvo-pro-4.2.1/" + name))
                    check = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", signed],
                                           capture_output=True, text=True)
                    self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                    self.assertIn("Signature verification: ok", check.stdout)
                    self.assertIn("Korvo Publisher", check.stdout)
        # The release tree itself is not changed.
        with open(os.path.join(self.tree, "korvo", "korvo-pro.exe"), "rb") as f:
            self.assertEqual(f.read(), program)
        unsigned = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", os.path.join(self.tree, "korvo",
                                                                                              "korvo-pro.exe")],
                                  capture_output=True, text=True)
        self.assertNotEqual(unsigned.returncode, 0)
        # Signing needs the tree: a finished package is not changed.
        done = subprocess.run([sys.executable, TOOL, "--version", "4.2.1", "--key", KEY, "--base-url",
                               "https://updates.example.com/KORVO-PRO/", "--out", os.path.join(self.dir, "p"),
                               "--package", os.path.join(out, "korvo-pro-4.2.1-windows_amd64.zip"),
                               "--authenticode-cert", cert, "--authenticode-key", key], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("--release-tree", done.stderr)

    def code_signing(self):
        """A test CA and a code-signing certificate below it."""
        path = lambda name: os.path.join(self.dir, name)
        quiet = dict(check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"),
                        "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Korvo Test Root",
                        "-addext", "basicConstraints=critical,CA:TRUE"], **quiet)
        with open(path("leaf.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf.key"), "-out",
                        path("leaf.csr"), "-subj", "/CN=Korvo Publisher"], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey",
                        path("ca.key"), "-CAcreateserial", "-out", path("leaf.pem"), "-days", "1",
                        "-extfile", path("leaf.ext")], **quiet)
        return path("ca.pem"), path("leaf.pem"), path("leaf.key")


if __name__ == "__main__":
    unittest.main(verbosity=2)
