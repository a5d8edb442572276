# SPDX-License-Identifier: MIT
"""What the board is made of: its kernel and its root file system, each cached
under a key of what it was made from, and the packages under test."""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import time

from board import note, run, start, stop

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
GUEST = os.path.join(HERE, "guest")
KERNEL_SOURCE = "/usr/src/linux-source-6.1.tar.xz"
CROSS_COMPILE = "arm-linux-gnueabi-"
# The board's root: Debian 12 for armel, with systemd, the node exporter that
# serves the report, cron and BusyBox for the boot without systemd (of Debian's
# BusyBox packages only busybox-static has crond), and udev, without which
# systemd-networkd leaves the network down.
ROOT_SUITE = "bookworm"
ROOT_PACKAGES = ["systemd", "systemd-sysv", "udev", "dbus", "prometheus-node-exporter", "cron", "busybox-static"]
ROOT_IMAGE_SIZE = "2G"
# The upgrade checks' packages are this build's package at these versions
# above its own.
NEXT_VERSIONS = ["+vboard1", "+vboard2"]
# Raise these when the way a cached part is made changes, so that no cache
# made the old way is taken.
KERNEL_RECIPE = "versatile_defconfig, kernel.config merged, zImage and dtbs: 1"
ROOT_RECIPE = "mmdebstrap --variant=apt, guest/customize, mke2fs: 1"


def key(*parts):
    digest = hashlib.sha256()
    for part in parts:
        digest.update(part if isinstance(part, bytes) else part.encode())
        digest.update(b"\0")
    return digest.hexdigest()[:16]


def read(path):
    with open(path, "rb") as file:
        return file.read()


def package_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                          text=True).stdout or stop(f"{package} is not installed (apt-get install {package})")


def cached(path, what):
    if os.path.exists(path):
        note(f"{what}: cached in {path}")
        return True
    note(f"{what}: building into {path}")
    return False


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def kernel(cache, logs, jobs):
    """zImage and versatile-pb.dtb from the mirror's kernel source, versatile_defconfig
    with kernel.config merged over it; every option of kernel.config must hold."""
    fragment = os.path.join(HERE, "kernel.config")
    compiler = subprocess.run([CROSS_COMPILE + "gcc", "--version"], capture_output=True, text=True).stdout
    made = os.path.join(cache, "kernel-" + key(package_version("linux-source-6.1"), compiler, read(fragment),
                                               KERNEL_RECIPE))
    if cached(made, "kernel"):
        return made
    began = time.monotonic()
    log = os.path.join(logs, "kernel.log")
    partial = fresh_dir(made + ".partial")
    run(["tar", "-xf", KERNEL_SOURCE, "-C", partial], log, "unpack the kernel source")
    tree = os.path.join(partial, "linux-source-6.1")
    make = ["make", "-C", tree, "ARCH=arm", f"CROSS_COMPILE={CROSS_COMPILE}"]
    run(make + ["versatile_defconfig"], log, "kernel versatile_defconfig")
    run([os.path.join(tree, "scripts/kconfig/merge_config.sh"), "-m", "-O", tree,
         os.path.join(tree, ".config"), fragment], log, "kernel merge_config", cwd=tree,
        env=dict(os.environ, ARCH="arm", CROSS_COMPILE=CROSS_COMPILE))
    run(make + ["olddefconfig"], log, "kernel olddefconfig")
    config = read(os.path.join(tree, ".config")).decode()
    for line in read(fragment).decode().splitlines():
        wanted = re.fullmatch(r"(CONFIG_\w+=.*)|# (CONFIG_\w+) is not set", line)
        if wanted and wanted.group(1) and wanted.group(1) not in config.splitlines():
            stop(f"kernel config: {wanted.group(1)} does not hold (a dependency is missing)")
        if wanted and wanted.group(2) and re.search(rf"^{wanted.group(2)}=", config, re.M):
            stop(f"kernel config: {wanted.group(2)} is still set")
    run(make + [f"-j{jobs}", "zImage", "dtbs"], log, "kernel build")
    done = fresh_dir(os.path.join(partial, "done"))
    for path in ("arch/arm/boot/zImage", "arch/arm/boot/dts/versatile-pb.dtb", ".config"):
        shutil.copy(os.path.join(tree, path), done)
    os.rename(done, made)
    shutil.rmtree(partial)
    note(f"kernel: built in {time.monotonic() - began:.0f} s")
    return made


def qemu_arm_static(cache, logs):
    """qemu-arm-static unpacked from its package, never installed: installing
    it would replace the machine's own binfmt handlers."""
    version = subprocess.run(["apt-cache", "show", "--no-all-versions", "qemu-user-static"], capture_output=True,
                             text=True).stdout
    version = re.search(r"^Version: (.*)$", version, re.M) or stop("apt-cache knows no qemu-user-static")
    made = os.path.join(cache, "qemu-user-static-" + key(version.group(1)))
    binary = os.path.join(made, "usr/bin/qemu-arm-static")
    if os.path.exists(binary):
        return binary
    partial = fresh_dir(made + ".partial")
    run(["apt-get", "download", "qemu-user-static"], os.path.join(logs, "root.log"), "apt-get download",
        cwd=partial)
    run(["dpkg-deb", "-x"] + glob.glob(os.path.join(partial, "*.deb")) + [os.path.join(partial, "x")],
        os.path.join(logs, "root.log"), "unpack qemu-user-static")
    os.rename(os.path.join(partial, "x"), made)
    shutil.rmtree(partial)
    return binary


def in_user_namespace(command, log, what, timeout):
    """Runs COMMAND as root of a new user and mount namespace with its own
    binfmt_misc, which is where qemu-arm-static is registered: the machine's
    own handlers stay as they are. The namespace maps the first 65536 IDs onto
    themselves, so that the root's files get their owners."""
    ready = "read go && mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && exec \"$@\""
    process = start(["unshare", "--user", "--mount", "--propagation", "private", "--pid", "--fork",
                     "--mount-proc", "sh", "-c", ready, "sh"] + command, log, stdin=subprocess.PIPE)
    # The namespace exists once the child has run; its maps come from outside.
    for _ in range(100):
        if process.poll() is not None:
            stop(f"{what}: unshare ended with {process.returncode} before its namespace was made (see {log})")
        if os.readlink(f"/proc/{process.pid}/ns/user") != os.readlink("/proc/self/ns/user"):
            break
        time.sleep(0.05)
    for name in ("uid_map", "gid_map"):
        with open(f"/proc/{process.pid}/{name}", "w") as file:
            file.write("0 0 65536\n")
    process.stdin.write(b"go\n")
    process.stdin.close()
    try:
        status = process.wait(timeout)
    except subprocess.TimeoutExpired:
        stop(f"{what}: not done within {timeout} s (see {log})")
    if status != 0:
        stop(f"{what}: exit status {status} (see {log})")


def root_dir(cache):
    """Where the board's root is cached, under the key of what it is made from."""
    guest_files = b"".join(read(path) for path in sorted(glob.glob(os.path.join(GUEST, "*"))))
    mirror = os.environ.get("RBV_DEBIAN_MIRROR", "")
    return os.path.join(cache, "root-" + key(ROOT_SUITE, " ".join(ROOT_PACKAGES), mirror, guest_files,
                                             ROOT_RECIPE, ROOT_IMAGE_SIZE))


def root_image(cache, logs):
    """An ext4 image of the board's root, made by mmdebstrap for armel."""
    mirror = os.environ.get("RBV_DEBIAN_MIRROR", "")
    made = root_dir(cache)
    if cached(made, "root"):
        return os.path.join(made, "root.img")
    began = time.monotonic()
    log = os.path.join(logs, "root.log")
    emulator = qemu_arm_static(cache, logs)
    partial = fresh_dir(made + ".partial")
    tree = os.path.join(partial, "root")
    register = (r"printf ':qemu-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00:"
                r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:"
                f"{emulator}:F' >/proc/sys/fs/binfmt_misc/register")
    mmdebstrap = ["mmdebstrap", "--mode=root", "--arch=armel", "--variant=apt", "--skip=check/qemu",
                  "--include=" + ",".join(ROOT_PACKAGES),
                  f"--customize-hook=sh {os.path.join(GUEST, 'customize')} \"$1\"", ROOT_SUITE, tree]
    if mirror:
        mmdebstrap.append(mirror)
    in_user_namespace(["sh", "-c", register + ' && exec "$@"', "sh"] + mmdebstrap, log, "mmdebstrap", 1800)
    image = os.path.join(partial, "root.img")
    run(["mke2fs", "-q", "-t", "ext4", "-L", "vboard", "-d", tree, image, ROOT_IMAGE_SIZE], log, "mke2fs")
    done = fresh_dir(os.path.join(partial, "done"))
    os.rename(image, os.path.join(done, "root.img"))
    os.rename(done, made)
    shutil.rmtree(partial)
    note(f"root: built in {time.monotonic() - began:.0f} s")
    return os.path.join(made, "root.img")


def packages(build, logs, jobs):
    """The armel packages of this tree, and the same package at higher
    versions for the upgrades: {version: path}, lowest first, and the
    simulator that stands in for the board maker's library."""
    log = os.path.join(logs, "packages.log")
    armel = os.path.join(build, "armel")
    out = fresh_dir(os.path.join(build, "packages"))
    run(["cmake", "--preset", "armel", "-B", armel, "-DBUILD_TESTING=OFF"], log, "configure armel", cwd=SOURCE)
    run(["cmake", "--build", armel, f"-j{jobs}"], log, "build armel", cwd=SOURCE)
    run(["cpack", "--config", os.path.join(armel, "CPackConfig.cmake"), "-B", out], log, "cpack armel", cwd=SOURCE)
    found = glob.glob(os.path.join(out, "read-board-versions_*_armel.deb"))
    if len(found) != 1:
        stop(f"cpack made {found} in {out}")
    this = found[0]
    version = subprocess.run(["dpkg-deb", "-f", this, "Version"], capture_output=True, text=True).stdout.strip()
    made = {version: this}
    for suffix in NEXT_VERSIONS:
        made[version + suffix] = next_version(this, version + suffix, out, log)
    simulator = os.path.realpath(os.path.join(armel, "sim", "libqen_mil.so.24"))
    return made, simulator


def next_version(deb, version, out, log):
    """The package of this tree at VERSION. Until a build can be given its
    version, the same package with its control file's version raised."""
    tree = fresh_dir(os.path.join(out, "next"))
    run(["dpkg-deb", "-R", deb, tree], log, "unpack the package")
    control = os.path.join(tree, "DEBIAN", "control")
    text = read(control).decode()
    with open(control, "w") as file:
        file.write(re.sub(r"(?m)^Version: .*$", f"Version: {version}", text))
    path = os.path.join(out, f"read-board-versions_{version}_armel.deb")
    run(["dpkg-deb", "--root-owner-group", "-b", tree, path], log, "repack the package")
    shutil.rmtree(tree)
    return path


def payload_image(work, files, logs):
    """A small read-only disk with what the checks bring onto the board."""
    tree = fresh_dir(os.path.join(work, "payload"))
    for name, path in files.items():
        shutil.copy(path, os.path.join(tree, name))
    for path in glob.glob(os.path.join(HERE, "checks", "*")):
        shutil.copy(path, tree)
    image = os.path.join(work, "payload.img")
    if os.path.exists(image):
        os.remove(image)
    run(["mke2fs", "-q", "-t", "ext4", "-L", "payload", "-d", tree, image, "64M"],
        os.path.join(logs, "packages.log"), "mke2fs payload")
    return image
