"""Checks what the shared library exports: every function that nimbrel.h declares, each with the
symbol version that the version script's node names for it (NIMBREL_1.0 unless a later node
lists it), and otherwise only the C++ interface (nimbrel::...). Nothing of Boost, curl, SQLite or
the standard library.

    check_exports.py <libnimbrel.so> <nimbrel.h> <nimbrel.map>

With --static, checks that the static library defines every function nimbrel.h declares under its
plain name alone: symbol versions belong to the shared library, and in an archive a versioned
name beside the plain one is a second definition of the function for the linker.

    check_exports.py --static <libnimbrel.a> <nimbrel.h>
"""

import re
import subprocess
import sys

VERSION = "NIMBREL_1.0"
# Released functions whose interface changed since: the older version stays exported.
KEPT = ("nimbrel_describe_host@NIMBREL_1.0",)


def versions(script):
    """The node of each C function the version script lists: {name: "NIMBREL_1.x"}."""
    with open(script, encoding="utf-8") as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    found = {}
    for node, body in re.findall(r"(NIMBREL_[0-9.]+)\s*\{(.*?)\}\s*[\w.]*\s*;", text, flags=re.S):
        for name in re.findall(r"\b(nimbrel_\w+)\s*;", body):
            found[name] = node
    return found


CXX_PREFIXES = ("nimbrel::", "typeinfo for nimbrel::", "typeinfo name for nimbrel::",
                "vtable for nimbrel::")


def exported(library, demangle):
    flags = ["-D", "--defined-only"] + (["-C"] if demangle else [])
    out = subprocess.run(["nm"] + flags + [library], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    # "<address> <type> <name>"; the version node itself is an absolute symbol of its own name.
    return [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]


def declarations(header):
    """The C functions the header declares."""
    with open(header, encoding="utf-8") as f:
        declared = set(re.findall(r"NIMBREL_C_API\s[^;]*?\b(nimbrel_\w+)\s*\(", f.read()))
    if len(declared) < 10:
        sys.exit("check_exports: could not read the declarations of " + header)
    return declared


def check_static(archive, header):
    declared = declarations(header)
    out = subprocess.run(["nm", "--defined-only", archive], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    defined = [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]
    problems = ["defined with a symbol version: " + name for name in defined if "@" in name]
    for name in sorted(declared):
        count = defined.count(name)
        if count != 1:
            problems.append("%s: defined %d times, expected once" % (name, count))
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print("static library: %d C functions, each once, without symbol versions" % len(declared))
    return 0


def main(argv):
    if argv[1] == "--static":
        return check_static(argv[2], argv[3])
    library, header, script = argv[1], argv[2], argv[3]
    node = versions(script)
    declared = declarations(header)

    problems = []
    c_symbols = {}
    older = set()
    for name in exported(library, demangle=False):
        if name.startswith("_Z") or name in node.values() or name == VERSION:
            continue
        if "@" in name and "@@" not in name:
            older.add(name)  # an older version of a function, kept for programs built against it
            continue
        base, _, version = name.partition("@@")
        c_symbols[base] = version
    for name in sorted(declared):
        expected = node.get(name, VERSION)
        if c_symbols.get(name) != expected:
            problems.append("%s: exported as %r, expected %s@@%s" %
                            (name, c_symbols.get(name), name, expected))
    for name in sorted(set(KEPT) - older):
        problems.append("%s: not exported, but programs built against it call it" % name)
    for name in sorted(set(c_symbols) - declared):
        problems.append("exported but not in nimbrel.h: " + name)
    for name in exported(library, demangle=True):
        if "(" in name or "::" in name:
            if not name.startswith(CXX_PREFIXES):
                problems.append("exported C++ symbol outside the interface: " + name)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print("exports: %d C functions at %s, the rest is nimbrel::" %
          (len(declared), ", ".join(sorted(set(node.get(n, VERSION) for n in declared)))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
