"""Builds the extension zel._zel from the codec's own sources.

The package lives in the ZEL source tree (python/ beside codec/), and pip
builds it there: `pip install --no-build-isolation ./python`.  The codec's
C++ files are compiled into the extension itself, with the flags the CMake
build gives them, so the installed module needs no libwavelet.so beside it
and makes the same streams as zeltool.
"""

import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CODEC = ROOT / "codec"
# The order of the codec's CMakeLists; -O3 where the hot loops are written to vectorise.
CODEC_SOURCES = ["util.cpp", "bitstream.cpp", "transform.cpp", "layout.cpp", "analysis.cpp",
                 "analysis_kernels.cpp", "allocation.cpp", "encoder.cpp", "decoder.cpp",
                 "decoder_kernels.cpp", "zel.cpp"]
OPTIMISED = {"analysis_kernels.cpp", "decoder_kernels.cpp", "transform.cpp"}


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    m = re.search(r"project\(\s*zel\s+VERSION\s+([0-9.]+)", text)
    if not m:
        sys.exit(f"setup.py: no project version in {ROOT / 'CMakeLists.txt'}")
    return m.group(1)


if not (CODEC / "include" / "zel.h").exists():
    sys.exit(f"setup.py: the codec's sources are not at {CODEC}; build from the ZEL source tree")


class BuildExt(build_ext):
    """Compiles the codec, file by file and in parallel, into objects that
    the extension links in."""

    def build_extension(self, ext):
        gen = Path(self.build_temp) / "generated"
        gen.mkdir(parents=True, exist_ok=True)
        header = gen / "zel_version.h"
        text = (CODEC / "version.h.in").read_text().replace("@PROJECT_VERSION@", project_version())
        if not header.exists() or header.read_text() != text:
            header.write_text(text)
        flags = ["-std=c++17", "-fPIC", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                 "-fno-rtti", "-DNDEBUG", "-pthread"]
        include = [str(CODEC), str(CODEC / "include"), str(gen)]

        def compile_one(name):
            extra = flags + ["-O3" if name in OPTIMISED else "-O2"]
            extra.append("-fexceptions" if name == "zel.cpp" else "-fno-exceptions")
            return self.compiler.compile([str(CODEC / name)], output_dir=self.build_temp,
                                         include_dirs=include, extra_postargs=extra,
                                         depends=[str(p) for p in CODEC.glob("*.h")])

        jobs = int(os.environ.get("ZEL_BUILD_JOBS", "0")) or min(os.cpu_count() or 1, 6)
        with ThreadPoolExecutor(jobs) as pool:
            objects = [o for objs in pool.map(compile_one, CODEC_SOURCES) for o in objs]
        ext.extra_objects = objects + list(ext.extra_objects or [])
        super().build_extension(ext)


def numpy_include():
    import numpy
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
        + [str(CODEC / n) for n in CODEC_SOURCES],
    )],
    cmdclass={"build_ext": BuildExt},
)
