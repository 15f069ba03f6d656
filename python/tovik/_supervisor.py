"""Several worker processes for one queue, kept running.

The supervisor starts N worker processes with the spawn method (forking a
process whose core already runs threads is unsafe), restarts one that dies,
waiting longer each time one dies young so that a crash loop does not spin,
hands back at once the jobs a dead one held (see tovik._handback), and
passes SIGINT and SIGTERM on to the workers, which stop as a single worker
would: the first signal lets running jobs finish, a second hurries.
"""

from __future__ import annotations

import dataclasses
import logging
import multiprocessing
import multiprocessing.connection
import os
import signal
import socket
import time
import uuid
from collections.abc import Callable
from dataclasses import dataclass, field
from multiprocessing.process import BaseProcess
from types import FrameType

from tovik._handback import Handback
from tovik._runner import WorkerOptions, child_main

log = logging.getLogger("tovik.supervisor")

FORWARDED = (signal.SIGINT, signal.SIGTERM)


class RestartBackoff:
    """The wait before restarting a worker process that died: none after a
    long healthy run, otherwise doubling from `first` up to `cap`."""

    def __init__(self, first: float = 0.5, cap: float = 30.0, healthy_after: float = 30.0) -> None:
        self.first = first
        self.cap = cap
        self.healthy_after = healthy_after
        self._streak = 0

    def next_delay(self, uptime: float) -> float:
        if uptime >= self.healthy_after:
            self._streak = 0
            return 0.0
        delay = min(self.cap, self.first * 2.0**self._streak)
        self._streak += 1
        return delay


@dataclass
class _Slot:
    index: int
    backoff: RestartBackoff
    process: BaseProcess | None = None
    # Chosen here and new for every process, so that the jobs a dead one
    # held are known to be its own.
    worker_id: str = ""
    started_at: float = 0.0
    restart_at: float | None = None
    finished: bool = False
    exit_codes: list[int] = field(default_factory=list)


class Supervisor:
    def __init__(
        self,
        app: str,
        processes: int,
        options: WorkerOptions,
        log_level: str = "info",
        *,
        kill_grace: float = 10.0,
        backoff: Callable[[], RestartBackoff] = RestartBackoff,
        handback: Callable[[str, str], tuple[int, int] | None] | None = None,
    ) -> None:
        if processes < 1:
            raise ValueError(f"processes must be at least 1, got {processes}")
        self.app = app
        self.options = options
        self.log_level = log_level
        # After the shutdown timeout the workers need a moment to put their
        # jobs back; only then is a process that is still there killed.
        self.kill_grace = kill_grace
        self._handback = handback if handback is not None else Handback(app)
        self._ctx = multiprocessing.get_context("spawn")
        self._slots = [_Slot(i + 1, backoff()) for i in range(processes)]
        self._signals = 0
        self._kill_at: float | None = None

    def run(self) -> int:
        """Runs until a signal stops the workers (exit status 0) or, in burst
        mode, until every worker has finished (0 when all finished cleanly)."""
        reader, writer = socket.socketpair()
        reader.setblocking(False)
        writer.setblocking(False)
        previous = {sig: signal.signal(sig, _wake_only) for sig in FORWARDED}
        previous_fd = signal.set_wakeup_fd(writer.fileno(), warn_on_full_buffer=False)
        try:
            for slot in self._slots:
                self._start(slot)
            while not self._done():
                ready = multiprocessing.connection.wait(self._waitables(reader), self._timeout())
                if reader in ready:
                    self._on_signals(reader)
                self._reap()
                self._restart_due()
                self._kill_if_overdue()
        finally:
            signal.set_wakeup_fd(previous_fd)
            for sig, handler in previous.items():
                signal.signal(sig, handler)
            reader.close()
            writer.close()
        if self._signals:
            return 0
        return 0 if all(s.exit_codes and s.exit_codes[-1] == 0 for s in self._slots) else 1

    # ------------------------------------------------------------ processes

    def _start(self, slot: _Slot) -> None:
        options = self.options
        if options.metrics_port is not None:
            # One metrics port per process, kept across its restarts.
            options = dataclasses.replace(options, metrics_port=options.metrics_port + slot.index - 1)
        slot.worker_id = uuid.uuid4().hex[:12]
        process = self._ctx.Process(
            target=child_main,
            args=(self.app, options, self.log_level, os.getpid(), slot.worker_id),
            name=f"tovik-worker-{slot.index}",
            daemon=False,
        )
        process.start()
        slot.process = process
        slot.started_at = time.monotonic()
        slot.restart_at = None
        log.info("worker process %d started (pid %d)", slot.index, process.pid)

    def _reap(self) -> None:
        now = time.monotonic()
        for slot in self._slots:
            process = slot.process
            if process is None or process.exitcode is None:
                continue
            process.join()
            code = process.exitcode
            slot.process = None
            slot.exit_codes.append(code)
            if self._signals:
                log.info("worker process %d (pid %d) stopped with status %d", slot.index, process.pid, code)
                slot.finished = True
            elif self.options.burst and code == 0:
                log.info("worker process %d (pid %d) finished its burst", slot.index, process.pid)
                slot.finished = True
            else:
                delay = slot.backoff.next_delay(now - slot.started_at)
                log.warning(
                    "worker process %d (pid %d) died (%s); restarting it in %.1f s",
                    slot.index, process.pid, _describe_exit(code), delay,
                )
                slot.restart_at = now + delay
            if code != 0:
                self._hand_back(slot, process, code)

    def _hand_back(self, slot: _Slot, process: BaseProcess, code: int) -> None:
        # A clean exit returned its jobs itself; any other left them held
        # under a worker that no longer beats.
        released = self._handback(slot.worker_id, _describe_exit(code))
        if released is not None and released[0]:
            log.info(
                "worker process %d (pid %d) held %d job(s), %d of them running: handed back",
                slot.index, process.pid, released[0], released[1],
            )

    def _restart_due(self) -> None:
        if self._signals:
            return
        now = time.monotonic()
        for slot in self._slots:
            if slot.process is None and slot.restart_at is not None and slot.restart_at <= now:
                self._start(slot)

    def _alive(self) -> list[BaseProcess]:
        return [s.process for s in self._slots if s.process is not None]

    def _done(self) -> bool:
        return all(s.process is None and (s.finished or self._signals > 0) for s in self._slots)

    # ------------------------------------------------------------ signals

    def _on_signals(self, reader: socket.socket) -> None:
        try:
            data = reader.recv(4096)
        except BlockingIOError:
            return
        for signum in data:
            if signum not in FORWARDED:
                continue
            self._signals += 1
            name = signal.Signals(signum).name
            if self._signals == 1:
                log.info("%s: stopping %d worker process(es) gracefully", name, len(self._alive()))
                self._kill_at = time.monotonic() + self.options.shutdown_timeout + self.kill_grace
            else:
                log.info("%s again: telling the worker processes to hurry", name)
                self._kill_at = min(self._kill_at or float("inf"), time.monotonic() + self.kill_grace)
            for process in self._alive():
                if process.pid is not None:
                    try:
                        os.kill(process.pid, signum)
                    except ProcessLookupError:
                        pass

    def _kill_if_overdue(self) -> None:
        if self._kill_at is None or time.monotonic() < self._kill_at:
            return
        for process in self._alive():
            log.error("worker process pid %s did not stop in time; killing it", process.pid)
            process.kill()
        self._kill_at = None

    # ------------------------------------------------------------ waiting

    def _waitables(self, reader: socket.socket) -> list[socket.socket | int]:
        return [reader, *(p.sentinel for p in self._alive())]

    def _timeout(self) -> float | None:
        deadlines = [s.restart_at for s in self._slots if s.process is None and s.restart_at is not None]
        if self._kill_at is not None:
            deadlines.append(self._kill_at)
        if not deadlines:
            return None
        return max(0.0, min(deadlines) - time.monotonic())


def _wake_only(signum: int, frame: FrameType | None) -> None:
    # The signal's number reaches the loop through the wake-up socket.
    pass


def _describe_exit(code: int) -> str:
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit status {code}"


def run_processes(app: str, processes: int, options: WorkerOptions, log_level: str = "info") -> int:
    """Runs `processes` supervised worker processes; returns the exit status."""
    return Supervisor(app, processes, options, log_level).run()
