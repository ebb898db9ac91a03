"""Checks the library's layers against the edges they may use, from the source alone:

- every `#include "<layer>/..."` in src/<layer>/ and its folders names a layer that the
  including one may use (itself, one it uses, or one below those); public headers
  ("nimbrel/...") are for everyone but the facade's (nimbrel/NimbrelSDK.hpp, and
  nimbrel/nimbrel.hpp, which includes it), which only sdk and capi may include;
- each src/<layer>/CMakeLists.txt uses exactly the layers below (USES) and lists exactly the
  folder's .cpp files, so that the build's edges and this table say the same: those beside it
  under SOURCES, those of each port folder (posix/, windows/) under the port's keyword; a .cpp
  file in any other folder must be one that the top-level CMakeLists.txt builds apart;
- a layer's ports implement the same contracts: each <port>/<Concern><Port>.cpp has the header
  <Concern>.hpp in the layer's folder, and its counterpart in every other port; a port's own
  headers ("<layer>/<port>/...") are included only by that port's files, of any layer.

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
    "desktop": ["platform"],
    "net": ["platform"],
    "events": ["net"],
    "links": ["net", "device"],
    "sdk": ["desktop", "links", "events"],
    "capi": ["sdk"],
}

# The public headers that name the facade, and the layers that may include them: a layer below
# sdk that includes one depends on the facade by its header, which the link check cannot see.
FACADE_HEADERS = {
    "nimbrel/NimbrelSDK.hpp": ["sdk", "capi"],
    "nimbrel/nimbrel.hpp": ["sdk", "capi"],
}

# The ports: the keyword of a layer's list of a port's files, and the port's folder. A port's
# file that implements the contract <Concern>.hpp is <folder>/<Concern><Folder>.cpp.
PORTS = {"POSIX": "posix", "WINDOWS": "windows"}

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
        if word in ("SOURCES", "USES", *PORTS):
            taking = word == key
        elif taking:
            out.append(word)
    return out


def files_of(folder):
    """The files under `folder`, as paths relative to it with "/" between folders."""
    found = []
    for where, _, names in os.walk(folder):
        for name in names:
            found.append(os.path.relpath(os.path.join(where, name), folder).replace(os.sep, "/"))
    return sorted(found)


def port_of(name):
    """The port whose folder holds the layer's file `name`, or None."""
    where = name.split("/")[0] if "/" in name else None
    return where if where in PORTS.values() else None


def built_apart(src):
    """The sources that the top-level CMakeLists.txt (beside src/) adds itself, as
    "<layer>/<path>": files that only some builds of the library take."""
    top = os.path.join(os.path.dirname(os.path.abspath(src)), "CMakeLists.txt")
    if not os.path.exists(top):
        return set()
    with open(top, encoding="utf-8") as f:
        return set(re.findall(r"\bsrc/(\w+/[\w/.-]+\.cpp)\b", f.read()))


def check_ports(layer, folder, names):
    """Every port of the layer implements the same contracts, each a header of the layer."""
    faults = []
    present = [port for port in PORTS.values() if os.path.isdir(os.path.join(folder, port))]
    if not present:
        return faults
    concerns = {}
    for port in present:
        suffix = port.capitalize() + ".cpp"
        concerns[port] = {name[len(port) + 1:-len(suffix)] for name in names
                          if name.startswith(port + "/") and name.count("/") == 1
                          and name.endswith(suffix) and len(name) > len(port) + 1 + len(suffix)}
    for port in PORTS.values():
        if port not in present:
            faults.append(f"{layer}: no {port}/ port beside {', '.join(present)}/")
    for concern in sorted(set().union(*concerns.values())):
        if not os.path.exists(os.path.join(folder, concern + ".hpp")):
            faults.append(f"{layer}: its ports implement {concern}, but there is no contract "
                          f"{layer}/{concern}.hpp")
        for port in present:
            if concern not in concerns[port]:
                faults.append(f"{layer}/{port}: no {concern}{port.capitalize()}.cpp, which "
                              f"{layer}/{concern}.hpp asks of every port")
    return faults


def check(src):
    faults = []
    apart = built_apart(src)
    for layer in USES:
        folder = os.path.join(src, layer)
        if not os.path.isdir(folder):
            faults.append(f"{layer}: no folder {folder}")
            continue
        allowed = reach(layer)
        names = files_of(folder)
        sources = {key: [] for key in ("SOURCES", *PORTS)}
        for name in names:
            if not name.endswith((".cpp", ".hpp")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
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
                parts = header.split("/")
                if len(parts) > 2 and parts[1] in PORTS.values() and parts[1] != port_of(name):
                    faults.append(f"{layer}/{name}:{line}: includes {header}, a header of the "
                                  f"{parts[1]} port, which only that port's files may include")
            if not name.endswith(".cpp") or f"{layer}/{name}" in apart:
                continue
            where = name.split("/")[0] if "/" in name else None
            keys = [key for key, port in PORTS.items() if port == where]
            if where is None:
                sources["SOURCES"].append(name)
            elif keys and name.count("/") == 1:
                sources[keys[0]].append(name)
            else:
                faults.append(f"{layer}/{name}: in a folder that no list of "
                              f"{layer}/CMakeLists.txt names, nor built apart by the top-level "
                              f"CMakeLists.txt")
        faults += check_ports(layer, folder, names)
        cmake = os.path.join(folder, "CMakeLists.txt")
        if not os.path.exists(cmake):
            faults.append(f"{layer}: no CMakeLists.txt")
            continue
        with open(cmake, encoding="utf-8") as f:
            text = f.read()
        used = cmake_list(text, "USES")
        if used is None:
            faults.append(f"{layer}/CMakeLists.txt: no nimbrel_layer({layer} ...) call")
            continue
        for key, found in sources.items():
            listed = sorted(cmake_list(text, key))
            if listed != sorted(found):
                faults.append(f"{layer}/CMakeLists.txt lists {listed} under {key}, the folder "
                              f"has {sorted(found)}")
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
    with tempfile.TemporaryDirectory() as top:
        src = os.path.join(top, "src")
        for layer, used in USES.items():
            facade = "".join(f'#include "{h}"\n' for h, users in FACADE_HEADERS.items()
                             if layer in users)
            write(os.path.join(src, layer, "A.cpp"), f'#include "{layer}/A.hpp"\n' + facade)
            write(os.path.join(src, layer, "CMakeLists.txt"),
                  f"nimbrel_layer({layer} SOURCES\n  A.cpp\n"
                  + (f"  USES {' '.join(used)}" if used else "") + ")\n")
        # platform's ports, each implementing the contract A.hpp; one file that only some
        # builds take, named by the top-level CMakeLists.txt.
        write(os.path.join(src, "platform", "A.hpp"), "\n")
        write(os.path.join(src, "platform", "posix", "APosix.cpp"), '#include "platform/A.hpp"\n')
        write(os.path.join(src, "platform", "windows", "AWindows.cpp"),
              '#include "platform/A.hpp"\n')
        write(os.path.join(src, "platform", "windows", "Entry.cpp"), "\n")
        write(os.path.join(src, "platform", "CMakeLists.txt"),
              "nimbrel_layer(platform SOURCES\n  A.cpp\n  POSIX\n    posix/APosix.cpp\n"
              "  WINDOWS\n    windows/AWindows.cpp)\n")
        write(os.path.join(top, "CMakeLists.txt"),
              "target_sources(x PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/windows/"
              "Entry.cpp)\n")
        if check(src):
            sys.exit("self-test: a sound tree was refused: " + "; ".join(check(src)))
        platform = os.path.join(src, "platform")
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
            ("an upward include in a port", os.path.join(platform, "posix", "APosix.cpp"),
             '#include "net/Request.hpp"\n', "includes net/"),
            ("a port's header in common code", os.path.join(src, "net", "A.cpp"),
             '#include "platform/windows/W.hpp"\n', "a header of the windows port"),
            ("a port's header in another port", os.path.join(src, "platform", "posix",
                                                             "APosix.cpp"),
             '#include "platform/windows/W.hpp"\n', "a header of the windows port"),
            ("a source left out", os.path.join(src, "net", "B.cpp"), "\n", "the folder has"),
            ("a port's source left out", os.path.join(platform, "posix", "BPosix.cpp"), "\n",
             "under POSIX"),
            ("a source in a folder no list names", os.path.join(platform, "other", "C.cpp"),
             "\n", "in a folder that no list"),
            ("a port that lacks a contract", os.path.join(platform, "windows", "AWindows.cpp"),
             None, "no AWindows.cpp"),
            ("a port's file without its contract", os.path.join(platform, "A.hpp"), None,
             "no contract platform/A.hpp"),
            ("an edge the table lacks", os.path.join(src, "events", "CMakeLists.txt"),
             "nimbrel_layer(events SOURCES\n  A.cpp\n  USES net device)\n", "allowed edges"),
        ]
        for name, path, text, expected in cases:
            before = open(path, encoding="utf-8").read() if os.path.exists(path) else None
            if text is None:
                os.remove(path)
            else:
                write(path, text)
            faults = check(src)
            if not any(expected in fault for fault in faults):
                sys.exit(f"self-test: {name} was not found ({faults})")
            if before is None:
                os.remove(path)
            else:
                write(path, before)
            if check(src):
                sys.exit(f"self-test: the tree is not sound again after {name}")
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
