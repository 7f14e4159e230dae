#!/usr/bin/env python3
"""Refuses an image in which a stand-in outlives the real definition.

    check-standins.py OBJECT...

Objects built from files named *_standins.cpp hold stand-ins; every other
object is real code. A name a stand-in defines must not be defined by real
code: not under the same symbol (a weak stand-in would silently lose, a
strong one would hide a real definition left out of the link), and not as a
C++ function of the same name in the global namespace (a real definition
that forgot extern "C" links under a mangled symbol, and every caller
keeps reaching the stand-in). The same forgotten extern "C" is refused
against a weak default in real code too. Exits 1 after naming every such
pair.

Inline functions and template instances that the compiler emits into a
COMDAT group in each object that uses them are not definitions of the
object's own, and are ignored on the stand-in side.
"""
import os
import re
import subprocess
import sys

DEFINED_TYPES = {"FUNC", "OBJECT", "TLS", "IFUNC", "GNU_IFUNC", "NOTYPE", "COMMON"}
GLOBAL_BINDS = {"GLOBAL", "WEAK", "UNIQUE", "GNU_UNIQUE"}


def is_standin(path):
    return os.path.basename(path).endswith("_standins.o")


def defined_symbols(objs):
    """Maps each object to the global names it defines, as (symbol, in_comdat, weak)."""
    result = {obj: [] for obj in objs}
    if not objs:
        return result
    # One readelf over every object: a process per object costs seconds.
    out = subprocess.run(["readelf", "-W", "--section-groups", "--syms"] + list(objs),
                         capture_output=True, text=True, check=True).stdout
    obj = objs[0]
    comdat = set()
    in_comdat = False
    for line in out.splitlines():
        if line.startswith("File: "):
            obj = line[len("File: "):].strip()
            comdat = set()
            continue
        if "group section [" in line:
            in_comdat = line.startswith("COMDAT")
            continue
        m = re.match(r"\s*\[\s*(\d+)\]\s+\S", line)
        if m:
            if in_comdat:
                comdat.add(int(m.group(1)))
            continue
        f = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(f) < 8 or not f[0].endswith(":") or not f[0][:-1].isdigit():
            continue
        in_comdat = False
        typ, bind, ndx, name = f[3], f[4], f[6], f[7]
        if typ not in DEFINED_TYPES or bind not in GLOBAL_BINDS or ndx == "UND":
            continue
        result.setdefault(obj, []).append((name, ndx.isdigit() and int(ndx) in comdat,
                                           bind == "WEAK"))
    return result


def demangle(names):
    """Maps each C++ symbol to its function name without parameters."""
    mangled = sorted({n for n in names if n.startswith("_Z")})
    if not mangled:
        return {}
    out = subprocess.run(["c++filt", "-p"], input="\n".join(mangled) + "\n",
                         capture_output=True, text=True, check=True).stdout
    return dict(zip(mangled, out.splitlines()))


def plain_name(sym, table):
    """The name a C caller would use: unmangled, or a global-namespace C++ function's name."""
    name = table.get(sym, sym)
    # A C++ name in a namespace or class, or an operator, is not a C name.
    if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
        return name
    return None


def main(argv):
    objs = argv[1:]
    standins = {}  # symbol -> object
    weak_defaults = {}  # symbol -> object: weak definitions in real code
    others = []  # (symbol, object)
    clashes = []
    for obj, syms in defined_symbols(objs).items():
        if is_standin(obj):
            for sym, in_comdat, _ in syms:
                if in_comdat:
                    continue
                if sym in standins:
                    # Two stand-ins for one name: one place per name.
                    clashes.append(f"{obj}: defines {sym}, also a stand-in in {standins[sym]}")
                standins.setdefault(sym, obj)
        else:
            for sym, in_comdat, weak in syms:
                others.append((sym, obj))
                if weak and not in_comdat and not sym.startswith("_Z"):
                    weak_defaults.setdefault(sym, obj)

    table = demangle(list(standins) + [s for s, _ in others])
    by_name = {}
    for sym, obj in standins.items():
        name = plain_name(sym, table)
        if name:
            by_name[name] = (sym, obj)

    for sym, obj in others:
        name = plain_name(sym, table)
        if name in by_name:
            ssym, sobj = by_name[name]
            how = "" if sym == ssym else f" as {sym} (C++ linkage: extern \"C\" forgotten?)"
            clashes.append(f"{obj}: defines {name}{how}, still a stand-in in {sobj}")
        elif sym != name and name in weak_defaults:
            # A weak default elsewhere keeps serving every C-linked caller.
            clashes.append(f"{obj}: defines {name} as {sym} (C++ linkage: extern \"C\" forgotten?), "
                           f"so the weak {name} in {weak_defaults[name]} stays in use")

    for line in sorted(set(clashes)):
        print(f"check-standins: {line}", file=sys.stderr)
    if clashes:
        print("delete the stand-in once the real definition exists, "
              "and give the real one C linkage if its callers are C-linked",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
