#!/usr/bin/env python3
"""Writes kyt/hot_text.ld: the code that the short commands run, laid out first.

Hooks and senders start `kyt` for a few hundred microseconds of work, and
much of a start's cost is the page faults on the executable's code: the
functions one command runs are spread over the whole code segment, so each
touches a page (and a fault) of its own. The list this writes is included at
the head of the code segment by kyt/CMakeLists.txt, so those functions lie
next to each other and share a few pages.

The script links the executable once more with a link map, starts a listener
(`kyt ready`) in a temporary data home, runs the measured commands under
valgrind's callgrind, and maps every function they ran to the input section
that holds it: a function section of its own (`.text.<symbol>`), or the code
of an object file built without them (`<archive>:<member>(.text)`).

    scripts/hot_text.py [build-dir]        (default: build)

Then rebuild. A function renamed or removed later is simply not matched, and
the layout only decides where code goes, never what it does; re-run the script
when the start-up roads change much.
"""
import bisect
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "kyt", "hot_text.ld")

# The commands whose start-up is laid out: argument lists, standard input.
COMMANDS = [
    (["--version"], ""),
    (["send", "hot", "--from", "b"], "ping"),      # to a live listener
    (["send", "nobody", "--from", "b"], "ping"),   # no perch: not delivered
    (["whoami"], ""),
]

HEADER = """\
/* The code that starting kyt and its short commands (--version, send,
   whoami) run: input sections that kyt/CMakeLists.txt places at the head of
   .text, so that they share a few pages instead of each faulting in a page of
   its own. Written by scripts/hot_text.py; a name that no longer exists is not
   matched, and the list decides only where code goes. */
*(.text.startup .text.startup.*)
*Scrt1.o(.text)
*crtbeginS.o(.text)
"""


def link_with_map(build, tmp):
    """Links kyt again into tmp with a link map; returns (binary, map)."""
    cmd = subprocess.run(["ninja", "-C", build, "-t", "commands", "kyt/kyt"],
                         check=True, capture_output=True, text=True).stdout.strip().split("\n")[-1]
    cmd = re.sub(r"^: && ", "", cmd)
    cmd = re.sub(r" && :$", "", cmd)
    binary, mapfile = os.path.join(tmp, "kyt"), os.path.join(tmp, "kyt.map")
    cmd = cmd.replace(" -o kyt/kyt ", f" -o {shlex.quote(binary)} -Wl,-Map,{shlex.quote(mapfile)} ")
    subprocess.run(cmd, shell=True, check=True, cwd=build)
    return binary, mapfile


def text_sections(mapfile):
    """The input sections of the output .text: sorted (address, size,
    section name, object) tuples."""
    out, pending, inside = [], None, False
    for line in open(mapfile, errors="replace"):
        line = line.rstrip("\n")
        if re.match(r"^\.\S", line):
            inside = line.split()[0] == ".text"
        if not inside:
            continue
        m = re.match(r"^ (\.text\S*)\s*$", line)
        if m:
            pending = m.group(1)
            continue
        m = re.match(r"^ (\.text\S*)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
        if m:
            name = m.group(1) or pending
            pending = None
            size = int(m.group(3), 16)
            if size:
                out.append((int(m.group(2), 16), size, name, m.group(4)))
    out.sort()
    return out


def functions_run(binary, home):
    """For each function in `binary` that the commands ran, how many of the
    commands ran it."""
    env = dict(os.environ, KYT_HOME=os.path.join(home, "home"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               HOME=home, KYT_NTP_SERVER="off")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    ready = subprocess.Popen([binary, "ready", "hot"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    counts = {}
    try:
        for line in ready.stderr:
            if b"READY:hot" in line:
                break
        else:
            sys.exit("hot_text: kyt ready did not come up")
        for i, (args, stdin) in enumerate(COMMANDS):
            out = os.path.join(home, f"callgrind.{i}")
            subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}", binary]
                           + args, input=stdin.encode(), env=env, capture_output=True)
            report = subprocess.run(["callgrind_annotate", "--threshold=100", out],
                                    check=True, capture_output=True, text=True).stdout
            names = set()
            for line in report.split("\n"):
                m = re.match(r"\s*[\d,]+ \([^)]*\)\s+\S*?:(\S+) \[(.*)\]$", line)
                if m and m.group(2) == binary:
                    names.add(re.sub(r"'\d+$", "", m.group(1)))
            for name in names:
                counts[name] = counts.get(name, 0) + 1
    finally:
        ready.kill()
        ready.wait()
    return counts


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    with tempfile.TemporaryDirectory(prefix="kyt-hot-text-") as tmp:
        binary, mapfile = link_with_map(build, tmp)
        sections = text_sections(mapfile)
        starts = [s[0] for s in sections]
        addresses = {}
        for line in subprocess.run(["nm", binary], check=True, capture_output=True, text=True).stdout.split("\n"):
            parts = line.split()
            if len(parts) == 3 and parts[1] in "tTwW":
                addresses.setdefault(parts[2], int(parts[0], 16))
        home = os.path.join(tmp, "world")
        os.mkdir(home)
        # Section -> how many commands ran code in it.
        hot = {}
        for name, count in functions_run(binary, home).items():
            if name not in addresses:
                continue
            i = bisect.bisect_right(starts, addresses[name]) - 1
            if i >= 0 and sections[i][0] <= addresses[name] < sections[i][0] + sections[i][1]:
                hot[i] = max(hot.get(i, 0), count)
    # What every command runs comes first, what one command runs last, so
    # the pages a command touches lie together; among equals the functions
    # come before whole objects (whose code is mostly not run), and then the
    # link order.
    lines = []
    for i in sorted(hot, key=lambda i: (-hot[i], sections[i][2] == ".text", i)):
        _, _, name, obj = sections[i]
        if name.startswith(".text.startup"):
            continue
        if name == ".text":
            # Code of an object built without function sections: the whole
            # object's code, named by archive and member.
            m = re.match(r"^.*/([^/]+\.a)\(([^)]+)\)$", obj)
            if m:
                pattern = f"*{m.group(1)}:{m.group(2)}(.text)"
            elif obj.endswith(".o") and "/CMakeFiles/" not in obj:
                pattern = f"*{os.path.basename(obj)}(.text)"
            else:
                continue
        else:
            pattern = f"*({name})"
        if pattern not in lines:
            lines.append(pattern)
    with open(OUT, "w") as f:
        f.write(HEADER)
        for p in lines:
            f.write(f"{p}\n")
    print(f"hot_text: {len(lines)} sections written to {os.path.relpath(OUT, ROOT)}")


if __name__ == "__main__":
    main()
