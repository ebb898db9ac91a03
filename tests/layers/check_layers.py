"""Checks the library's layers against the edges they may use, from the source alone:

- every `#include "<layer>/..."` in src/<layer>/ names a layer that the including one may use
  (itself, one it uses, or one below those); public headers ("nimbrel/...") are for everyone
  but the facade's (nimbrel/NimbrelSDK.hpp, and nimbrel/nimbrel.hpp, which includes it), which
  only the layers above the facade's implementation may include;
- each src/<layer>/CMakeLists.txt uses exactly the layers below (USES) and lists exactly the
  folder's .cpp files (SOURCES), so that the build's edges and this table say the same.

    check_layers.py <src folder>     the check
    check_layers.py --self-test      the check finds each kind of fault in a small made-up tree
"""

import os
import re
import sys
import tempfile

# The edges, written once here on purpose: the build's own list is checked against it.
USES = {
    "platform": [],
    "device": ["platform"],
    "net": ["platform"],
    "events": ["net"],
    "links": ["net", "device"],
    "sdk": ["links", "events"],
    "capi": ["sdk"],
}

# The public headers that name the facade, and the layers that may include them: a layer below
# sdk that includes one depends on the facade by its header, which the link check cannot see.
FACADE_HEADERS = {
    "nimbrel/NimbrelSDK.hpp": ["sdk", "capi"],
    "nimbrel/nimbrel.hpp": ["sdk", "capi"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"(([^"/]+)/[^"]*)"', re.MULTILINE)


def reach(layer):
    seen = {layer}
    for used in USES[layer]:
        seen |= reach(used)
    return seen


def cmake_list(text, key):
    """The words after `key` in a nimbrel_layer(...) call, up to the next key or the end."""
    call = re.search(r"nimbrel_layer\(\s*\w+(.*?)\)", text, re.DOTALL)
    if not call:
        return None
    words = call.group(1).split()
    out, taking = [], False
    for word in words:
        if word in ("SOURCES", "USES"):
            taking = word == key
        elif taking:
            out.append(word)
    return out


def check(src):
    faults = []
    for layer in USES:
        folder = os.path.join(src, layer)
        if not os.path.isdir(folder):
            faults.append(f"{layer}: no folder {folder}")
            continue
        allowed = reach(layer)
        sources = []
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if name.endswith(".cpp"):
                sources.append(name)
            if not name.endswith((".cpp", ".hpp")):
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                header, target = match.group(1), match.group(2)
                line = text.count("\n", 0, match.start()) + 1
                if target in USES and target not in allowed:
                    faults.append(f"{layer}/{name}:{line}: includes {target}/, which {layer} "
                                  f"may not use (it may use {', '.join(sorted(allowed))})")
                if header in FACADE_HEADERS and layer not in FACADE_HEADERS[header]:
                    faults.append(f"{layer}/{name}:{line}: includes {header}, which only "
                                  f"{', '.join(FACADE_HEADERS[header])} may include")
        cmake = os.path.join(folder, "CMakeLists.txt")
        if not os.path.exists(cmake):
            faults.append(f"{layer}: no CMakeLists.txt")
            continue
        with open(cmake, encoding="utf-8") as f:
            text = f.read()
        listed = cmake_list(text, "SOURCES")
        used = cmake_list(text, "USES")
        if listed is None:
            faults.append(f"{layer}/CMakeLists.txt: no nimbrel_layer({layer} ...) call")
            continue
        if sorted(listed) != sources:
            faults.append(f"{layer}/CMakeLists.txt lists {sorted(listed)}, the folder has "
                          f"{sources}")
        if sorted(used) != sorted(USES[layer]):
            faults.append(f"{layer}/CMakeLists.txt uses {sorted(used)}, the allowed edges are "
                          f"{sorted(USES[layer])}")
    for name in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, name)) and name not in USES:
            faults.append(f"{name}: a folder of src/ that is no layer")
    return faults


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def self_test():
    with tempfile.TemporaryDirectory() as src:
        for layer, used in USES.items():
            facade = "".join(f'#include "{h}"\n' for h, users in FACADE_HEADERS.items()
                             if layer in users)
            write(os.path.join(src, layer, "A.cpp"), f'#include "{layer}/A.hpp"\n' + facade)
            write(os.path.join(src, layer, "CMakeLists.txt"),
                  f"nimbrel_layer({layer} SOURCES\n  A.cpp\n"
                  + (f"  USES {' '.join(used)}" if used else "") + ")\n")
        if check(src):
            sys.exit("self-test: a sound tree was refused: " + "; ".join(check(src)))
        cases = [
            ("an upward include", os.path.join(src, "links", "A.cpp"),
             '#include "links/A.hpp"\n#include "sdk/Sdk.hpp"\n', "includes sdk/"),
            ("a sideways include", os.path.join(src, "device", "B.hpp"),
             '#include "net/Request.hpp"\n', "includes net/"),
            ("the facade's header below it", os.path.join(src, "net", "A.cpp"),
             '#include "net/A.hpp"\n#include "nimbrel/NimbrelSDK.hpp"\n',
             "includes nimbrel/NimbrelSDK.hpp"),
            ("the header that includes the facade's", os.path.join(src, "links", "B.hpp"),
             '#include "nimbrel/nimbrel.hpp"\n', "includes nimbrel/nimbrel.hpp"),
            ("a source left out", os.path.join(src, "net", "B.cpp"), "\n", "the folder has"),
            ("an edge the table lacks", os.path.join(src, "events", "CMakeLists.txt"),
             "nimbrel_layer(events SOURCES\n  A.cpp\n  USES net device)\n", "allowed edges"),
        ]
        for name, path, text, expected in cases:
            before = open(path, encoding="utf-8").read() if os.path.exists(path) else None
            write(path, text)
            faults = check(src)
            if not any(expected in fault for fault in faults):
                sys.exit(f"self-test: {name} was not found ({faults})")
            if before is None:
                os.remove(path)
            else:
                write(path, before)
    print("check_layers self-test: each fault found")


def main(argv):
    if argv[1:] == ["--self-test"]:
        self_test()
        return
    faults = check(argv[1])
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print("layers: every include and every build edge is allowed")


if __name__ == "__main__":
    main(sys.argv)
