#!/usr/bin/env python3
"""Checks that files of the data home and the runtime folder are reached only
through the one door (kyt-store/home_door.h and the primitives under it).

Every direct file access in the sources (std::ifstream/ofstream/fstream,
fopen, ::open/::openat, opendir, directory_iterator, ::stat/::lstat,
::unlink/::rename/::mkdir, and the std::filesystem calls that look at,
list, change or remove a path) is counted per file. A file may hold such
accesses only when scripts/file_access_review.txt names it:

    layer <file>                     the door and the primitives it is built from
    reviewed <file> <count> <why>    a reviewed exception: what it reaches is not
                                     below the data home (a path the user named,
                                     /proc, /dev, the install folder, ...)
    todo <file> <count>              a place not yet moved onto the door

A file with more accesses than its line allows, or any access in a file
not named there, fails the check: a new direct access is either moved
onto the door or reviewed. Test code (*_test.cpp, *_fuzz.cpp, test support,
black-box and end-to-end tests, benchmarks) is not checked: it makes the
folders it tests.

    scripts/check_file_access.py [--counts]

--counts prints the count of every file that has accesses (to update the
list after moving a place onto the door).
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REVIEW = os.path.join(ROOT, "scripts", "file_access_review.txt")

ACCESS_RE = re.compile(
    r"std::(?:i|o)?fstream\b"
    r"|\bfopen\s*\("
    r"|(?<![\w.>])::(?:open|openat|opendir|stat|lstat|unlink|rename|mkdir)\s*\("
    r"|\bopendir\s*\("
    r"|\b(?:recursive_)?directory_iterator\b"
    r"|\b(?:fs|std::filesystem)::(?:exists|is_directory|is_regular_file|is_symlink|is_empty|remove|remove_all"
    r"|rename|create_directory|create_directories|copy|copy_file|status|symlink_status|file_size"
    r"|last_write_time|permissions|read_symlink|resize_file)\s*\("
)

SOURCE_DIRS_SKIPPED = {"build", ".git", "test-support", "kyt-blackbox", "e2e", "bench", "docs", "scripts", "notes"}


def is_test_code(rel):
    name = os.path.basename(rel)
    return (name.endswith(("_test.cpp", "_fuzz.cpp", "_perftest.cpp", "_test_support.h", "_fake.h"))
            or rel.startswith("cmake/"))


def strip_comment(line):
    at = line.find("//")
    return line if at < 0 else line[:at]


def count_accesses():
    """Returns {relative file: number of direct accesses}."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel_dir = os.path.relpath(dirpath, ROOT)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d not in SOURCE_DIRS_SKIPPED and not d.startswith(".")]
        for name in filenames:
            if not name.endswith((".cpp", ".h")):
                continue
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if is_test_code(rel):
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                n = sum(len(ACCESS_RE.findall(strip_comment(line))) for line in f)
            if n:
                out[rel] = n
    return out


def read_review():
    """Returns ({file: (kind, allowed count or None)}, [problems])."""
    allowed, problems = {}, []
    with open(REVIEW, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            words = text.split(None, 3)
            kind = words[0]
            if kind == "layer" and len(words) >= 2:
                allowed[words[1]] = (kind, None)
            elif kind == "reviewed" and len(words) == 4 and words[2].isdigit():
                allowed[words[1]] = (kind, int(words[2]))
            elif kind == "todo" and len(words) >= 3 and words[2].isdigit():
                allowed[words[1]] = (kind, int(words[2]))
            else:
                problems.append(f"{REVIEW}:{number}: cannot read this line (a reviewed exception says why)")
    return allowed, problems


def main():
    found = count_accesses()
    if "--counts" in sys.argv[1:]:
        for rel in sorted(found):
            print(f"{found[rel]:4} {rel}")
        return 0
    allowed, problems = read_review()
    lower = []
    for rel in sorted(found):
        n = found[rel]
        kind, limit = allowed.get(rel, (None, None))
        if kind is None:
            problems.append(f"{rel}: {n} direct file access(es) outside the door; reach the data home through "
                            "kyt-store/home_door.h, or review the exception in scripts/file_access_review.txt")
        elif limit is not None and n > limit:
            problems.append(f"{rel}: {n} direct file accesses, {limit} allowed ({kind}); a new one goes "
                            "through kyt-store/home_door.h")
        elif limit is not None and n < limit:
            lower.append(f"{rel}: {n} direct file accesses, {limit} allowed; the list may say {n}")
    for rel, (kind, limit) in sorted(allowed.items()):
        if not os.path.exists(os.path.join(ROOT, rel)):
            lower.append(f"{rel}: no longer there; its line may go")
        elif rel not in found and limit is not None:
            lower.append(f"{rel}: no direct file access left; its line may go")
    for line in lower:
        print("note: " + line)
    for line in problems:
        print(line)
    if problems:
        return 1
    todo = sum(1 for kind, _ in allowed.values() if kind == "todo")
    print(f"file access: every direct access is the door's, reviewed, or one of {todo} files not yet moved")
    return 0


if __name__ == "__main__":
    sys.exit(main())
