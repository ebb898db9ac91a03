"""Checks what the shared library exports: every function that nimbrel.h declares, each with the
symbol version it came with (NIMBREL_1.0, or the node named below), and otherwise only the C++ interface (nimbrel::...). Nothing of
Boost, curl, SQLite or the standard library.

    check_exports.py <libnimbrel.so> <nimbrel.h>
"""

import re
import subprocess
import sys

VERSION = "NIMBREL_1.0"
# The functions added after 1.0, and the version node that carries each.
LATER = {
    "nimbrel_forward_to_running_instance": "NIMBREL_1.1",
    "nimbrel_register_url_scheme": "NIMBREL_1.1",
    "nimbrel_unregister_url_scheme": "NIMBREL_1.1",
}
NODES = {VERSION} | set(LATER.values())
CXX_PREFIXES = ("nimbrel::", "typeinfo for nimbrel::", "typeinfo name for nimbrel::",
                "vtable for nimbrel::")


def exported(library, demangle):
    flags = ["-D", "--defined-only"] + (["-C"] if demangle else [])
    out = subprocess.run(["nm"] + flags + [library], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    # "<address> <type> <name>"; the version node itself is an absolute symbol of its own name.
    return [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]


def main(argv):
    library, header = argv[1], argv[2]
    with open(header, encoding="utf-8") as f:
        declared = set(re.findall(r"NIMBREL_C_API\s[^;]*?\b(nimbrel_\w+)\s*\(", f.read()))
    if len(declared) < 10:
        sys.exit("check_exports: could not read the declarations of " + header)

    problems = []
    c_symbols = {}
    for name in exported(library, demangle=False):
        if name.startswith("_Z") or name in NODES:
            continue
        base, _, version = name.partition("@@")
        c_symbols[base] = version
    for name in sorted(declared):
        expected = LATER.get(name, VERSION)
        if c_symbols.get(name) != expected:
            problems.append("%s: exported as %r, expected %s@@%s" %
                            (name, c_symbols.get(name), name, expected))
    for name in sorted(set(c_symbols) - declared):
        problems.append("exported but not in nimbrel.h: " + name)
    for name in exported(library, demangle=True):
        if "(" in name or "::" in name:
            if not name.startswith(CXX_PREFIXES):
                problems.append("exported C++ symbol outside the interface: " + name)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print("exports: %d C functions at %s, the rest is nimbrel::" % (len(declared), VERSION))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
