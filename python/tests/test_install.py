"""The README's commands for a machine without a network, run as written: in
a directory of their own holding a copy of the package, with Debian's
python3 first on the PATH and no index to ask (pip is given none, and the
environment's proxy settings are dropped)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

import qzcomm

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SECTION = "## Installing without a network"


def readme_commands():
    """The shell blocks of the README's section on installing offline."""
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    section = text[start:end if end > 0 else len(text)]
    return re.findall(r"```sh\n(.*?)```", section, re.S)


@pytest.fixture
def fresh_tree():
    """A directory standing for the top of the source tree, with a copy of
    the package (so pip's build leaves nothing in the real one), and a home
    of its own."""
    with tempfile.TemporaryDirectory(prefix="qzpyinstall") as top:
        shutil.copytree(HERE, os.path.join(top, "python"),
                        ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and not k.startswith("PIP_")
               and k not in ("PYTHONPATH", "VIRTUAL_ENV")}
        env.update(HOME=top, PATH="/usr/bin:/bin", PYTHONDONTWRITEBYTECODE="1")
        # Where `make build` leaves the C library, which the README names:
        # here the library under test.
        built = os.path.join(top, "build", "linux-release", "src", "c_api")
        os.makedirs(built)
        os.symlink(os.path.realpath(qzcomm._native.library()._name),
                   os.path.join(built, "libqzcomm_c.so"))
        yield top, env


def test_the_readme_has_both_ways():
    blocks = readme_commands()
    assert len(blocks) == 2
    assert "PYTHONPATH=" in blocks[0]
    assert "--system-site-packages" in blocks[1] and "--no-index" in blocks[1]


@pytest.mark.parametrize("way", [0, 1], ids=["in-place", "virtual-environment"])
def test_the_readmes_offline_commands_work_as_written(fresh_tree, way):
    if not os.path.exists("/usr/bin/python3"):
        pytest.skip("not a Debian-like system: no /usr/bin/python3")
    top, env = fresh_tree
    script = readme_commands()[way]
    r = subprocess.run(["/bin/bash", "-euo", "pipefail", "-c", script], cwd=top, env=env,
                       capture_output=True, timeout=300)
    assert r.returncode == 0, (r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace"))
    # Each block ends by loading the package and the library it found.
    assert r.stdout.decode().splitlines()[-1] == qzcomm.library_version()
    if way == 1:
        # The installed package, not the copy beside it, and nothing asked
        # of any index.
        venv_python = os.path.join(top, ".venvs", "qzcomm", "bin", "python")
        where = subprocess.run([venv_python, "-c", "import qzcomm; print(qzcomm.__file__)"],
                               cwd="/", env=env, capture_output=True, timeout=60)
        assert where.returncode == 0, where.stderr
        assert "site-packages" in where.stdout.decode()
        assert os.path.exists(os.path.join(os.path.dirname(where.stdout.decode().strip()),
                                           "py.typed"))
