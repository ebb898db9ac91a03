"""The package's build backend (PEP 517), in the source tree so that `pip install` needs nothing
from the network: no setuptools, no wheel package. It writes wheels by the wheel format
(PEP 427): the `nimbrel` package, its metadata from pyproject.toml, RECORD.

`pip install bindings/python` gets a wheel for any platform that loads libnimbrel from the system
(`nimbrel/_capi.py` says where it looks). The distribution's wheel carries the library inside:

    python3 nimbrel_build.py --library <libnimbrel.so.1> --out <folder> [--license <file>...]

Its platform tag comes from what the library needs, by the manylinux rule (PEP 600): every
NEEDED library is one that the manylinux system list has, and the newest glibc, libstdc++ and
libgcc symbol versions it uses fix the oldest glibc the wheel claims. A library that needs
anything else fails the build, unless `--dev` (a library from an ordinary build, which needs the
system's libcurl and the rest) asks for the plain `linux_<arch>` tag instead.
"""

import argparse
import base64
import hashlib
import os
import re
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "nimbrel"
BUNDLED = "libnimbrel.so.1"  # nimbrel/_capi.py loads it from beside itself

# What the manylinux policies let a wheel rely on (auditwheel's policy for x86_64): the system
# libraries, and per glibc floor the newest libstdc++ (GLIBCXX), C++ ABI (CXXABI) and libgcc
# (GCC) symbol versions that the distributions of that floor ship.
SYSTEM_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libmvec.so.1", "libdl.so.2", "librt.so.1", "libpthread.so.0",
    "libanl.so.1", "libnsl.so.1", "libutil.so.1", "libresolv.so.2", "ld-linux-x86-64.so.2",
    "libstdc++.so.6", "libgcc_s.so.1", "libatomic.so.1", "libz.so.1", "libexpat.so.1",
    "libX11.so.6", "libXext.so.6", "libXrender.so.1", "libICE.so.6", "libSM.so.6", "libGL.so.1",
    "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0",
}
POLICIES = [  # (glibc minor, GLIBCXX, CXXABI, GCC), oldest first
    (17, "3.4.19", "1.3.7", "4.8.0"),
    (28, "3.4.24", "1.3.11", "7.0.0"),
    (31, "3.4.28", "1.3.12", "7.0.0"),
    (34, "3.4.29", "1.3.13", "7.0.0"),  # AlmaLinux/RHEL 9: GCC 11
    (35, "3.4.30", "1.3.13", "12.0.0"),
    (36, "3.4.30", "1.3.13", "12.0.0"),
]
LEGACY_ALIASES = {17: "manylinux2014", 12: "manylinux2010", 5: "manylinux1"}


def _version(text):
    return tuple(int(part) for part in text.split("."))


# ---- The project's metadata: the few keys of pyproject.toml's [project] table that it uses.

def _project():
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as file:
        text = file.read()
    table = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.S | re.M).group(1)
    fields = dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"', table, re.M))
    fields["classifiers"] = re.findall(r'"([^"]+ :: [^"]+)"', table)
    return fields


def _metadata(project):
    lines = ["Metadata-Version: 2.1", "Name: " + project["name"], "Version: " + project["version"],
             "Summary: " + project["description"], "License: " + project["license"],
             "Requires-Python: " + project["requires-python"]]
    lines += ["Classifier: " + c for c in project["classifiers"]]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(HERE, project["readme"]), encoding="utf-8") as file:
        return "\n".join(lines) + "\n\n" + file.read()


# ---- The manylinux check.

def _elf(library):
    """(NEEDED libraries, {symbol version prefix: [versions]}) of an ELF file, from objdump."""
    dump = subprocess.run(["objdump", "-p", library], check=True, capture_output=True,
                          text=True).stdout
    needed = re.findall(r"^\s+NEEDED\s+(\S+)", dump, re.M)
    versions = {}
    for prefix, number in re.findall(r"\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9][0-9.]*)\b", dump):
        versions.setdefault(prefix, set()).add(number)
    return needed, {prefix: sorted(v, key=_version) for prefix, v in versions.items()}


def platform_tag(library, arch="x86_64", dev=False):
    """The wheel's platform tag for a wheel holding `library`; prints what it found."""
    needed, versions = _elf(library)
    newest = {prefix: v[-1] for prefix, v in versions.items()}
    print("wheel: %s needs %s" % (os.path.basename(library), ", ".join(needed) or "no library"))
    print("wheel: glibc floor %s, libstdc++ floor %s (%s, %s)" % tuple(
        p + "_" + newest[p] if p in newest else "(no %s symbol)" % p
        for p in ("GLIBC", "GLIBCXX", "CXXABI", "GCC")))
    problems = ["%s is not on the manylinux system list" % lib
                for lib in needed if lib not in SYSTEM_LIBRARIES]
    floor = _version(newest.get("GLIBC", "2.17"))
    fitting = [p for p in POLICIES if (2, p[0]) >= floor[:2] and all(
        _version(newest.get(prefix, "0")) <= _version(limit)
        for prefix, limit in zip(("GLIBCXX", "CXXABI", "GCC"), p[1:]))]
    if not fitting:
        problems.append("no manylinux policy admits these symbol versions")
    if problems:
        if not dev:
            raise SystemExit("wheel: not manylinux: " + "; ".join(problems))
        print("wheel: warning (--dev): not manylinux (%s): tagged linux_%s" % (
            "; ".join(problems), arch))
        return "linux_" + arch
    minor = fitting[0][0]
    tag = "manylinux_2_%d_%s" % (minor, arch)
    if minor in LEGACY_ALIASES:
        tag += ".%s_%s" % (LEGACY_ALIASES[minor], arch)
    print("wheel: tagged " + tag)
    return tag


# ---- The wheel itself.

def _record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode()


def _write_wheel(directory, files, platform, pure):
    """Writes the wheel of `files` ([(path in the wheel, bytes, executable)]) into `directory`;
    returns its file name."""
    project = _project()
    name, version = project["name"], project["version"]
    dist_info = "%s-%s.dist-info" % (name, version)
    tag = "py3-none-" + platform
    wheel = "\n".join(["Wheel-Version: 1.0", "Generator: nimbrel_build",
                       "Root-Is-Purelib: " + ("true" if pure else "false")] +
                      ["Tag: py3-none-" + p for p in platform.split(".")]) + "\n"
    files = sorted(files) + [
        (dist_info + "/METADATA", _metadata(project).encode(), False),
        (dist_info + "/WHEEL", wheel.encode(), False),
    ]
    record = "".join("%s,%s,%d\n" % (path, _record_hash(data), len(data))
                     for path, data, _ in files) + dist_info + "/RECORD,,\n"
    files.append((dist_info + "/RECORD", record.encode(), False))
    filename = "%s-%s-%s.whl" % (name, version, tag)
    os.makedirs(directory, exist_ok=True)
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data, executable in files:
            # A fixed time and mode: the same inputs give the same wheel.
            entry = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = (0o100755 if executable else 0o100644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    return filename


def _read(path):
    with open(path, "rb") as file:
        return file.read()


def _package_files():
    folder = os.path.join(HERE, PACKAGE)
    return [("%s/%s" % (PACKAGE, f), _read(os.path.join(folder, f)), False)
            for f in sorted(os.listdir(folder)) if f.endswith(".py")]


def _license_files(dist_info, paths):
    return [("%s/%s" % (dist_info, os.path.basename(p)), _read(p), False) for p in paths]


def build(out, library=None, licenses=(), dev=False):
    """The wheel, pure (the system's libnimbrel) or with `library` inside."""
    project = _project()
    dist_info = "%s-%s.dist-info" % (project["name"], project["version"])
    files = _package_files() + _license_files(dist_info, licenses)
    if library is None:
        return _write_wheel(out, files, "any", pure=True)
    platform = platform_tag(library, dev=dev)
    files.append(("%s/%s" % (PACKAGE, BUNDLED), _read(library), True))
    return _write_wheel(out, files, platform, pure=False)


# ---- PEP 517 and PEP 660 hooks.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return build(wheel_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth file naming this folder: the installed package is the source tree itself.
    files = [(PACKAGE + "_editable.pth", (HERE + "\n").encode(), False)]
    return _write_wheel(wheel_directory, files, "any", pure=True)


def main():
    parser = argparse.ArgumentParser(description="Writes the nimbrel wheel with libnimbrel inside.")
    parser.add_argument("--library", required=True, help="the libnimbrel.so.1 to bundle")
    parser.add_argument("--out", required=True, help="the folder to write the wheel into")
    parser.add_argument("--license", action="append", default=[],
                        help="a licence or notice file for the wheel's metadata")
    parser.add_argument("--dev", action="store_true",
                        help="tag a library that is not manylinux as linux_<arch>")
    arguments = parser.parse_args()
    print(os.path.join(arguments.out, build(arguments.out, arguments.library, arguments.license,
                                            arguments.dev)))


if __name__ == "__main__":
    sys.exit(main())
