#!/usr/bin/env python3
"""Publishes one release of the Korvo main program for korvo-manager's update command.

From a release tree (the install-root layout: bin/, korvo/, static/, launchers ...) and the
publisher's private key it writes into the output directory:

  korvo-pro-<version>-<platform>.zip   the package, everything below the folder korvo-pro-<version>/
  latest-release.properties            the manifest (latest-prerelease.properties for --channel prerelease)
  latest-release.properties.sig        its raw RSASSA-PKCS1-v1_5 SHA-256 signature

Upload the three files to the update base location, the package first and the signature last.

  korvo-publish.py --version 4.2.1 --key publisher.pem --base-url https://host/KORVO-PRO/ \\
                   --out OUTDIR (--release-tree DIR | --package ZIP)
                   [--channel stable|prerelease] [--platform windows_amd64]
                   [--expect-public-key keys/update-public-key.b64] [--expires-in 30d]
                   [--authenticode-cert CERT.pem --authenticode-key KEY.pem [--authenticode-timestamp URL]]
  korvo-publish.py --resign OUTDIR/latest-release.properties --key publisher.pem [--expires-in 30d]

Every package built from a release tree carries the launcher "Korvo 管理器.bat" and the
administrators' guide 使用说明.md: from the tree when it has them, otherwise from the repository's
dist/ folder (--release-files chooses another folder). --package takes a ZIP made elsewhere as it
is and only describes and signs it. --expect-public-key refuses to sign unless the key is the
private half of the manager's built-in key (during a key rotation: the file of the key being signed
with, current or next).

--expires-in (days "30d" or hours "12h") writes expiresAt, the moment after which managers refuse the
manifest; without it the manifest never expires. --resign signs an existing manifest again, with a new
expiry when --expires-in is given and the key given, without touching the package: publish a fresh
expiry before the old one passes.

--authenticode-cert and --authenticode-key sign every .exe of the release tree with osslsigncode
(SHA-256; a RFC 3161 timestamp from --authenticode-timestamp when given) before it is packed; the
tree itself stays as it is. Managers whose installed korvo-pro.exe is signed refuse a release whose
programs are not signed by the same subject.

Needs Python 3.9 and the openssl command (osslsigncode for Authenticode).
"""
import datetime
import argparse
import base64
import hashlib
import os
import re
import stat
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zipfile

# What the manager accepts (its manifest limits and archive rules).
MAX_SIZE = 2147483648
MAX_UNCOMPRESSED = 8589934592
MAX_FILE_COUNT = 200000
TOP_LEVEL = ("bin", "korvo", "static", "application.properties.example", "使用说明.md")
MANIFEST_NAMES = {"stable": "latest-release.properties", "prerelease": "latest-prerelease.properties"}
WINDOWS_DEVICES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}
# Files every installation gets, whatever the release tree holds.
RELEASE_FILES = ("Korvo 管理器.bat", "使用说明.md")
DEFAULT_RELEASE_FILES_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dist")


class PublishError(Exception):
    pass


def is_top_level(name):
    return name in TOP_LEVEL or name.endswith(".bat")


def check_version(text):
    """The manager's version grammar: optional v/V, dotted decimal fields, optional -pre and +build."""
    core = text
    if core.startswith("v"):
        core = core[1:]
    if core.startswith("V"):
        core = core[1:]
    core = core.split("+", 1)[0]
    numbers, hyphen, pre = core.partition("-")
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)*", numbers) or any(int(n) >= 2**63 for n in numbers.split(".")):
        raise PublishError("version %r is not a version the manager can compare" % text)
    if hyphen and not pre:
        raise PublishError("version %r has an empty pre-release part" % text)
    if text != text.strip() or "\n" in text or "=" in text:
        raise PublishError("version %r cannot stand in a manifest line" % text)


def check_https(url):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme.lower() != "https" or not parts.hostname or "@" in parts.netloc:
        raise PublishError("%s is not an https URL with a host and without user information" % url)


def check_element(element, path):
    if not element or element in (".", "..") or "\\" in element or ":" in element:
        raise PublishError("%s: the name is not safe on Windows" % path)
    stem = element.split(".", 1)[0].rstrip(" ").upper()
    if element.endswith((".", " ")) or stem in WINDOWS_DEVICES or re.fullmatch(r"(COM|LPT)[0-9¹²³]", stem):
        raise PublishError("%s: Windows cannot hold this name" % path)


def main_program(platform):
    return "korvo/korvo-pro.exe" if platform.startswith("windows") else "korvo/korvo-pro"


def walk_tree(tree):
    """(archive name below the root folder, host path, is directory, mode) for every entry, sorted."""
    entries = []
    for top in sorted(os.listdir(tree)):
        if not is_top_level(top):
            raise PublishError("%s: not a name the manager installs (bin, korvo, static, "
                               "application.properties.example, 使用说明.md, *.bat)" % top)
        stack = [(top, os.path.join(tree, top))]
        while stack:
            name, path = stack.pop()
            for element in name.split("/"):
                check_element(element, name)
            info = os.lstat(path)
            if stat.S_ISDIR(info.st_mode):
                entries.append((name + "/", path, True, 0o755))
                stack.extend((name + "/" + child, os.path.join(path, child)) for child in os.listdir(path))
            elif stat.S_ISREG(info.st_mode):
                if info.st_mode & 0o7000:
                    raise PublishError("%s: set-user-ID, set-group-ID or sticky bit" % name)
                entries.append((name, path, False, (info.st_mode & 0o777) or 0o644))
            else:
                raise PublishError("%s: links and special files cannot be packaged" % name)
    return sorted(entries)


def zip_time(path):
    t = time.localtime(max(os.stat(path).st_mtime, 315532800 + 86400))
    return t[:6]


def add_release_files(entries, release_files_dir):
    """The launcher and the guide from `release_files_dir` where the tree has none of its own."""
    names = {name for name, _, _, _ in entries}
    for name in RELEASE_FILES:
        if name in names:
            continue
        path = os.path.join(release_files_dir, name)
        if not os.path.isfile(path) or os.path.islink(path):
            raise PublishError("the release tree has no %s and %s holds none either" % (name, release_files_dir))
        entries.append((name, path, False, 0o644))
    return sorted(entries)


def authenticode_sign(entries, authenticode, scratch):
    """Signed copies, in `scratch`, of the .exe files among `entries`; the others as they were."""
    cert, key, timestamp = authenticode
    signed = []
    for name, path, is_dir, mode in entries:
        if not is_dir and name.lower().endswith(".exe"):
            target = os.path.join(scratch, "%d.exe" % len(signed))
            args = ["osslsigncode", "sign", "-h", "sha256", "-certs", cert, "-key", key, "-in", path, "-out", target]
            if timestamp:
                args[2:2] = ["-ts", timestamp]
            try:
                done = subprocess.run(args, capture_output=True)
            except FileNotFoundError:
                raise PublishError("osslsigncode is not installed (Debian package osslsigncode)")
            if done.returncode != 0:
                raise PublishError("osslsigncode cannot sign %s: %s" % (name, (done.stderr or done.stdout)
                                                                      .decode(errors="replace").strip()))
            path = target
        signed.append((name, path, is_dir, mode))
    return signed


def build_package(tree, version, platform, target, release_files_dir=DEFAULT_RELEASE_FILES_DIR, authenticode=None):
    if not os.path.isdir(tree):
        raise PublishError("release tree %s is not a directory" % tree)
    entries = add_release_files(walk_tree(tree), release_files_dir)
    if authenticode:
        with tempfile.TemporaryDirectory(prefix="korvo-authenticode-") as scratch:
            return pack(authenticode_sign(entries, authenticode, scratch), version, platform, target, tree)
    return pack(entries, version, platform, target, tree)


def pack(entries, version, platform, target, tree):
    program = main_program(platform)
    if not any(name == program and not is_dir for name, _, is_dir, _ in entries):
        raise PublishError("the release tree has no %s" % program)
    root = "korvo-pro-%s/" % version
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=6, allowZip64=True) as z:
        folder = zipfile.ZipInfo(root, zip_time(tree))
        folder.create_system = 3  # Unix: the manager reads the mode bits from the high half
        folder.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
        z.writestr(folder, b"")
        for name, path, is_dir, mode in entries:
            info = zipfile.ZipInfo(root + name, zip_time(path))
            info.create_system = 3
            if is_dir:
                info.external_attr = (stat.S_IFDIR | mode) << 16 | 0x10
                z.writestr(info, b"")
                continue
            info.external_attr = (stat.S_IFREG | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as src, z.open(info, "w", force_zip64=os.path.getsize(path) >= 1 << 31) as dst:
                while True:
                    chunk = src.read(1 << 20)
                    if not chunk:
                        break
                    dst.write(chunk)


def describe_package(path):
    """size, SHA-256, declared unpacked size and entry count, as the manager will check them."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
    try:
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
    except zipfile.BadZipFile as e:
        raise PublishError("%s is not a ZIP archive: %s" % (path, e))
    return size, digest.hexdigest(), sum(i.file_size for i in infos), len(infos)


def openssl(args, data=None):
    done = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if done.returncode != 0:
        raise PublishError("openssl %s: %s" % (args[0], done.stderr.decode(errors="replace").strip()))
    return done.stdout


def public_key_base64(key):
    der = openssl(["pkey", "-in", key, "-pubout", "-outform", "DER"])
    return base64.b64encode(der).decode()


def check_key(key, expected_file):
    text = openssl(["pkey", "-in", key, "-noout", "-text"]).decode(errors="replace")
    if not re.search(r"Private-Key: \(3072 bit", text) or "publicExponent: 65537" not in text:
        raise PublishError("%s is not an RSA key with a 3072-bit modulus and the exponent 65537" % key)
    if expected_file:
        with open(expected_file, encoding="ascii") as f:
            expected = f.read().strip()
        if public_key_base64(key) != expected:
            raise PublishError("%s is not the private half of the key in %s" % (key, expected_file))


def sign(data, key):
    """The raw signature bytes over exactly these manifest bytes."""
    signature = openssl(["dgst", "-sha256", "-sign", key], data)
    if len(signature) != 384:
        raise PublishError("the signature is %d bytes long, not 384" % len(signature))
    return signature


def manifest_text(version, platform, url, size, sha256, uncompressed, count, expires_at=None):
    prefix = "artifact.%s." % platform
    lines = ["schemaVersion=1", "latestVersion=" + version, prefix + "url=" + url, prefix + "sha256=" + sha256,
             prefix + "size=%d" % size, prefix + "uncompressedSize=%d" % uncompressed, prefix + "fileCount=%d" % count]
    if expires_at:
        lines.append("expiresAt=" + expires_at)
    return ("\n".join(lines) + "\n").encode("utf-8")


def expiry(text, now=None):
    """"30d" or "12h" from now, as RFC 3339 UTC with whole seconds."""
    match = re.fullmatch(r"([1-9][0-9]{0,4})([dh])", text or "")
    if not match:
        raise PublishError("--expires-in %r is not a number of days (30d) or hours (12h)" % text)
    amount = int(match.group(1))
    delta = datetime.timedelta(days=amount) if match.group(2) == "d" else datetime.timedelta(hours=amount)
    now = now or datetime.datetime.now(datetime.timezone.utc)
    return (now.replace(microsecond=0) + delta).strftime("%Y-%m-%dT%H:%M:%SZ")


def resign(args):
    """The manifest at args.resign signed again by args.key, its expiry replaced when one is given."""
    check_key(args.key, args.expect_public_key)
    with open(args.resign, "rb") as f:
        manifest = f.read()
    try:
        lines = manifest.decode("utf-8").split("\n")
    except UnicodeDecodeError:
        raise PublishError("%s is not UTF-8 text" % args.resign)
    if "schemaVersion=1" not in (line.strip() for line in lines):
        raise PublishError("%s is not an update manifest (no schemaVersion=1)" % args.resign)
    if args.expires_in:
        kept = [line for line in lines if line.split("=", 1)[0].strip() != "expiresAt"]
        while kept and kept[-1] == "":
            kept.pop()
        manifest = ("\n".join(kept + ["expiresAt=" + expiry(args.expires_in)]) + "\n").encode("utf-8")
        write_file(args.resign, manifest)
    write_file(args.resign + ".sig", sign(manifest, args.key))
    print("manifest  %s" % args.resign)
    print("signature %s.sig" % args.resign)


def write_file(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def publish(args):
    if args.resign:
        if args.release_tree or args.package or args.authenticode_cert or args.authenticode_key:
            raise PublishError("--resign signs an existing manifest: no package options with it")
        return resign(args)
    for option in ("version", "base_url", "out"):
        if not getattr(args, option):
            raise PublishError("--%s is required" % option.replace("_", "-"))
    if not args.release_tree and not args.package:
        raise PublishError("one of --release-tree, --package or --resign is required")
    authenticode = None
    if args.authenticode_cert or args.authenticode_key or args.authenticode_timestamp:
        if not (args.authenticode_cert and args.authenticode_key):
            raise PublishError("Authenticode signing needs both --authenticode-cert and --authenticode-key")
        if not args.release_tree:
            raise PublishError("Authenticode signing needs --release-tree: a finished package is not changed")
        authenticode = (args.authenticode_cert, args.authenticode_key, args.authenticode_timestamp)
    expires_at = expiry(args.expires_in) if args.expires_in else None
    check_version(args.version)
    if not re.fullmatch(r"[a-z0-9]+_[a-z0-9]+", args.platform):
        raise PublishError("platform %r is not a platform key such as windows_amd64" % args.platform)
    if not args.base_url.endswith("/"):
        raise PublishError("the base URL must end in /")
    check_https(args.base_url)
    check_key(args.key, args.expect_public_key)
    os.makedirs(args.out, exist_ok=True)

    package_name = "korvo-pro-%s-%s.zip" % (args.version, args.platform)
    package = os.path.join(args.out, package_name)
    if args.release_tree:
        fd, tmp = tempfile.mkstemp(prefix=".korvo-publish-", dir=args.out)
        os.close(fd)
        try:
            build_package(args.release_tree, args.version, args.platform, tmp, args.release_files, authenticode)
            os.replace(tmp, package)
        finally:
            if os.path.exists(tmp):
                os.remove(tmp)
    else:
        if os.path.abspath(args.package) != os.path.abspath(package):
            with open(args.package, "rb") as src:
                write_file(package, src.read())

    size, sha256, uncompressed, count = describe_package(package)
    if size > MAX_SIZE or uncompressed > MAX_UNCOMPRESSED or count > MAX_FILE_COUNT:
        raise PublishError("the package is above the manager's limits (2 GiB, 8 GiB unpacked, 200000 entries)")
    url = args.base_url + urllib.parse.quote(package_name)
    manifest = manifest_text(args.version, args.platform, url, size, sha256, uncompressed, count, expires_at)
    name = MANIFEST_NAMES[args.channel]
    write_file(os.path.join(args.out, name), manifest)
    write_file(os.path.join(args.out, name + ".sig"), sign(manifest, args.key))
    print("package   %s (%d bytes, %d entries, %d bytes unpacked)" % (package, size, count, uncompressed))
    print("manifest  %s" % os.path.join(args.out, name))
    print("signature %s.sig" % os.path.join(args.out, name))
    print("url       %s" % url)


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--version", help="the version the new main program reports, exactly")
    p.add_argument("--key", required=True, help="the publisher's private key (PEM, RSA 3072)")
    p.add_argument("--base-url", help="where the files will lie, ending in /")
    p.add_argument("--out", help="output directory")
    source = p.add_mutually_exclusive_group()
    source.add_argument("--release-tree", help="the files of the release, laid out like an install root")
    source.add_argument("--package", help="an existing package ZIP to describe and sign as it is")
    source.add_argument("--resign", help="an existing manifest to sign again (with a new expiry)")
    p.add_argument("--expires-in", help="the manifest expires this long from now: 30d or 12h (default: never)")
    p.add_argument("--authenticode-cert", help="code-signing certificate (PEM) for the release's .exe files")
    p.add_argument("--authenticode-key", help="its private key (PEM)")
    p.add_argument("--authenticode-timestamp", help="RFC 3161 timestamp server URL")
    p.add_argument("--channel", choices=sorted(MANIFEST_NAMES), default="stable")
    p.add_argument("--platform", default="windows_amd64")
    p.add_argument("--expect-public-key", help="file with the manager's built-in key (Base64 DER)")
    p.add_argument("--release-files", default=DEFAULT_RELEASE_FILES_DIR,
                   help="folder with the launcher and the guide for trees without their own (default: dist/)")
    return p.parse_args(argv)


def main(argv):
    try:
        publish(parse(argv))
    except (PublishError, OSError) as e:
        sys.stderr.write("korvo-publish: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
