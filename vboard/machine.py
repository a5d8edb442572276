# SPDX-License-Identifier: MIT
"""What vboard/run needs of this machine, looked at before anything is built:
root, the programs of README.md's install line and, while the board's root
file system is still to be made, the namespaces it is made in. The first
that is missing is named, with what brings it."""
import importlib.util
import os
import shutil
import subprocess

TOOLS = {"qemu-system-arm": "qemu-system-arm", "arm-linux-gnueabi-gcc": "gcc-arm-linux-gnueabi",
         "make": "make", "flex": "flex", "bison": "bison", "bc": "bc", "mmdebstrap": "mmdebstrap",
         "mke2fs": "e2fsprogs", "unshare": "util-linux", "cmake": "cmake", "cpack": "cmake",
         "prometheus": "prometheus", "dpkg-deb": "dpkg", "mkfs.vfat": "dosfstools", "fsck.vfat": "dosfstools"}
MODULES = {"yaml": "python3-yaml"}
# What making the root does: a user namespace (its IDs mapped from outside,
# which takes root), a mount and a PID namespace, and a binfmt_misc of its own.
NAMESPACES = ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private", "--pid", "--fork",
              "--mount-proc", "sh", "-c", "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc"]


def problem(root_made):
    """Why vboard/run cannot run here, or None. ROOT_MADE: the board's root
    file system is in the cache, so no namespace is needed."""
    if os.geteuid() != 0:
        return "vboard/run needs root: the board's root file system is made in a user namespace mapped onto root"
    for tool, package in TOOLS.items():
        if not shutil.which(tool):
            return f"vboard/run needs {tool} (apt-get install {package})"
    for module, package in MODULES.items():
        if importlib.util.find_spec(module) is None:
            return f"vboard/run needs the Python module {module} (apt-get install {package})"
    return None if root_made else namespace_problem()


def namespace_problem():
    """None when this machine makes the namespaces the root is made in; else why not."""
    try:
        result = subprocess.run(NAMESPACES, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return f"vboard/run needs user, mount and PID namespaces: {' '.join(NAMESPACES[:9])} hung"
    if result.returncode == 0:
        return None
    return (f"vboard/run needs user, mount and PID namespaces with a binfmt_misc of their own to make the "
            f"board's root, which this machine refuses ({' '.join(NAMESPACES[:9])}: "
            f"{(result.stderr or result.stdout).strip() or result.returncode}); in a chroot or a container "
            "without them, bring a cache where the root is made ($VBOARD_CACHE)")
