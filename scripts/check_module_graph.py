#!/usr/bin/env python3
"""Checks that the modules' #include lines follow their CMake dependencies.

Every module folder declares its library with kyt_module(<name> DEPS ...) in its
CMakeLists.txt; its files are those of the folder and its subfolders. A file
may include headers of its own module and of the modules its library depends
on, directly or through others; test files (*_test.cpp,
*_test_support.h, *_fake.h) may also include what the module's TEST_DEPS and the
test support name. The script prints every include that points elsewhere and
every dependency circle between modules, and exits 1 if there is any.

    scripts/check_module_graph.py [--graph]

--graph prints the module dependency graph (one line per module) as well.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_RE = re.compile(r"kyt_module\((\w+)([^)]*)\)", re.S)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def module_folders():
    """Returns {folder: (target, deps, test_deps)} for every folder with a kyt_module."""
    out = {}
    for entry in sorted(os.listdir(ROOT)):
        cm = os.path.join(ROOT, entry, "CMakeLists.txt")
        if not os.path.isfile(cm):
            continue
        text = open(cm, encoding="utf-8").read()
        m = MODULE_RE.search(text)
        if not m:
            continue
        words = m.group(2).split()
        deps, test_deps, cur = [], [], None
        for w in words:
            if w in ("DEPS", "TEST_DEPS"):
                cur = w
            elif cur == "DEPS":
                deps.append(w)
            elif cur == "TEST_DEPS":
                test_deps.append(w)
        out[entry] = ("kyt_" + m.group(1), deps, test_deps)
    return out


def module_files(base):
    """The .h and .cpp files of a module folder and its subfolders, as paths inside it."""
    out = []
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames.sort()
        rel = os.path.relpath(dirpath, base)
        for name in sorted(filenames):
            if name.endswith((".h", ".cpp")):
                out.append(name if rel == "." else os.path.join(rel, name))
    return out


def main():
    show_graph = "--graph" in sys.argv[1:]
    folders = module_folders()
    target_to_folder = {t: f for f, (t, _, _) in folders.items()}

    def direct(folder, with_tests):
        _, deps, test_deps = folders[folder]
        names = deps + (test_deps + ["kyt_testsupport"] if with_tests else [])
        return {target_to_folder[d] for d in names if d in target_to_folder}

    # Circles between modules in the declared dependencies.
    problems = []
    state = {}

    def visit(f, path):
        state[f] = 1
        for d in sorted(direct(f, False)):
            if state.get(d) == 1:
                cyc = path[path.index(d):] + [d] if d in path else [f, d]
                problems.append("circle: " + " -> ".join(cyc))
            elif d not in state:
                visit(d, path + [d])
        state[f] = 2

    for f in folders:
        if f not in state:
            visit(f, [f])

    closure_cache = {}

    def closure(folder, with_tests):
        key = (folder, with_tests)
        if key in closure_cache:
            return closure_cache[key]
        seen, todo = set(), list(direct(folder, with_tests))
        while todo:
            d = todo.pop()
            if d in seen:
                continue
            seen.add(d)
            todo.extend(direct(d, False))
        closure_cache[key] = seen
        return seen

    for folder in sorted(folders):
        base = os.path.join(ROOT, folder)
        for name in module_files(base):
            is_test = bool(re.search(r"(_test|_fuzz|_fake|test_)", os.path.basename(name))) \
                or folder == "test-support"
            allowed = closure(folder, is_test) | {folder}
            text = open(os.path.join(base, name), encoding="utf-8", errors="replace").read()
            for m in INCLUDE_RE.finditer(text):
                inc = m.group(1)
                if inc in folders and inc not in allowed:
                    problems.append(f"{folder}/{name}: includes {inc}/ (not a dependency of {folders[folder][0]})")

    if show_graph:
        for f in sorted(folders):
            print(f"{f}: {' '.join(sorted(direct(f, False)))}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
