# SPDX-License-Identifier: GPL-2.0-or-later
"""Checks the staged macOS bundle of the source module: its Info.plist parses, names
the executable that is there, and that executable is the module file of this build;
its Resources hold the module's metadata file, of the bundle's identifier and version,
and its texts, locale/ with the same files as LOCALE_DIR (the module's data/locale).
   check-bundle.py BUNDLE_DIR MODULE_FILE VERSION LOCALE_DIR"""
import filecmp
import json
import os
import plistlib
import sys

bundle, module, version, locale_dir = sys.argv[1:5]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


check(os.path.basename(bundle) == "morvask.plugin", "the bundle is not named morvask.plugin: " + bundle)
with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
    info = plistlib.load(f)

expected = {
    "CFBundleExecutable": "morvask",
    "CFBundleIdentifier": "com.morvask.redacted-video",
    "CFBundlePackageType": "BNDL",
    "CFBundleShortVersionString": version,
    "CFBundleVersion": version,
}
for key, value in expected.items():
    check(info.get(key) == value, "%s is %r, not %r" % (key, info.get(key), value))

executable = os.path.join(bundle, "Contents", "MacOS", str(info.get("CFBundleExecutable")))
check(os.path.isfile(executable), "no executable at " + executable)
check(os.path.isfile(executable) and filecmp.cmp(executable, module, shallow=False),
      executable + " is not the module file " + module)
extra = sorted(set(os.listdir(os.path.join(bundle, "Contents"))) - {"Info.plist", "MacOS", "Resources"})
check(not extra, "unexpected files in Contents: %s" % extra)
resources = os.path.join(bundle, "Contents", "Resources")
check(os.path.isdir(resources) and sorted(os.listdir(resources)) == ["locale", "manifest.json"],
      "Contents/Resources does not hold manifest.json and locale/ alone")
locales = os.path.join(resources, "locale")
if os.path.isdir(locales):
    wanted = sorted(os.listdir(locale_dir))
    check(sorted(os.listdir(locales)) == wanted, "Contents/Resources/locale does not hold %s alone" % wanted)
    for name in wanted:
        staged = os.path.join(locales, name)
        check(os.path.isfile(staged) and filecmp.cmp(staged, os.path.join(locale_dir, name), shallow=False),
              "Contents/Resources/locale/%s is not the module's %s" % (name, name))
if os.path.isfile(os.path.join(resources, "manifest.json")):
    with open(os.path.join(resources, "manifest.json")) as f:
        manifest = json.load(f)
    for key, value in {"id": expected["CFBundleIdentifier"], "name": "morvask", "version": version}.items():
        check(manifest.get(key) == value, "the metadata's %s is %r, not %r" % (key, manifest.get(key), value))
    check(manifest.get("display_name") == info.get("CFBundleName"),
          "the metadata's display_name %r is not the bundle's name %r" % (manifest.get("display_name"),
                                                                          info.get("CFBundleName")))

for failure in failures:
    print("check-bundle: " + failure)
sys.exit(1 if failures else 0)
