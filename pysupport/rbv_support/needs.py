# SPDX-License-Identifier: MIT
"""What a script needs from the machine, or a failure naming the Debian
package that brings it."""
import importlib
import shutil

from rbv_support.failure import fail


def need(tool, package):
    """The path of TOOL on PATH, or a failure naming the package that brings it."""
    return shutil.which(tool) or fail(f"{tool} is needed (apt-get install {package})")


def need_module(module, package):
    """The Python module MODULE, or a failure naming the package that brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        fail(f"the Python module {module} is needed (apt-get install {package})")
