#!/usr/bin/env python3
"""One commit, one image: builds the boot image a second time, from a copy
of the source tree into a build folder of its own, and holds it to the
image of the build under test.

  1. The second image equals the first byte for byte (another source
     folder and another build folder), and its version text carries the
     commit's build tag and date.
  2. A second build of the unchanged tree, and one after the folder is
     configured again, write no file at all.
  3. SOURCE_DATE_EPOCH, TOVAK_BUILD_USER and TOVAK_BUILD_HOST give the
     version text's date, user and host; only the setup code is built
     again for them.
  4. A changed message in one source file changes the image, and the new
     text is in it.

The copy holds the files that git knows of or would add (so uncommitted
edits are built as in the first build) and reaches zlib's source and the
repository's history through the original (GIT_DIR). Only the image's
targets are built; the host tools without sanitisers, which must not
matter to the image's bytes.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time


def run(cmd, env=None, cwd=None):
    r = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        print(r.stdout[-6000:])
        raise SystemExit(f"failed ({r.returncode}): {' '.join(cmd)}")
    return r.stdout


def git(source, *args):
    return subprocess.run(["git", "-C", source] + list(args), check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def version_text(image):
    data = open(image, "rb").read()
    offset = int.from_bytes(data[0x20E:0x210], "little") + 0x200
    return data[offset:data.index(b"\0", offset)].decode("ascii")


def utc_text(epoch):
    return time.strftime("%a %b %d %H:%M:%S UTC %Y", time.gmtime(epoch))


class Check:
    def __init__(self):
        self.failures = []

    def __call__(self, ok, message):
        print(("ok    " if ok else "FAIL  ") + message)
        if not ok:
            self.failures.append(message)


OUTPUT_SUFFIXES = (".o", ".a", ".elf", ".bin", ".layout", ".h", ".s", ".S", ".gz", ".map", ".efi")


def written_outputs(folder, since):
    """What the build wrote after the marker file: objects, libraries,
    programs, generated headers and sources, the image and its parts (not
    the build system's own bookkeeping, which a configure rewrites)."""
    out = []
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            if path == since or os.path.getmtime(path) <= os.path.getmtime(since):
                continue
            if name.endswith(OUTPUT_SUFFIXES) or name == "boot_image" or os.access(path, os.X_OK):
                out.append(os.path.relpath(path, folder))
    return sorted(out)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--source", required=True, help="the source tree under test")
    p.add_argument("--image", required=True, help="the boot image of the build under test")
    p.add_argument("--work", required=True, help="folder for the copy and the second build (emptied)")
    p.add_argument("--cmake", default="cmake")
    p.add_argument("--jobs", default="4")
    p.add_argument("cmake_args", nargs="*", help="the configure arguments of the build under test")
    a = p.parse_args()

    source = os.path.abspath(a.source)
    work = os.path.abspath(a.work)
    copy = os.path.join(work, "src")
    build = os.path.join(work, "build")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(copy)

    # Not the build folders, should one of them lie in the tree unignored.
    skip = tuple(os.path.join(os.path.abspath(d), "") for d in [os.path.dirname(a.image), work])
    files = git(source, "ls-files", "-z", "--cached", "--others", "--exclude-standard").split("\0")
    for rel in filter(None, files):
        src = os.path.join(source, rel)
        if not os.path.isfile(src) or src.startswith(skip):
            continue  # deleted in the working tree, or built
        os.makedirs(os.path.dirname(os.path.join(copy, rel)), exist_ok=True)
        shutil.copy2(src, os.path.join(copy, rel))
    os.symlink(os.path.join(source, "third_party"), os.path.join(copy, "third_party"))

    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env["GIT_DIR"] = git(source, "rev-parse", "--absolute-git-dir")
    configure = [a.cmake, "-S", copy, "-B", build] + a.cmake_args + ["-DTOVAK_SANITIZE=OFF"]
    targets = [a.cmake, "--build", build, "-j", a.jobs, "--target", "boot_image"]
    image = os.path.join(build, "boot_image")
    marker = os.path.join(build, "marker")
    check = Check()

    # 1. The same image from another source and build folder.
    run(configure, env)
    run(targets, env)
    first = open(a.image, "rb").read()
    second = open(image, "rb").read()
    check(first == second, f"the image from a second source and build folder equals {a.image}"
          f" ({len(second):#x} and {len(first):#x} bytes)")
    if first != second:
        at = next((i for i, (x, y) in enumerate(zip(first, second)) if x != y), min(len(first), len(second)))
        print(f"      first difference at {at:#x}; version texts {version_text(a.image)!r}"
              f" and {version_text(image)!r}")
    tag = git(source, "rev-parse", "--short=12", "HEAD")
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or git(source, "log", "-1", "--format=%ct")
    text = version_text(image)
    check(re.fullmatch(r"\d+(\.\d+)+ \(\S+@\S+\) #" + re.escape(f"{tag} {utc_text(int(epoch))}"), text)
          is not None, f"version text {text!r} ends in the commit's tag and date,"
          f" #{tag} {utc_text(int(epoch))}")

    # 2. Nothing is written when nothing changed, configured again or not.
    for what, steps in (("a second build", [targets]), ("a configure and a build", [configure, targets])):
        open(marker, "w").close()
        time.sleep(0.05)
        for step in steps:
            run(step, env)
        written = written_outputs(build, marker)
        check(not written, f"{what} of the unchanged tree writes nothing"
              + (f" (written: {', '.join(written[:12])})" if written else ""))

    # 3. The version text's date, user and host from the environment.
    fixed = 1691000000  # a Wednesday in August, a one-digit day
    env_fixed = dict(env, SOURCE_DATE_EPOCH=str(fixed), TOVAK_BUILD_USER="tester",
                     TOVAK_BUILD_HOST="reproducer.example")
    open(marker, "w").close()
    time.sleep(0.05)
    out = run(targets, env_fixed)
    text = version_text(image)
    want = f"(tester@reproducer.example) #{tag} Wed Aug 02 18:13:20 UTC 2023"
    check(text.endswith(" " + want) and text == version_text(a.image).split(" (")[0] + " " + want,
          f"with SOURCE_DATE_EPOCH={fixed} and the builder named: {text!r}")
    compiled = sorted(set(re.findall(r"Building \S+ object (\S+)", out)))
    check(compiled == ["setup/CMakeFiles/setup_target.dir/version_text.cpp.o"],
          f"only the version text compiles again for it (compiled: {', '.join(compiled) or 'nothing'})")

    # 4. A source change changes the image.
    needle, changed = "Decompressing Tovak", "Decompressing Tovaq"
    holders = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(copy, "decompressor"))
               for f in fs if f.endswith(".cpp") and needle in open(os.path.join(d, f), errors="replace").read()]
    check(len(holders) == 1, f"one decompressor source holds {needle!r} ({len(holders)} found)")
    if holders:
        with open(holders[0]) as f:
            code = f.read()
        with open(holders[0], "w") as f:
            f.write(code.replace(needle, changed))
        run(targets, env)
        third = open(image, "rb").read()
        check(third != first, f"with {os.path.relpath(holders[0], copy)} changed the image differs")
        check(changed.encode() in third and changed.encode() not in first,
              f"and holds {changed!r}, which the first image does not")

    if check.failures:
        print(f"{len(check.failures)} check(s) failed; the second build is in {build}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
