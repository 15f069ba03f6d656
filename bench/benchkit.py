"""What the Tovik benchmark scripts share: a private redis-server, the
server's own statistics, process figures and table printing.

Every benchmark compares against a baseline taken in the same run, because
absolute rates on a small shared machine drift from one minute to the next.
"""

from __future__ import annotations

import os
import resource
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

from tovik.testing import RedisServer  # noqa: E402

def start_server() -> RedisServer:
    """A private server on a free port; the caller stops it with close()."""
    return RedisServer().start()


class ServerStats:
    """INFO figures of one server, read through redis-py's plain client so
    that reading them costs the measured client nothing."""

    def __init__(self, port: int):
        import redis

        self.r = redis.Redis(host="127.0.0.1", port=port)

    def reset(self) -> None:
        self.r.config_resetstat()

    def commandstats(self) -> dict[str, dict[str, float]]:
        """{command: {"calls": n, "usec": n, ...}} without the cmdstat_ prefix."""
        raw = self.r.info("commandstats")
        return {name.removeprefix("cmdstat_"): fields for name, fields in raw.items()}

    def cpu(self) -> float:
        """The server's user plus system CPU seconds so far."""
        info = self.r.info("cpu")
        return float(info["used_cpu_user"]) + float(info["used_cpu_sys"])

    def used_memory(self) -> int:
        return int(self.r.info("memory")["used_memory"])

    def flush(self) -> None:
        self.r.flushall()

    def close(self) -> None:
        self.r.close()


def cpu_seconds() -> float:
    """This process's user plus system CPU seconds, all threads."""
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def rss_kib() -> int:
    """Resident size now, from /proc/self/status (VmRSS, in KiB)."""
    with open("/proc/self/status", "rb") as f:
        for line in f:
            if line.startswith(b"VmRSS:"):
                return int(line.split()[1])
    return 0


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(sorted_values, q: float) -> float:
    """Nearest-rank percentile of an already sorted list, q in [0, 100]."""
    if not sorted_values:
        return float("nan")
    k = max(0, min(len(sorted_values) - 1, int(round(q / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


def fmt_rate(x: float) -> str:
    return f"{x:,.0f}"


def print_table(headers: list[str], rows: list[list[object]], title: str | None = None) -> None:
    cells = [[str(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h) for i, h in enumerate(headers)]
    if title:
        print()
        print(title)
    line = "  ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(headers, widths)))
    print(line)
    print("-" * len(line))
    for r in cells:
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
    sys.stdout.flush()


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def machine_note() -> str:
    return f"{os.cpu_count()} CPUs, Python {sys.version.split()[0]}"


def machine_jiffies() -> tuple[int, int]:
    """(busy, total) jiffies of all CPUs together, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    total = sum(fields[:8])
    return total - idle, total


def machine_busy_cores(before: tuple[int, int], after: tuple[int, int]) -> float:
    """CPUs' worth of work the whole machine did between two snapshots:
    2.0 on this 2-CPU machine means both were busy throughout. Whatever is
    left after subtracting the benchmark's own processes is other work that
    took CPU from them, which is why absolute rates here drift."""
    busy = after[0] - before[0]
    total = after[1] - before[1]
    return busy / total * (os.cpu_count() or 1) if total else float("nan")


def context_switches() -> int:
    """Voluntary plus involuntary context switches of this process, all
    threads: each one is a thread that went to sleep waiting or was pushed
    off its CPU, and on a virtual machine each costs some microseconds."""
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_nvcsw + u.ru_nivcsw
