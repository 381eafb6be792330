#!/usr/bin/env python3
"""Runs Clang's thread-safety analysis over the files that take locks.

GCC ignores the annotations of util/thread_annotations.h; for a build made
with it (the release preset, or a test build configured with GCC) this check
compiles (syntax only) every
translation unit under the checked areas that takes a lock or includes a
header that declares one, with Clang and -Wthread-safety as an error, using
the include paths and definitions of the build's compile_commands.json.
Members under a lock are private, so only the files that lock or that include
their class's header can touch them; the others have nothing for the
analysis to check and are passed over, which keeps the check short.

Most of a file's time goes into parsing the headers it shares with its
neighbours (the protocol core's header alone pulls in most of the library),
so the files of one target are checked against one precompiled header of
the headers at least two of them include; the header's own inline functions
are analysed once, when it is built.

A build made with Clang runs the analysis itself (the targets of
brenvik_check_thread_safety in CMakeLists.txt compile with -Wthread-safety
-Werror=thread-safety): a translation unit whose compile command carries
both, under Clang, has been checked by the build and is only counted here,
so that a target dropped from that list, or a new area named here and not
there, is still checked.

Usage: check_thread_safety.py BUILD_DIR [--jobs N] [--clang PATH]
Exits 0 when clean, 1 with Clang's diagnostics otherwise, 2 when it cannot run.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from collections import Counter, defaultdict

AREAS = ("src/util/", "src/transport/", "src/rfc9420/", "src/mls/", "src/protocol/",
         "src/bindings/", "src/kesu/")
# Anything that takes, holds or declares a lock of util/sync.h or
# util/thread_annotations.h.
LOCKING = re.compile(
    r"\b(Mutex|RwLock|InnerLock|AnnotatedMutex|AnnotatedSharedMutex|MutexLock|WriterLock|"
    r"ReaderLock|lock_or_recover|read_or_recover|write_or_recover|GUARDED_BY|REQUIRES)\b")
CLANGS = ("clang++-16", "clang++-17", "clang++-18", "clang++")
KEEP_FLAG = re.compile(r"^-(I|D|std=|isystem)")


def find_clang(explicit):
    for name in ([explicit] if explicit else CLANGS):
        path = shutil.which(name)
        if not path:
            continue
        out = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
        m = re.search(r"clang version (\d+)", out)
        # Clang 14 cannot parse libstdc++ 12's <source_location>.
        if m and int(m.group(1)) >= 16:
            return path
    return None


def flags_of(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    keep = []
    i = 1
    while i < len(args):
        a = args[i]
        if a in ("-I", "-D", "-isystem") and i + 1 < len(args):
            keep += [a, args[i + 1]]
            i += 2
            continue
        if KEEP_FLAG.match(a):
            keep.append(a)
        i += 1
    return keep


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--clang")
    opts = ap.parse_args()

    db_path = os.path.join(opts.build_dir, "compile_commands.json")
    try:
        with open(db_path) as f:
            db = json.load(f)
    except OSError as e:
        print(f"check_thread_safety: cannot read {db_path}: {e}")
        return 2

    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    locking_headers = set()
    for dirpath, _, names in os.walk(src):
        for name in names:
            if name.endswith(".h") and name != "thread_annotations.h":
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    if LOCKING.search(f.read()):
                        locking_headers.add(os.path.relpath(path, src))
    jobs = {}
    members = {}
    by_build = {}
    for entry in db:
        path = os.path.abspath(os.path.join(entry.get("directory", ""), entry["file"]))
        if path in jobs:
            continue
        # A unity batch is checked as the one translation unit the build
        # compiles; it counts when one of its sources would.
        sources = unity_members(path) or [path]
        checked = [p for p in sources if os.path.relpath(p, root).startswith(AREAS)]
        if not any(takes_locks(p, locking_headers) for p in checked):
            continue
        if checked_by_build(entry):
            by_build[path] = checked
            continue
        members[path] = checked
        jobs[path] = [None, "-fsyntax-only", "-Wno-everything", "-Wthread-safety",
                      "-Werror=thread-safety", *flags_of(entry), path]

    built = sum(len(m) for m in by_build.values())
    if by_build:
        print(f"check_thread_safety: {built} files in {len(by_build)} translation units were "
              "analysed by the build (Clang, -Werror=thread-safety)")
    if not jobs:
        if not by_build:
            print("check_thread_safety: no translation unit takes a lock")
        return 0
    clang = find_clang(opts.clang)
    if clang is None:
        print("check_thread_safety: no clang++ 16 or later (scripts/install-deps.sh installs clang-16)")
        return 2
    for cmd in jobs.values():
        cmd[0] = clang

    pch_dir = tempfile.mkdtemp(prefix="thread_safety_", dir=opts.build_dir)
    try:
        return check(jobs, members, root, pch_dir, opts.jobs)
    finally:
        shutil.rmtree(pch_dir, ignore_errors=True)


def checked_by_build(entry):
    """Whether the build compiled this unit with Clang's analysis as an error."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    compilers = [a for a in args[:2] if not os.path.basename(a).startswith("ccache")]
    return (bool(compilers) and "clang" in os.path.basename(compilers[0])
            and "-Wthread-safety" in args and "-Werror=thread-safety" in args)


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"][^>"]+[>"])', re.M)
UNITY_MEMBER = re.compile(r'^\s*#\s*include\s*"(/[^"]+)"', re.M)


def unity_members(path):
    """The sources a CMake unity file includes, or [] for an ordinary source."""
    if os.sep + "Unity" + os.sep not in path:
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return UNITY_MEMBER.findall(f.read())


def takes_locks(path, locking_headers):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    includes = set(re.findall(r'#\s*include\s*"([^"]+)"', text))
    return bool(LOCKING.search(text) or includes & locking_headers)


def shared_headers(paths):
    """The includes (as written) that at least two of the files share."""
    seen = Counter()
    for path in paths:
        for source in unity_members(path) or [path]:
            with open(source, encoding="utf-8", errors="replace") as f:
                seen.update(set(INCLUDE.findall(f.read())))
    return sorted(h for h, n in seen.items() if n >= 2)


def with_pch(jobs, pch_dir, workers):
    """Groups the files by their flags and gives each group of several files a
    precompiled header; a group whose header does not build is checked as is
    (and its diagnostics then come from the files themselves), and so is a
    file that fails with the header."""
    groups = defaultdict(list)
    for path, cmd in jobs.items():
        groups[tuple(cmd[5:-1])].append(path)
    pchs = {}

    def build(item):
        index, (flags, paths) = item
        headers = shared_headers(paths)
        if len(paths) < 2 or not headers:
            return flags, None
        header = os.path.join(pch_dir, f"group{index}.h")
        with open(header, "w") as f:
            f.write("".join(f"#include {h}\n" for h in headers))
        pch = header + ".pch"
        cmd = [jobs[paths[0]][0], "-x", "c++-header", *jobs[paths[0]][2:5], *flags, header, "-o", pch]
        r = subprocess.run(cmd, capture_output=True, text=True)
        return flags, (pch if r.returncode == 0 else None)

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, workers)) as pool:
        for flags, pch in pool.map(build, enumerate(groups.items())):
            pchs[flags] = pch
    out = {}
    for path, cmd in jobs.items():
        pch = pchs.get(tuple(cmd[5:-1]))
        out[path] = cmd[:-1] + (["-include-pch", pch] if pch else []) + cmd[-1:]
    return out


def check(jobs, members, root, pch_dir, workers):
    jobs = with_pch(jobs, pch_dir, workers)

    def run(item):
        path, cmd = item
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0 and "-include-pch" in cmd:
            # The shared header can make a file's own helper ambiguous with a
            # header it does not include; only the file as written counts.
            i = cmd.index("-include-pch")
            r = subprocess.run(cmd[:i] + cmd[i + 2:], capture_output=True, text=True)
        return path, r.returncode, r.stderr

    failed = 0
    files = sum(len(m) for m in members.values())
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, workers)) as pool:
        for path, code, err in pool.map(run, sorted(jobs.items())):
            if code != 0:
                failed += 1
                names = ", ".join(os.path.relpath(p, root) for p in members[path])
                print(f"== {os.path.relpath(path, root)} ({names})\n{err}")
    if failed:
        print(f"check_thread_safety: {failed} of {len(jobs)} translation units break the lock "
              "annotations")
        return 1
    print(f"check_thread_safety: {files} files in {len(jobs)} translation units, no "
          f"thread-safety warning "
          f"({os.path.basename(next(iter(jobs.values()))[0]) if jobs else 'clang'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
