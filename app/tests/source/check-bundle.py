"""Checks the staged macOS bundle of the source module: its Info.plist parses, names
the executable that is there, and that executable is the module file of this build.
   check-bundle.py BUNDLE_DIR MODULE_FILE VERSION"""
import filecmp
import os
import plistlib
import sys

bundle, module, version = sys.argv[1:4]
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
extra = sorted(set(os.listdir(os.path.join(bundle, "Contents"))) - {"Info.plist", "MacOS"})
check(not extra, "unexpected files in Contents: %s" % extra)

for failure in failures:
    print("check-bundle: " + failure)
sys.exit(1 if failures else 0)
