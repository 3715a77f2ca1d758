"""Builds the extension zel._zel from the codec's own sources.

The package lives in the ZEL source tree (python/ beside codec/), and pip
builds it there: `pip install ./python` where the package index is reachable
(pyproject.toml names every build requirement), offline
`pip install --no-build-isolation ./python` with Debian's setuptools, numpy
and cmake.  The codec's
static library is built by the tree's own CMake build (cmake is needed) and
linked into the extension, so the installed module needs no libwavelet.so
beside it and makes the same streams as zeltool.
"""

import os
import runpy
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CODEC = ROOT / "codec"
def project_version():
    # CMake's project version, which configuring the tree writes into _version.py.
    return runpy.run_path(str(HERE / "zel" / "_version.py"))["VERSION"]


if not (CODEC / "include" / "zel.h").exists():
    sys.exit(f"setup.py: the codec's sources are not at {CODEC}; build from the ZEL source tree")


class BuildExt(build_ext):
    """Builds the codec's static library with its own CMake build (the
    compiler options of every stage and kernel live there, once) and links
    it into the extension."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "codec-build"
        jobs = os.environ.get("ZEL_BUILD_JOBS") or str(min(os.cpu_count() or 1, 6))
        off = ["-DZEL_TESTS=OFF", "-DZEL_BENCH=OFF", "-DZEL_PROGRAMS=OFF", "-DZEL_EXAMPLES=OFF",
               "-DZEL_INSTALL=OFF", "-DCMAKE_BUILD_TYPE=Release",
               "-DCMAKE_POSITION_INDEPENDENT_CODE=ON"]
        try:
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *off], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", str(build), "--target", "wavelet_static",
                            "-j", jobs], check=True, stdout=subprocess.DEVNULL)
        except (OSError, subprocess.CalledProcessError) as e:
            sys.exit(f"setup.py: building the codec with cmake failed: {e}")
        ext.extra_objects = [str(build / "codec" / "libwavelet_static.a")] + list(ext.extra_objects or [])
        super().build_extension(ext)


def numpy_include():
    try:
        import numpy
    except ImportError:
        sys.exit("setup.py: building zel needs numpy in this Python "
                 f"({sys.executable}): apt install python3-numpy, or pip install numpy")
    return numpy.get_include()


setup(
    version=project_version(),
    ext_modules=[Extension(
        "zel._zel", ["zel/_zel.c"],
        include_dirs=[str(CODEC / "include"), numpy_include()],
        extra_compile_args=["-fvisibility=hidden"],
        extra_link_args=["-pthread"],
        language="c++",
        depends=[str(CODEC / "include" / "zel.h"), str(CODEC / "include" / "wavelet.h")]
        + [str(p) for p in sorted(CODEC.glob("*.cpp"))],
    )],
    cmdclass={"build_ext": BuildExt},
)
