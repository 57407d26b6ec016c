#!/usr/bin/env python3
"""Writes kyt/hot_text.ld, hot_rodata.ld and hot_bss.ld: what the short
commands touch, laid out first.

Hooks and senders start `kyt` for a few hundred microseconds of work, and
most of a start's cost is page faults: the functions one command runs are
spread over the whole code segment, and the constants and variables it uses
over the whole read-only and zero-filled data, so each touches a page (and a
fault) of its own. The three lists this writes are included at the head of
.text, .rodata and .bss by kyt/CMakeLists.txt, so what a start touches lies
together on a few pages.

The script links the executable once more with a link map, starts a listener
(`kyt ready`) in a temporary data home, runs the measured commands under
valgrind (callgrind for the functions run, lackey for the data addresses
used), and maps each function, constant and variable to the input section
that holds it: a section of its own (`.text.<symbol>`, `.rodata.<symbol>`,
`.bss.<symbol>`), or that part of an object file (`<archive>:<member>(.text)`,
its strings `(.rodata.str1.1)`).

    scripts/hot_layout.py [build-dir]        (default: build)

Then rebuild. A name renamed or removed later is simply not matched, and the
lists only decide where things go, never what they do; re-run the script when
the start-up roads change much.
"""
import bisect
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_TEXT = os.path.join(ROOT, "kyt", "hot_text.ld")
OUT_RODATA = os.path.join(ROOT, "kyt", "hot_rodata.ld")
OUT_BSS = os.path.join(ROOT, "kyt", "hot_bss.ld")

# The commands whose start-up is laid out: argument lists, standard input.
COMMANDS = [
    (["--version"], ""),
    (["send", "hot", "--from", "b"], "ping"),      # to a live listener
    (["send", "nobody", "--from", "b"], "ping"),   # no perch: not delivered
    (["whoami"], ""),
]

TEXT_HEADER = """\
/* The code that starting kyt and its short commands (--version, send,
   whoami) run: input sections that kyt/CMakeLists.txt places at the head of
   .text, so that they share a few pages instead of each faulting in a page of
   its own. Written by scripts/hot_layout.py; a name that no longer exists is
   not matched, and the list decides only where code goes. */
*(.text.startup .text.startup.*)
*Scrt1.o(.text)
*crtbeginS.o(.text)
"""

RODATA_HEADER = """\
/* The constants and texts that starting kyt and its short commands
   (--version, send, whoami) read: input sections that kyt/CMakeLists.txt
   places at the head of .rodata, so that they share a few pages. Written by
   scripts/hot_layout.py; a name that no longer exists is not matched. */
"""

BSS_HEADER = """\
/* The zero-filled variables that starting kyt and its short commands
   (--version, send, whoami) use: input sections that kyt/CMakeLists.txt
   places at the head of .bss, next to the initialised data that the loader
   has written anyway, so that they share its pages. Written by
   scripts/hot_layout.py; a name that no longer exists is not matched. */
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


def input_sections(mapfile, output):
    """The input sections of the output section `output`: sorted (address,
    size, section name, object) tuples."""
    out, pending, inside = [], None, False
    for line in open(mapfile, errors="replace"):
        line = line.rstrip("\n")
        if re.match(r"^\.\S", line):
            inside = line.split()[0] == output
        if not inside:
            continue
        m = re.match(r"^ ([.A-Z]\S*)\s*$", line)
        if m:
            pending = m.group(1)
            continue
        m = re.match(r"^ ([.A-Z]\S*)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
        if m:
            name = m.group(1) or pending
            pending = None
            size = int(m.group(3), 16)
            if size and name != "*fill*":
                out.append((int(m.group(2), 16), size, name, m.group(4)))
    out.sort()
    return out


def containing(sections, address):
    """The index of the section that holds `address`, or None."""
    i = bisect.bisect_right([s[0] for s in sections], address) - 1
    if i >= 0 and sections[i][0] <= address < sections[i][0] + sections[i][1]:
        return i
    return None


def world(binary, home):
    """The environment of a temporary data home, with `kyt ready hot` running
    in it; returns (env, process)."""
    env = dict(os.environ, KYT_HOME=os.path.join(home, "home"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               HOME=home, KYT_NTP_SERVER="off")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    ready = subprocess.Popen([binary, "ready", "hot"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in ready.stderr:
        if b"READY:hot" in line:
            return env, ready
    ready.kill()
    ready.wait()
    sys.exit("hot_layout: kyt ready did not come up")


def functions_run(binary, env, home):
    """For each function in `binary` that the commands ran, how many of the
    commands ran it."""
    counts = {}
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
    return counts


def addresses_used(binary, env, home, init_address):
    """The link-time addresses of the data that the commands read or wrote
    (instruction fetches left out)."""
    used = set()
    for i, (args, stdin) in enumerate(COMMANDS):
        log = os.path.join(home, f"lackey.{i}")
        subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={log}", binary] + args,
                       input=stdin.encode(), env=env, capture_output=True)
        instr, data = None, []
        for line in open(log):
            if line.startswith("I  "):
                a = int(line[3:].split(",")[0], 16)
                instr = a if instr is None else min(instr, a)
            elif line[:1] == " " and line[1:2] in "LSM":
                data.append(int(line[3:].split(",")[0], 16))
        # The executable's lowest instruction run is its .init: that gives
        # where valgrind loaded it.
        base = instr - init_address
        used.update(a - base for a in data)
    return used


def pattern(name, obj):
    """The linker-script pattern of one input section: by name where the name
    is a symbol's own, by object file and name where every object has one of
    that name (an object's code or data as a whole, its strings, its
    constants)."""
    if not re.match(r"^(\.text|\.rodata|\.bss|COMMON|\.rodata\.(str\d+\.\d+|cst\d+))$", name):
        return f"*({name})"
    m = re.match(r"^.*/([^/]+\.a)\(([^)]+)\)$", obj)
    if m:
        return f"*{m.group(1)}:{m.group(2)}({name})"
    if obj.endswith(".o") and "/CMakeFiles/" not in obj:
        return f"*{os.path.basename(obj)}({name})"
    return None


def write_list(path, header, patterns):
    with open(path, "w") as f:
        f.write(header)
        for p in patterns:
            f.write(f"{p}\n")
    print(f"hot_layout: {len(patterns)} sections written to {os.path.relpath(path, ROOT)}")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    for tool in ("valgrind", "callgrind_annotate", "ninja", "nm"):
        if shutil.which(tool) is None:
            sys.exit(f"hot_layout: {tool} is not installed")
    with tempfile.TemporaryDirectory(prefix="kyt-hot-layout-") as tmp:
        binary, mapfile = link_with_map(build, tmp)
        text = input_sections(mapfile, ".text")
        rodata = input_sections(mapfile, ".rodata")
        bss = input_sections(mapfile, ".bss")
        addresses, init_address = {}, None
        for line in subprocess.run(["nm", binary], check=True, capture_output=True, text=True).stdout.split("\n"):
            parts = line.split()
            if len(parts) == 3 and parts[1] in "tTwW":
                addresses.setdefault(parts[2], int(parts[0], 16))
            if len(parts) == 3 and parts[2] == "_init":
                init_address = int(parts[0], 16)
        home = os.path.join(tmp, "world")
        os.mkdir(home)
        env, ready = world(binary, home)
        try:
            runs = functions_run(binary, env, home)
            used = addresses_used(binary, env, home, init_address)
        finally:
            ready.kill()
            ready.wait()

    # Code: section -> how many commands ran code in it. Single functions
    # first, whole objects (whose code is mostly not run) after them; in each
    # part what every command runs comes first and what one command runs
    # last, so the pages a command touches lie together; among equals the
    # link order.
    hot = {}
    for name, count in runs.items():
        i = containing(text, addresses[name]) if name in addresses else None
        if i is not None:
            hot[i] = max(hot.get(i, 0), count)
    patterns = []
    for i in sorted(hot, key=lambda i: (text[i][2] == ".text", -hot[i], i)):
        p = pattern(text[i][2], text[i][3])
        if p and not text[i][2].startswith(".text.startup") and p not in patterns:
            patterns.append(p)
    write_list(OUT_TEXT, TEXT_HEADER, patterns)

    # Constants and zero-filled data: the sections the commands used, in
    # link order.
    for sections, out, header in ((rodata, OUT_RODATA, RODATA_HEADER), (bss, OUT_BSS, BSS_HEADER)):
        patterns = []
        for i in sorted({i for i in (containing(sections, a) for a in used) if i is not None}):
            p = pattern(sections[i][2], sections[i][3])
            if p and sections[i][2] != ".dynbss" and p not in patterns:
                patterns.append(p)
        write_list(out, header, patterns)


if __name__ == "__main__":
    main()
