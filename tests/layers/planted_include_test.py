#!/usr/bin/env python3
"""The layer check on scratch copies of the tree: each case plants one
include into one file and expects the check's verdict (and, on a refusal,
the planted file named in its output). Usage: planted_include_test.py ROOT"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(sys.argv[1])
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")

# (file to plant in, include planted, refused?)
CASES = [
    ("lib/util.h", "records/app_init_data.h", True),             # one layer up
    ("lib/platform/procinfo_linux.h", "lib/util.h", True),       # lib/platform is below lib
    ("job/vboxjob.h", "controller/vbox_common.h", True),          # the old circle
    ("controller/vbox_common.h", "harness/guestwarden.h", True),  # the top
    ("sim/client/options.cc", "controller/vbox_common.h", True),  # apart from the system
    ("sim/vboxmanage/faults.cc", "job/vboxjob.h", True),
    ("runtime/talox_api.cc", "crash/backtrace.h", False),      # same step
    ("harness/guestwarden.cc", "lib/util.h", False),              # downward
    ("tests/lib/util_test.cc", "harness/guestwarden.h", False),   # tests include anything
]


def copy_tree(dst):
    ignore = shutil.ignore_patterns("build", ".git")
    for name in os.listdir(ROOT):
        src = os.path.join(ROOT, name)
        if name in ("build", ".git"):
            continue
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(dst, name), ignore=ignore, symlinks=True)
        else:
            shutil.copy2(src, dst)


def main():
    failures = 0
    scratch = tempfile.mkdtemp(prefix="gw_layers_")
    try:
        copy_tree(scratch)
        clean = subprocess.run([sys.executable, CHECK, scratch], capture_output=True, text=True)
        if clean.returncode != 0:
            print("the unplanted copy is refused:\n" + clean.stdout)
            return 1
        for path, include, refused in CASES:
            target = os.path.join(scratch, path)
            if not os.path.isfile(target):
                print(f"{path}: no such file in the tree (case out of date)")
                failures += 1
                continue
            with open(target, encoding="utf-8") as f:
                original = f.read()
            with open(target, "a", encoding="utf-8") as f:
                f.write(f'\n#include "{include}"\n')
            r = subprocess.run([sys.executable, CHECK, scratch], capture_output=True, text=True)
            with open(target, "w", encoding="utf-8") as f:
                f.write(original)
            ok = (r.returncode == 1 and path + ":" in r.stdout) if refused else r.returncode == 0
            print(f"{'ok  ' if ok else 'FAIL'} {path} + {include}: exit {r.returncode}")
            if not ok:
                print(r.stdout)
                failures += 1
        # Without its rule line the check refuses to pass rather than check nothing.
        readme = os.path.join(scratch, "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        with open(readme, "w", encoding="utf-8") as f:
            f.write(text.replace("Layers:", "Floors:"))
        r = subprocess.run([sys.executable, CHECK, scratch], capture_output=True, text=True)
        print(f"{'ok  ' if r.returncode == 2 else 'FAIL'} README without its Layers line: "
              f"exit {r.returncode}")
        if r.returncode != 2:
            failures += 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
