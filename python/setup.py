"""Builds the extension module with the project's own CMake build.

The module runs the native plug-in in-process, so the package carries three native
files side by side: the module, the plug-in library it loads, and the headless dialog
layer both of them link. CMake builds them from the repository this folder sits in.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent
# The project's sources: the repository this folder sits in, or, in an sdist, the copy
# of them that the sdist carries in project/.
ROOT = HERE.parent if (HERE.parent / "plugin").is_dir() else HERE / "project"
# What an sdist copies of the repository: the sources the package's CMake build reads.
PROJECT_PARTS = ("CMakeLists.txt", "CMakePresets.json", "base", "cli", "cmake", "deconv", "host", "image",
                 "platform", "plugin", "psf", "psffit", "python/CMakeLists.txt", "python/src", "resources",
                 "restore", "starfield", "tool")


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(deconvolution VERSION ([0-9.]+)", text)
    return match.group(1) if match else "0.0.0"


class ProjectSdist(sdist):
    """An sdist that builds on its own: the package and, in project/, the repository's
    sources that its CMake build reads (only files git tracks, where git can tell)."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        tracked = None
        try:
            listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--", *PROJECT_PARTS],
                                    check=True, capture_output=True).stdout
            tracked = [name for name in listed.decode().split("\0") if name]
        except (OSError, subprocess.CalledProcessError):
            pass
        if tracked is None:  # not a git checkout: every file of those parts
            tracked = []
            for part in PROJECT_PARTS:
                path = ROOT / part
                tracked += [str(f.relative_to(ROOT)) for f in ([path] if path.is_file() else path.rglob("*"))
                            if f.is_file()]
        for name in tracked:
            target = Path(base_dir) / "project" / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, target)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (ROOT / "CMakeLists.txt").exists():
            raise RuntimeError(f"{ROOT} is not the project's source tree: install with "
                               "`pip install ./python` from the repository, or from its sdist")
        package_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DDECONV_BUILD_PYTHON=ON",
            "-DDECONV_BUILD_TESTS=OFF",
            "-DDECONV_BUILD_BENCH=OFF",
            "-DPYBIND11_FINDPYTHON=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        build = ["cmake", "--build", str(build_dir), "--target", "_native"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["-j", str(os.cpu_count() or 1)]
        install = ["cmake", "--install", str(build_dir), "--component", "python",
                   "--prefix", str(package_dir)]
        for command in (configure, build, install):
            subprocess.run(command, check=True)


setup(
    version=project_version(),
    ext_modules=[Extension("deconvolution._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "sdist": ProjectSdist},
    zip_safe=False,
)
