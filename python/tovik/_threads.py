from __future__ import annotations

import queue
import threading
from collections.abc import Callable
from concurrent.futures import Executor, Future
from typing import Any, TypeVar

T = TypeVar("T")


class DaemonPool(Executor):
    """Threads for plain-function tasks.

    Daemon threads, unlike the standard pool's: a task stuck in a blocking
    call, already given up on by the worker's shutdown, must not keep the
    process from exiting.

    A thread cannot be stopped, so a call the worker gives up on (a timeout,
    an abort) runs on. Such a thread is stuck: it no longer counts towards
    `max_threads`, and another takes its place, so that the jobs behind it
    still find the threads they were promised. When its call ends at last,
    the thread serves again, or leaves if the pool is full without it.
    """

    def __init__(self, max_threads: int, name: str = "tovik-task") -> None:
        self._max = max(1, max_threads)
        self._name = name
        self._work: queue.SimpleQueue[tuple[Future[Any], Callable[[], Any]] | None] = queue.SimpleQueue()
        self._threads: set[threading.Thread] = set()
        self._started = 0
        # Threads waiting for work, less the queued calls no thread has yet:
        # negative while calls wait for a thread.
        self._idle = 0
        # Calls a thread is running, and whether they were given up on.
        self._running: dict[Future[Any], bool] = {}
        self._stuck = 0
        self._lock = threading.Lock()
        self._closed = False

    @property
    def stuck(self) -> int:
        """Threads still running a call that was given up on."""
        return self._stuck

    def submit(self, fn: Callable[..., T], /, *args: Any, **kwargs: Any) -> Future[T]:
        future: Future[T] = Future()
        with self._lock:
            if self._closed:
                raise RuntimeError("the task thread pool is shut down")
            self._work.put((future, lambda: fn(*args, **kwargs)))
            self._idle -= 1
            self._grow()
        return future

    def abandon(self, future: Future[Any]) -> bool:
        """Gives up on a call: True when a thread is running it, which then
        counts as stuck until the call ends; False when it has ended or never
        started (a cancelled future never starts)."""
        with self._lock:
            if self._running.get(future) is not False:
                return False
            self._running[future] = True
            self._stuck += 1
            self._grow()
            return True

    def _grow(self) -> None:
        """Starts threads for the calls waiting, up to the limit (lock held)."""
        while self._idle < 0 and len(self._threads) - self._stuck < self._max:
            thread = threading.Thread(target=self._serve, name=f"{self._name}-{self._started}", daemon=True)
            self._started += 1
            self._threads.add(thread)
            self._idle += 1
            thread.start()

    def _serve(self) -> None:
        me = threading.current_thread()
        while True:
            item = self._work.get()
            if item is None:
                with self._lock:
                    self._threads.discard(me)
                return
            future, call = item
            with self._lock:
                started = future.set_running_or_notify_cancel()
                if started:
                    self._running[future] = False
            if not started:
                with self._lock:
                    self._idle += 1
                del item, future, call
                continue
            error: BaseException | None = None
            result: Any = None
            try:
                result = call()
            except BaseException as e:
                error = e
            # Counted before the future says so: whoever waits on it then
            # sees the thread no longer stuck.
            with self._lock:
                leave = False
                if self._running.pop(future):
                    self._stuck -= 1
                    # A replacement took this thread's place meanwhile.
                    leave = len(self._threads) - self._stuck > self._max
                if leave:
                    self._threads.discard(me)
                else:
                    self._idle += 1
            if error is None:
                future.set_result(result)
            else:
                future.set_exception(error)
            del item, future, call, result, error
            if leave:
                return

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        with self._lock:
            self._closed = True
            threads = list(self._threads)
        for _ in threads:
            self._work.put(None)
        if wait:
            for thread in threads:
                thread.join()
