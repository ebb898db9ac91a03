"""Writes the .meta file Unity needs beside every file and folder of a package (an immutable
package's assets without one are ignored), and checks that none is missing.

    metas.py <package folder>

GUIDs are derived from the package's name and the asset's path, so that each release gives an
asset the same GUID and projects' references to it hold. The native plugins in
Runtime/Plugins/x86_64 are set for their platform: a .so for the Linux player and editor, a .dll
for the Windows ones, x86_64 only."""

import hashlib
import json
import os
import sys

SIMPLE = """fileFormatVersion: 2
guid: {guid}
{importer}:
  externalObjects: {{}}
  userData: 
  assetBundleName: 
  assetBundleVariant: 
"""

FOLDER = """fileFormatVersion: 2
guid: {guid}
folderAsset: yes
DefaultImporter:
  externalObjects: {{}}
  userData: 
  assetBundleName: 
  assetBundleVariant: 
"""

SCRIPT = """fileFormatVersion: 2
guid: {guid}
MonoImporter:
  externalObjects: {{}}
  serializedVersion: 2
  defaultReferences: []
  executionOrder: 0
  icon: {{instanceID: 0}}
  userData: 
  assetBundleName: 
  assetBundleVariant: 
"""

PLUGIN = """fileFormatVersion: 2
guid: {guid}
PluginImporter:
  externalObjects: {{}}
  serializedVersion: 2
  iconMap: {{}}
  executionOrder: {{}}
  defineConstraints: []
  isPreloaded: 0
  isOverridable: 0
  isExplicitlyReferenced: 0
  validateReferences: 1
  platformData:
  - first:
      : Any
    second:
      enabled: 0
      settings:
        Exclude Editor: 0
        Exclude Linux64: {exclude_linux}
        Exclude OSXUniversal: 1
        Exclude Win: 1
        Exclude Win64: {exclude_windows}
  - first:
      Any: 
    second:
      enabled: 0
      settings: {{}}
  - first:
      Editor: Editor
    second:
      enabled: 1
      settings:
        CPU: x86_64
        DefaultValueInitialized: true
        OS: {os}
  - first:
      Standalone: Linux64
    second:
      enabled: {linux}
      settings:
        CPU: {linux_cpu}
  - first:
      Standalone: OSXUniversal
    second:
      enabled: 0
      settings:
        CPU: None
  - first:
      Standalone: Win
    second:
      enabled: 0
      settings:
        CPU: None
  - first:
      Standalone: Win64
    second:
      enabled: {windows}
      settings:
        CPU: {windows_cpu}
  userData: 
  assetBundleName: 
  assetBundleVariant: 
"""


def plugin(guid, name):
    linux = name.endswith(".so")
    return PLUGIN.format(guid=guid, os="Linux" if linux else "Windows",
                         linux=int(linux), windows=int(not linux),
                         exclude_linux=int(not linux), exclude_windows=int(linux),
                         linux_cpu="x86_64" if linux else "None",
                         windows_cpu="None" if linux else "x86_64")


def meta(package, relative, is_folder):
    guid = hashlib.md5(("%s/%s" % (package, relative)).encode()).hexdigest()
    name = os.path.basename(relative)
    if is_folder:
        return FOLDER.format(guid=guid)
    if relative.startswith("Runtime/Plugins/x86_64/"):
        return plugin(guid, name)
    if name.endswith(".cs"):
        return SCRIPT.format(guid=guid)
    if name.endswith(".asmdef"):
        return SIMPLE.format(guid=guid, importer="AssemblyDefinitionImporter")
    if relative == "package.json":
        return SIMPLE.format(guid=guid, importer="PackageManifestImporter")
    if name.endswith((".md", ".txt", ".json")):
        return SIMPLE.format(guid=guid, importer="TextScriptImporter")
    return SIMPLE.format(guid=guid, importer="DefaultImporter")


def main(root):
    with open(os.path.join(root, "package.json")) as file:
        package = json.load(file)["name"]
    assets = []
    for folder, folders, files in os.walk(root):
        for name in folders + [f for f in files if not f.endswith(".meta")]:
            path = os.path.join(folder, name)
            assets.append((os.path.relpath(path, root), os.path.isdir(path)))
    guids = set()
    for relative, is_folder in sorted(assets):
        text = meta(package, relative, is_folder)
        guids.add(text.split("guid: ")[1].split("\n")[0])
        with open(os.path.join(root, relative + ".meta"), "w") as file:
            file.write(text)
    if len(guids) != len(assets):
        sys.exit("metas: two assets share a GUID")
    stray = [os.path.join(folder, f) for folder, _, files in os.walk(root) for f in files
             if f.endswith(".meta") and not os.path.exists(os.path.join(folder, f[:-5]))]
    if stray:
        sys.exit("metas: .meta files without their asset: " + ", ".join(stray))
    print("unity: %d assets, each with its .meta" % len(assets))


if __name__ == "__main__":
    main(sys.argv[1])
