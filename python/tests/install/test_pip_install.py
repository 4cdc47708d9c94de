"""pip install of the repository into a fresh virtual environment: the kit
and the extension module are built by the package's build backend and both
modules import from the environment."""
import os
import shutil
import subprocess
import sys

SOURCE = os.environ.get("ZULTA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
WORK = os.environ.get("ZULTA_WORK_DIR", "/tmp/zulta_pip_install")


def run(cmd, **kw):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=WORK, **kw)
    assert proc.returncode == 0, f"{cmd}\n{proc.stdout[-6000:]}\n{proc.stderr[-6000:]}"
    return proc


def test_pip_install_into_fresh_venv():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    venv = os.path.join(WORK, "venv")
    run([sys.executable, "-m", "venv", venv])
    python = os.path.join(venv, "bin", "python")
    run([python, "-m", "pip", "install", "--disable-pip-version-check",
         os.path.abspath(SOURCE)], timeout=1700)
    proc = run([python, "-c", """
import os, sys, sysconfig
import zulta3debug as z
import _zulta3debug
prefix = os.path.realpath(sys.prefix)
for m in (z, _zulta3debug):
    assert os.path.realpath(m.__file__).startswith(prefix), m.__file__
# Named with the interpreter's extension suffix.
assert os.path.basename(_zulta3debug.__file__) == '_zulta3debug' + sysconfig.get_config_var('EXT_SUFFIX'), _zulta3debug.__file__
msg = z.DataMessage()
msg.setString('k', 'grüße')
assert msg.getString('k') == 'grüße'
assert _zulta3debug.SECOND_MS == 1000
print('IMPORTED', _zulta3debug.__file__)
"""])
    assert "IMPORTED" in proc.stdout
    shutil.rmtree(WORK, ignore_errors=True)
