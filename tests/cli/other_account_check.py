#!/usr/bin/env python3
"""The last update as another account sees it: an install root whose record says when the last
update ended and how, and the built manager run by another account (natively the user nobody with
a home of its own, under Wine a Wine prefix of its own) writing the metrics file. The other account
reads the record and writes no operation-log lines for a metrics run.

usage: other_account_check.py MANAGER PROGRAM [EMULATOR]"""
import os
import shutil
import subprocess
import sys
import tempfile

manager, program = sys.argv[1], sys.argv[2]
emulator = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
windows = manager.endswith(".exe")
RECORD = "finishedAt=2026-01-01T08:00:05+08:00\nsuccess=false\nversion=4.2.1\n"


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


with tempfile.TemporaryDirectory(prefix="另一个 账户 ") as tmp:
    os.chmod(tmp, 0o755)
    root = os.path.join(tmp, "安装 目录")
    for sub in ("bin", "korvo", "static"):
        os.makedirs(os.path.join(root, sub))
    shutil.copy(manager, os.path.join(root, "bin", os.path.basename(manager)))
    shutil.copy(program, os.path.join(root, "korvo", os.path.basename(program)))
    with open(os.path.join(root, "application.properties"), "w", encoding="utf-8") as f:
        f.write("server.port=1\nkorvo.log.path=${user.home}/运行 日志\n")
    record = os.path.join(root, ".korvo-last-update.properties")
    with open(record, "w", encoding="utf-8") as f:
        f.write(RECORD)
    os.chmod(record, 0o644)
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    out_dir = os.path.join(tmp, "textfile")
    os.makedirs(out_dir)
    prom = os.path.join(out_dir, "korvo.prom")
    exe = os.path.join(root, "bin", os.path.basename(manager))

    env = dict(os.environ, LANG="C.UTF-8")
    if windows:
        prefix = os.path.join(tmp, "wineprefix")
        env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        # Wine's background processes must not inherit our pipes: the prefix is made and its server
        # started with every stream on the null device first.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([emulator, "cmd", "/c", "exit"], env=env, timeout=300, **quiet)
        subprocess.run(["wineserver", "-p"], env=env, timeout=60, **quiet)
        command = [emulator, exe, "status", "--prometheus", wine_path(prom)]
        user_logs = None  # Wine sets USERPROFILE inside the prefix itself
    else:
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            print("SKIP: another account needs root and setpriv", file=sys.stderr)
            sys.exit(0)
        for path in (home, out_dir):
            os.chown(path, 65534, 65534)
        env["HOME"] = home
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe, "status", "--prometheus", prom]
        user_logs = os.path.join(home, "运行 日志")
    try:
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    finally:
        if windows:
            subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
    if result.returncode != 0:
        fail(f"status --prometheus as another account: exit {result.returncode}\n"
             f"{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}")
    with open(prom, encoding="utf-8") as f:
        samples = dict(line.rsplit(" ", 1) for line in f.read().splitlines() if not line.startswith("#"))
    want = {"korvo_last_update_timestamp_seconds": "1767225605", "korvo_last_update_success": "0"}
    for name, value in want.items():
        if samples.get(name) != value:
            fail(f"{name}: {samples.get(name)!r}, want {value!r}\n{samples}")
    if user_logs is not None:
        if not os.path.isdir(user_logs):
            fail(f"the other account's runtime directory {user_logs} was not made")
        if os.path.exists(os.path.join(user_logs, "manager.log")):
            fail("a metrics run wrote operation-log lines")
print("ok")
