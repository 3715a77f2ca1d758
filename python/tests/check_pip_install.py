"""What pip builds equals what the CMake build made: installs ./python with
`pip install --no-build-isolation` from a copy of the source tree (pip
builds in the tree; the checkout stays clean) into a folder of its own, and
compares streams and pixels of the two modules.  Then the same install with a
Python that has no numpy ends in one line that says so.

    check_pip_install.py SOURCE_ROOT WORK_DIR     (exit 77: no pip)
"""

import json
import shutil
import subprocess
import sys
from pathlib import Path

CHECK = r"""
import json, sys, numpy as np, zel
rng = np.random.default_rng(3)
y, x = np.mgrid[0:70, 0:90]
pic = np.dstack([(x * 3 + y) % 256, (x * y) % 256, rng.integers(0, 256, (70, 90))]).astype(np.uint8)
out = {"file": zel._zel.__file__}
for name, kw in [("lossless", dict(lossless=True)), ("bits", dict(bits=9000)),
                 ("psnr", dict(psnr=33)), ("grey", dict(size=900))]:
    data = zel.encode(pic[:, :, 0] if name == "grey" else pic, **kw)
    out[name] = [data.hex(), zel.decode(data, reduction=1).tobytes().hex()]
print(json.dumps(out))
"""


def run_check(env_path):
    env = {"PYTHONPATH": env_path, "PATH": "/usr/bin:/bin"}
    r = subprocess.run([sys.executable, "-c", CHECK], capture_output=True, text=True, env=env,
                       cwd="/")
    if r.returncode:
        sys.exit(f"check_pip_install: the module under {env_path} fails:\n{r.stderr}")
    return json.loads(r.stdout)


def check_without_numpy(tree, work):
    venv = work / "bare"
    if subprocess.run([sys.executable, "-m", "venv", str(venv)], capture_output=True).returncode:
        print("no venv with pip for", sys.executable, "; the check without numpy is skipped")
        return
    python = venv / "bin" / "python"
    r = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                        "--no-index", "--target", str(work / "bare-site"), str(tree / "python")],
                       capture_output=True, text=True)
    out = r.stdout + r.stderr
    ours = [line.strip() for line in out.splitlines() if "setup.py:" in line]
    assert r.returncode != 0, out
    assert ours == [f"setup.py: building zel needs numpy in this Python ({python}): apt install "
                    "python3-numpy, or pip install numpy"], out
    assert "Traceback" not in out, out
    print("without numpy:", ours[0])


def main():
    root, work = Path(sys.argv[1]), Path(sys.argv[2])
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode:
        print("no pip for", sys.executable)
        return 77
    shutil.rmtree(work, ignore_errors=True)
    tree = work / "tree"
    ignore = shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "*.so", "tests")
    shutil.copytree(root / "python", tree / "python", ignore=ignore)
    shutil.copytree(root / "codec", tree / "codec", ignore=shutil.ignore_patterns("tests"))
    shutil.copy(root / "CMakeLists.txt", tree / "CMakeLists.txt")
    site = work / "site"
    r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                        "--no-index", "--target", str(site), str(tree / "python")],
                       capture_output=True, text=True)
    if r.returncode:
        sys.exit(f"check_pip_install: pip failed:\n{r.stdout}\n{r.stderr}")
    theirs = run_check(str(site))
    ours = run_check(str(Path(__import__("zel").__file__).parent.parent))
    assert theirs.pop("file").startswith(str(site)), "pip's module was not the one imported"
    ours.pop("file")
    for name in ours:
        assert theirs[name] == ours[name], f"pip's build differs from CMake's: {name}"
    print("pip's module equals the build's:", ", ".join(ours))
    check_without_numpy(tree, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
