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

    def publish(self, case, version, source, key=TEST_KEY, channel="stable", subdir=""):
        out = os.path.join(self.www, case, subdir)
        base = self.base(case) + (subdir + "/" if subdir else "")
        option = "--package" if source.endswith(".zip") else "--release-tree"
        subprocess.run([sys.executable, PUBLISH, "--version", version, "--key", key, "--base-url", base,
                        "--out", out, option, source, "--channel", channel, "--platform", self.platform],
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


def publish_all(p):
    shutil.rmtree(p.www, ignore_errors=True)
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
        publish_all(Publisher(state, sys.argv[3], sys.argv[4], sys.argv[5]))
        mount_small_volume(state)
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "clean":
        unmount_small_volume(os.path.abspath(sys.argv[2]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
