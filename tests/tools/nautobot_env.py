"""What the Nautobot tests need, built before the suite enters its network namespace (the
namespace has no route to PyPI), once per checkout:

    build/nautobot/venv/            Nautobot from PyPI, in a virtual environment of its own (its
                                    Django and Celery pins are not netsweep's business)
    build/nautobot/nautobot.dump    a migrated database with an admin user (pg_dump -Fc)

Nautobot's migrations take minutes; restoring the dump into a fresh cluster takes about a second,
so each test module starts a Nautobot of its own from it (tests/nautobotkit.py). A second call
finds both and does nothing.

    python tests/tools/nautobot_env.py [BUILD_DIR]

PostgreSQL (Debian's postgresql) refuses to run as root: run as root, its servers run as the
`postgres` user, in folders that user owns.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import nautobotkit  # noqa: E402

NAUTOBOT_REQUIREMENT = nautobotkit.NAUTOBOT_REQUIREMENT


def build_venv(venv: Path) -> None:
    stamp = venv / ".netsweep-nautobot"
    if stamp.exists() and stamp.read_text() == NAUTOBOT_REQUIREMENT:
        return
    shutil.rmtree(venv, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    pip = [str(venv / "bin" / "python"), "-m", "pip", "install", "--quiet"]
    subprocess.run([*pip, "--upgrade", "pip"], check=True)
    subprocess.run([*pip, NAUTOBOT_REQUIREMENT], check=True)
    stamp.write_text(NAUTOBOT_REQUIREMENT)


def build_dump(build: Path) -> None:
    dump = build / "nautobot.dump"
    stamp = build / "nautobot.dump.for"
    if dump.exists() and stamp.exists() and stamp.read_text() == NAUTOBOT_REQUIREMENT:
        return
    work = Path(tempfile.mkdtemp(prefix="dump-", dir=build))
    try:
        with nautobotkit.Database(work, build / "venv") as database:
            database.migrate()
            database.dump(work / "nautobot.dump")
        os.replace(work / "nautobot.dump", dump)
        stamp.write_text(NAUTOBOT_REQUIREMENT)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/nautobot").resolve()
    build.mkdir(parents=True, exist_ok=True)
    build_venv(build / "venv")
    build_dump(build)
    return 0


if __name__ == "__main__":
    sys.exit(main())
