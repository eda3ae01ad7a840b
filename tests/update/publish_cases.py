#!/usr/bin/env python3
"""Publishes the update tests' releases with tools/korvo-publish.py onto the local HTTPS server.

  publish_cases.py publish STATE_DIR PLATFORM STAND_IN MANAGER   (after https_server.py start STATE_DIR)
  publish_cases.py clean STATE_DIR

Each case is a directory below STATE_DIR/www, served as https://localhost:PORT/pub/CASE/. Honest
cases come straight from the tool; hostile ones are an honest publication altered afterwards, or
a ZIP made here and described and signed by the tool as it is. STATE_DIR/small-volume is a
16 MiB tmpfs where the machine allows mounting one (for the disk-space test).
"""
import os
import shutil
import stat
import struct
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PUBLISH = os.path.join(SOURCE, "tools", "korvo-publish.py")
KEYS = os.path.join(SOURCE, "tests", "fixtures", "update-keys")
TEST_KEY = os.path.join(KEYS, "test-private.pem")
OTHER_KEY = os.path.join(KEYS, "other-private.pem")
NEXT_KEY = os.path.join(KEYS, "next-private.pem")


def server_port(state):
    with open(os.path.join(state, "server.txt")) as f:
        return int(dict(line.strip().split("=", 1) for line in f if "=" in line)["port"])


class Publisher:
    def __init__(self, state, platform, stand_in, manager):
        self.www = os.path.join(state, "www")
        self.trees = os.path.join(state, "trees")
        self.port = server_port(state)
        self.platform = platform
        self.stand_in = stand_in
        self.manager = manager
        self.suffix = ".exe" if platform.startswith("windows") else ""

    def base(self, case):
        return "https://localhost:%d/pub/%s/" % (self.port, case)

    def tree(self, name, version, sidecar="", manager=False):
        """A release tree whose stand-in main program reports `version`."""
        root = os.path.join(self.trees, name)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "korvo"))
        os.makedirs(os.path.join(root, "static", "css"))
        program = os.path.join(root, "korvo", "korvo-pro" + self.suffix)
        shutil.copyfile(self.stand_in, program)
        os.chmod(program, 0o755)
        with open(os.path.join(root, "korvo", "korvo-pro.fixture.properties"), "w") as f:
            f.write("version=%s\n%s" % (version, sidecar))
        with open(os.path.join(root, "static", "index.html"), "w") as f:
            f.write("<h1>Korvo %s</h1>\n" % version)
        with open(os.path.join(root, "static", "css", "site.css"), "w") as f:
            f.write("body { color: #333 }\n")
        with open(os.path.join(root, "使用说明.md"), "w") as f:
            f.write("Korvo %s\n" % version)
        with open(os.path.join(root, "Korvo 管理器.bat"), "wb") as f:
            f.write(b"@echo off\r\n\"%~dp0bin\\korvo-manager.exe\" %*\r\n")
        if manager:
            os.makedirs(os.path.join(root, "bin"))
            target = os.path.join(root, "bin", "korvo-manager" + self.suffix)
            shutil.copyfile(self.manager, target)
            os.chmod(target, 0o755)
        return root

    def publish(self, case, version, source, key=TEST_KEY, channel="stable", subdir="", base=None, extra=()):
        out = os.path.join(self.www, case, subdir)
        base = base or self.base(case) + (subdir + "/" if subdir else "")
        option = "--package" if source.endswith(".zip") else "--release-tree"
        subprocess.run([sys.executable, PUBLISH, "--version", version, "--key", key, "--base-url", base,
                        "--out", out, option, source, "--channel", channel, "--platform", self.platform, *extra],
                       check=True, stdout=subprocess.DEVNULL)
        return out

    def package(self, case, version):
        return os.path.join(self.www, case, "korvo-pro-%s-%s.zip" % (version, self.platform))

    def crafted(self, name, entries):
        """A ZIP of (name, bytes or None for a directory) pairs, in this order."""
        path = os.path.join(self.trees, name + ".zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for entry, data in entries:
                info = zipfile.ZipInfo(entry, (2026, 8, 22, 20, 48, 24))
                info.create_system = 3
                if data is None:
                    info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
                    z.writestr(info, b"")
                else:
                    info.external_attr = (stat.S_IFREG | 0o755) << 16
                    z.writestr(info, data, zipfile.ZIP_DEFLATED)
        return path

    def program_bytes(self):
        with open(self.stand_in, "rb") as f:
            return f.read()


def shrink_declared_size(path, entry, declared):
    """Rewrites the unpacked size that both headers of `entry` declare; the data stays as it was."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    name = entry.encode()
    local = 0
    while True:
        local = data.find(b"PK\x03\x04", local)
        if data[local + 30:local + 30 + struct.unpack_from("<H", data, local + 26)[0]] == name:
            break
        local += 4
    struct.pack_into("<I", data, local + 22, declared)
    central = data.find(b"PK\x01\x02")
    while True:
        length = struct.unpack_from("<H", data, central + 28)[0]
        if data[central + 46:central + 46 + length] == name:
            break
        central = data.find(b"PK\x01\x02", central + 4)
    struct.pack_into("<I", data, central + 24, declared)
    with open(path, "wb") as f:
        f.write(data)


def append_and_resign(manifest, line, key=TEST_KEY):
    """The manifest with one more line, signed again: what the tool cannot write (a past expiry)."""
    with open(manifest, "ab") as f:
        f.write(line.encode() + b"\n")
    with open(manifest, "rb") as f:
        data = f.read()
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=data, capture_output=True,
                               check=True).stdout
    with open(manifest + ".sig", "wb") as f:
        f.write(signature)


def make_code_signing(state):
    """A test CA and two code-signing certificates below it, in STATE_DIR/authenticode."""
    folder = os.path.join(state, "authenticode")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    path = lambda name: os.path.join(folder, name)
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
                    path("ca.pem"), "-days", "3", "-subj", "/CN=Korvo Test Code Signing Root",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
    with open(path("leaf.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    for name, subject in (("a", "/CN=Korvo 发布者 A/O=Korvo"), ("b", "/CN=Korvo 发布者 B/O=Korvo")):
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"), "-out",
                        path(name + ".csr"), "-subj", subject, "-utf8"], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
                        path("ca.key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2",
                        "-extfile", path("leaf.ext")], **quiet)
    return folder


def sign_exe(folder, signer, source, target):
    """osslsigncode writes only new files: the signed copy goes beside the target, then over it."""
    subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-certs", os.path.join(folder, signer + ".pem"), "-key",
                    os.path.join(folder, signer + ".key"), "-in", source, "-out", target + ".signing"],
                   check=True, stdout=subprocess.DEVNULL)
    os.replace(target + ".signing", target)


def publish_signed(p, state):
    """Releases and single programs with Authenticode signatures (Windows programs only)."""
    folder = make_code_signing(state)
    # Single files for the signature reader: unsigned, signed by A (twice), by B, and altered after signing.
    shutil.copyfile(p.stand_in, os.path.join(folder, "unsigned.exe"))
    for name, signer in (("a.exe", "a"), ("a-again.exe", "a"), ("b.exe", "b")):
        sign_exe(folder, signer, p.stand_in, os.path.join(folder, name))
    with open(os.path.join(folder, "a.exe"), "rb") as f:
        altered = bytearray(f.read())
    altered[len(altered) // 3] ^= 0xFF
    with open(os.path.join(folder, "altered.exe"), "wb") as f:
        f.write(altered)

    def signing(signer):
        return ["--authenticode-cert", os.path.join(folder, signer + ".pem"),
                "--authenticode-key", os.path.join(folder, signer + ".key")]
    # Every .exe of the release signed by the tool: by A, the installation's signer, and by B.
    p.publish("signed-a", "4.2.1", p.tree("4.2.1-signed", "4.2.1", manager=True), extra=signing("a"))
    p.publish("signed-b", "4.2.1", p.tree("4.2.1-signed", "4.2.1", manager=True), extra=signing("b"))
    # The main program signed by A, the manager beside it not signed at all.
    mixed = p.tree("4.2.1-mixed", "4.2.1", manager=True)
    program = os.path.join(mixed, "korvo", "korvo-pro.exe")
    sign_exe(folder, "a", p.stand_in, program)
    p.publish("manager-unsigned", "4.2.1", mixed)


def publish_all(p):
    shutil.rmtree(p.www, ignore_errors=True)
    # Where tests put files of their own for the server, whichever user runs them.
    os.makedirs(os.path.join(p.www, "scratch"))
    os.chmod(os.path.join(p.www, "scratch"), 0o777)
    release = p.tree("4.2.1", "4.2.1", manager=True)
    plain = p.tree("4.2.1-plain", "4.2.1")
    program = "korvo/korvo-pro" + p.suffix

    # The release the full update installs; its bin carries the manager.
    p.publish("release", "4.2.1", release)
    # The same release seen by --check only: its request log must show no package download.
    p.publish("check", "4.2.1", plain)
    # Versions that are not newer than the installed 4.1.0.
    p.publish("current", "4.1.0", p.tree("4.1.0", "4.1.0"))
    p.publish("older", "4.0.9", p.tree("4.0.9", "4.0.9"))
    # Two channels side by side, below a base location ending in KORVO-PRO/.
    p.publish("channels", "4.1.0", p.tree("4.1.0", "4.1.0"), channel="stable", subdir="KORVO-PRO")
    p.publish("channels", "4.2.1", plain, channel="prerelease", subdir="KORVO-PRO")
    # The default location of the in-process tests ends in KORVO-PRO/, like the built-in one.
    p.publish("default", "4.1.0", p.tree("4.1.0", "4.1.0"), subdir="KORVO-PRO")
    # The manifest says v4.2.1, the new main program prints 4.2.1.
    p.publish("v-prefix", "v4.2.1", plain)
    # The new main program exits at once in server mode.
    p.publish("no-start", "4.2.1", p.tree("4.2.1-no-start", "4.2.1", "serverExit=3\n"))
    # The new main program listens but its health path answers 500 throughout.
    p.publish("unhealthy", "4.2.1", p.tree("4.2.1-unhealthy", "4.2.1", "healthFailures=1000000\n"))

    # The package's bytes altered after publishing: same size, other digest.
    p.publish("bad-digest", "4.2.1", plain)
    package = p.package("bad-digest", "4.2.1")
    with open(package, "r+b") as f:
        f.seek(os.path.getsize(package) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))

    # An entry that climbs out of the package, after the main program was written.
    traversal = p.crafted("traversal", [("korvo-pro-4.2.1/", None), ("korvo-pro-4.2.1/korvo/", None),
                                        ("korvo-pro-4.2.1/" + program, p.program_bytes()),
                                        ("korvo-pro-4.2.1/../../korvo-escape.bat", b"@echo escaped\r\n")])
    p.publish("traversal", "4.2.1", traversal)

    # An entry whose headers declare fewer bytes than its data holds.
    lie = p.crafted("size-lie", [("korvo-pro-4.2.1/", None), ("korvo-pro-4.2.1/korvo/", None),
                                 ("korvo-pro-4.2.1/" + program, p.program_bytes()),
                                 ("korvo-pro-4.2.1/korvo/lib.dat", b"L" * 4000)])
    shrink_declared_size(lie, "korvo-pro-4.2.1/korvo/lib.dat", 1000)
    p.publish("size-lie", "4.2.1", lie)

    # Signed by a key the manager does not trust.
    p.publish("other-key", "4.2.1", plain, key=OTHER_KEY)
    # A good signature, but of another manifest.
    p.publish("other-signature", "4.2.1", plain)
    shutil.copyfile(os.path.join(p.www, "current", "latest-release.properties.sig"),
                    os.path.join(p.www, "other-signature", "latest-release.properties.sig"))

    # Signed by the key the publisher rotates to, which the test manager trusts beside the current one.
    p.publish("next-key", "4.2.1", plain, key=NEXT_KEY)
    # An expiry a year ahead as the tool writes it, and one long past.
    p.publish("fresh", "4.2.1", plain, extra=["--expires-in", "365d"])
    p.publish("expires-soon", "4.2.1", plain, extra=["--expires-in", "72h"])
    p.publish("expired", "4.2.1", plain)
    append_and_resign(os.path.join(p.www, "expired", "latest-release.properties"), "expiresAt=2020-01-01T00:00:00Z")
    # The package behind the server's cutting route (tag "resume", no cuts): its request log shows resumption.
    p.publish("resume", "4.2.1", plain, base="https://localhost:%d/cut/resume/-/resume/" % p.port)
    p.publish("resume-corrupt", "4.2.1", plain, base="https://localhost:%d/cut/resume-corrupt/-/resume-corrupt/" % p.port)


def mount_small_volume(state):
    target = os.path.join(state, "small-volume")
    unmount_small_volume(state)
    os.makedirs(target, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", target],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode == 0:
        with open(os.path.join(target, "mounted"), "w") as f:
            f.write("16m tmpfs\n")


def unmount_small_volume(state):
    target = os.path.join(state, "small-volume")
    if os.path.ismount(target):
        subprocess.run(["umount", target], check=False)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "publish":
        state = os.path.abspath(sys.argv[2])
        publisher = Publisher(state, sys.argv[3], sys.argv[4], sys.argv[5])
        publish_all(publisher)
        if sys.argv[3].startswith("windows"):
            publish_signed(publisher, state)
        mount_small_volume(state)
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "clean":
        unmount_small_volume(os.path.abspath(sys.argv[2]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
