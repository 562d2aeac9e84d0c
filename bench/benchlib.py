"""Shared helpers of the bench/*.py scripts.

The scripts measure whole vantrel runs (and the stock mariadb client) from
the outside: they generate a throw-away test root, run the built binaries and
print figures. Nothing here is part of the test suite or of CI.
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

# The parameters vantrel passes to every instance when a run sets none; a
# stand-alone instance started here gets the same ones, so both tools talk to
# an identically configured server.
DEFAULT_PARAMETERS = [
    "mysql_port_mode=random",
    "cpu_count=2",
    "memory_budget=2G",
    "datafile_size=1G",
    "log_disk_size=2G",
]


class Tools:
    """The binaries of one build tree."""

    def __init__(self, build_dir):
        build = Path(build_dir)
        if not build.is_absolute():
            build = REPO / build
        self.vantrel = build / "bin" / "vantrel"
        self.dovrix = build / "bin" / "dovrix-mariadb"
        for binary in (self.vantrel, self.dovrix):
            if not os.access(binary, os.X_OK):
                sys.exit(f"{binary} missing: build the targets vantrel and dovrix_adapter in {build} first")


def machine_line():
    """The core count and load that every figure must be read against."""
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"machine: nproc={os.cpu_count()} usable={len(os.sched_getaffinity(0))} load(1/5/15m)={load}"


def make_root(prefix):
    """A new temporary test root with its cases/ and a run directory."""
    root = Path(tempfile.mkdtemp(prefix=prefix))
    (root / "cases").mkdir()
    (root / "runs").mkdir()
    return root


def write_case(root, suite, name, test, result):
    """Writes SUITE/t/NAME.test and SUITE/r/NAME.result (result None: none)."""
    base = root / "cases" / suite if suite else root / "cases"
    (base / "t").mkdir(parents=True, exist_ok=True)
    (base / "r").mkdir(parents=True, exist_ok=True)
    (base / "t" / f"{name}.test").write_text(test)
    if result is not None:
        (base / "r" / f"{name}.result").write_text(result)


def vantrel_command(tools, root, dovrix=None, jobs=1, extra=(), cases=()):
    return [
        str(tools.vantrel),
        "--dovrix", str(dovrix or tools.dovrix),
        "--run-dir", str(root / "runs"),
        "--test-root", str(root),
        "-j", str(jobs),
        *extra,
        *cases,
    ]


def run_timed(command, **kwargs):
    """Runs a command to its end; returns (completed process, wall seconds)."""
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    return done, time.perf_counter() - start


def median(values):
    return statistics.median(values)


def write_wrapper(path, real_dovrix, log):
    """A dovrix executable that logs every start and execs the real adapter.

    The adapter execs mariadbd in turn, so the pid logged here is the pid of
    the server itself: one line "PID BASE-DIR" per instance start.
    """
    path.write_text(
        "#!/bin/sh\n"
        'base=""\n'
        'prev=""\n'
        'for arg in "$@"; do\n'
        '  [ "$prev" = "--base-dir" ] && base=$arg\n'
        "  prev=$arg\n"
        "done\n"
        f'echo "$$ $base" >>"{log}"\n'
        f'exec "{real_dovrix}" "$@"\n'
    )
    path.chmod(0o755)
    return path


def read_starts(log):
    """The (pid, base dir) pairs that a wrapper log holds."""
    if not log.exists():
        return []
    starts = []
    for line in log.read_text().splitlines():
        pid, _, base = line.partition(" ")
        starts.append((int(pid), base))
    return starts


def live_servers(marker):
    """Pids of processes whose command line contains MARKER (a unique temp path)."""
    found = subprocess.run(["pgrep", "-f", str(marker)], capture_output=True, text=True)
    mine = {os.getpid()}
    return [int(p) for p in found.stdout.split() if int(p) not in mine]


class StandaloneInstance:
    """One server started with the adapter directly, for the bare client.

    vantrel starts its instances the same way: the adapter command line in a
    directory of its own, which yields DIR/run/sql.sock and a TCP port that
    SELECT mysql_port() reports.
    """

    def __init__(self, tools, directory):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True)
        self.socket = self.directory / "run" / "sql.sock"
        self.console = open(self.directory / "console.log", "wb")
        arguments = [str(tools.dovrix), "--embedded", "--nodaemon", "--base-dir", str(self.directory)]
        for parameter in DEFAULT_PARAMETERS:
            arguments += ["--parameter", parameter]
        self.process = subprocess.Popen(
            arguments,
            cwd=self.directory,
            stdin=subprocess.DEVNULL,
            stdout=self.console,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        self._wait_ready()
        self.port = self.query("SELECT mysql_port()").strip()

    def client(self, tcp=False):
        """The stock client's command line for this instance, database test."""
        command = ["mariadb", "--no-defaults", "--batch", "-u", "root", "-D", "test"]
        if tcp:
            return command + ["--protocol=TCP", "-h", "127.0.0.1", "-P", self.port]
        return command + ["--protocol=SOCKET", "-S", str(self.socket)]

    def query(self, sql):
        done = subprocess.run(
            self.client() + ["--skip-column-names", "-e", sql], capture_output=True, text=True
        )
        if done.returncode != 0:
            raise RuntimeError(f"query {sql!r} failed: {done.stderr.strip()}")
        return done.stdout

    def _wait_ready(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"server ended early, see {self.directory}/console.log")
            if self.socket.exists():
                ping = subprocess.run(
                    self.client() + ["-e", "SELECT 1"], capture_output=True, text=True
                )
                if ping.returncode == 0:
                    return
            time.sleep(0.05)
        raise RuntimeError("server not ready within 30s")

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.console.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def remove_root(root):
    shutil.rmtree(root, ignore_errors=True)
