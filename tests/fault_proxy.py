"""A TCP relay in front of Redis that injects network faults on demand.

Each client of a test gets a route of its own (a listening port), so that
faults and their effects can be told apart per process. The relay runs its
own event loop on a thread; every method is safe to call from the test's
thread.

Faults, each counted under its kind in `faults` when it takes effect:

- "reset": a connection is cut at once, both sides with a TCP reset.
- "reset mid-reply" / "reset mid-request": the next chunk the connection
  carries that way is passed on only up to a random byte, then both sides are
  reset; a reply (or a command) arrives cut short.
- "delay": for 100 to 300 ms nothing is passed on over a route (or all);
  what arrives meanwhile is held back, in order, not lost.
- "half-open": every byte of a route, both ways and on new connections
  too, is read and thrown away while the sockets stay open. When it ends,
  those connections are reset: bytes were lost in the middle of their
  streams, so passing later ones on would splice commands together.
- "frozen": one connection goes silent both ways, its sockets open, as
  behind a dead NAT entry, until it is thawed; what it carried meanwhile is
  held back, not lost.
- "lost at a request": the first request of a route that a test's predicate
  picks out reaches the server (or, told so, does not); its reply never
  comes back and the connection is cut, as one lost at that very moment.

Apart from these deliberate cuts, every byte is passed on unchanged and in
order. `cut_offs(route)` lists the intervals (system-wide monotonic clock)
during which a route could not reach Redis at all: half-open windows, delay
bursts and outages that the test reports with `note_outage`. A reset is not
a cut-off: the client can connect again at once.
"""

from __future__ import annotations

import asyncio
import random
import socket
import struct
import threading
import time
from collections import Counter
from collections.abc import Callable

_CHUNK = 1 << 16
# Long enough for the client to have read the part of a reply it was given
# before the reset arrives.
_CUT_PAUSE_S = 0.005
# Long enough for the server to have run a request that is passed on before
# its connection is lost.
_LOSS_PAUSE_S = 0.3


class _Route:
    def __init__(self, name: str) -> None:
        self.name = name
        self.server: asyncio.base_events.Server | None = None
        self.port = 0
        self.links: set[_Link] = set()
        self.held_until = 0.0
        self.swallowing = False
        self.cut_offs: list[tuple[float, float]] = []
        # Every connection the route took, in order, open or not.
        self.accepted: list[_Link] = []
        # An armed "lost at a request": (picks the request, pass it on).
        self.loses_at: tuple[Callable[[bytes], bool], bool] | None = None


class _Link:
    """One client connection and its connection to Redis."""

    def __init__(self, route: _Route, client: asyncio.StreamWriter) -> None:
        self.route = route
        self.client = client
        self.upstream: asyncio.StreamWriter | None = None
        self.closed = False
        self.swallowing = route.swallowing
        # Direction ("reply" or "request") of an armed cut, and its kind.
        self.cut: str | None = None
        self.last_traffic = 0.0
        self.flowing = asyncio.Event()
        self.flowing.set()
        # Replies are dropped: the request they answer was lost.
        self.deaf = False


def _reset(writer: asyncio.StreamWriter | None) -> None:
    if writer is None:
        return
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            # Linger 0: close sends a reset, not an orderly end of stream.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


class FaultProxy:
    def __init__(self, upstream_port: int, seed: int = 0) -> None:
        self.upstream_port = upstream_port
        self.rng = random.Random(seed)
        self.faults: Counter[str] = Counter()
        # (when, route, kind) of every fault, for telling what preceded a failure.
        self._events: list[tuple[float, str, str]] = []
        self.global_held_until = 0.0
        self._routes: dict[str, _Route] = {}
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="fault-proxy", daemon=True)

    # -- life ----------------------------------------------------------------

    def start(self) -> FaultProxy:
        self._thread.start()
        return self

    def close(self) -> None:
        if not self._thread.is_alive():
            return
        try:
            self._call(self._close(), 10)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            if not self._thread.is_alive():
                self._loop.close()

    def __enter__(self) -> FaultProxy:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _call(self, coro, timeout: float = 10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def _run(self, fn, *args):
        """Run a plain function on the relay's loop and return its value."""
        async def call():
            return fn(*args)
        return self._call(call())

    async def _close(self) -> None:
        for route in self._routes.values():
            if route.server is not None:
                route.server.close()
            for link in list(route.links):
                self._cut(link)
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    # -- routes ----------------------------------------------------------------

    def add_route(self, name: str) -> str:
        """Open a route and return the Redis URL its client should use."""
        async def listen():
            route = _Route(name)
            route.server = await asyncio.start_server(
                lambda r, w: self._serve(route, r, w), "127.0.0.1", 0)
            route.port = route.server.sockets[0].getsockname()[1]
            self._routes[name] = route
            return route.port
        port = self._call(listen())
        return f"redis://127.0.0.1:{port}/0"

    def routes(self) -> list[str]:
        return self._run(lambda: list(self._routes))

    def open_links(self, route: str | None = None) -> int:
        return self._run(lambda: sum(
            1 for r in self._routes.values() if route in (None, r.name) for link in r.links if not link.closed))

    # -- faults -------------------------------------------------------------------

    def reset(self, where: str = "now", route: str | None = None, busy_within_s: float = 1.0) -> bool:
        """Cut a connection of `route` (any route when None), picked at random
        among those that carried traffic lately: at once (`where` "now"), or
        in the middle of the next chunk going that way ("reply" or
        "request"). An armed cut that finds no traffic within a second
        becomes a plain reset. False when no connection qualified."""
        def pick():
            now = time.monotonic()
            links = [link for r in self._routes.values() if route in (None, r.name)
                     for link in r.links if not link.closed and not link.swallowing and link.upstream is not None]
            busy = [link for link in links if now - link.last_traffic <= busy_within_s] or links
            if not busy:
                return False
            link = self.rng.choice(sorted(busy, key=id))
            if where == "now":
                self._count("reset", link.route.name)
                self._cut(link)
            else:
                link.cut = where
                self._loop.call_later(1.0, self._cut_if_armed, link)
            return True
        if where not in ("now", "reply", "request"):
            raise ValueError(f"where must be now, reply or request, got {where!r}")
        return self._run(pick)

    def delay(self, seconds: float, route: str | None = None) -> None:
        """Hold every byte of `route` (of all routes when None) for `seconds`."""
        def hold():
            now = time.monotonic()
            until = now + seconds
            self._count("delay", route or "*")
            for r in self._routes.values():
                if route in (None, r.name):
                    r.cut_offs.append((now, until))
                    if route is not None:
                        r.held_until = max(r.held_until, until)
            if route is None:
                self.global_held_until = max(self.global_held_until, until)
        self._run(hold)

    def half_open(self, route: str, seconds: float) -> None:
        """Swallow every byte of `route` for `seconds`, then reset its
        connections from that time and let new ones through again."""
        def begin():
            r = self._routes[route]
            start = time.monotonic()
            self._count("half-open", route)
            r.swallowing = True
            for link in r.links:
                link.swallowing = True
            self._loop.call_later(seconds, end, r, start)

        def end(r: _Route, start: float):
            r.swallowing = False
            r.cut_offs.append((start, time.monotonic()))
            for link in list(r.links):
                if link.swallowing:
                    self._cut(link)
        self._run(begin)

    def connections(self, route: str) -> int:
        """How many connections `route` took so far, open or not."""
        return self._run(lambda: len(self._routes[route].accepted))

    def freeze(self, route: str, index: int) -> None:
        """Silence the `index`-th connection of `route` (0: its first) both
        ways until `thaw`; its sockets stay open."""
        def begin():
            self._count("frozen", route)
            self._routes[route].accepted[index].flowing.clear()
        self._run(begin)

    def thaw(self, route: str, index: int) -> None:
        self._run(lambda: self._routes[route].accepted[index].flowing.set())

    def lose_at(self, route: str, picks: Callable[[bytes], bool], forward: bool = True) -> None:
        """Lose a connection of `route` at the first request (a chunk from
        the client) that `picks` is true for: passed on to the server when
        `forward`, then no reply, and the connection cut. Counted once taken."""
        def arm():
            self._routes[route].loses_at = (picks, forward)
        self._run(arm)

    def note_outage(self, start: float, end: float) -> None:
        """Redis itself was away from `start` to `end`: every route was cut off."""
        def note():
            self._events.append((start, "*", "outage"))
            for r in self._routes.values():
                r.cut_offs.append((start, end))
        self._run(note)

    def cut_offs(self, route: str) -> list[tuple[float, float]]:
        """The route's cut-off intervals, overlapping ones merged."""
        def merged():
            spans = sorted(self._routes[route].cut_offs)
            out: list[tuple[float, float]] = []
            for a, b in spans:
                if out and a <= out[-1][1]:
                    out[-1] = (out[-1][0], max(out[-1][1], b))
                else:
                    out.append((a, b))
            return out
        return self._run(merged)

    def events(self, route: str, start: float, end: float) -> list[tuple[float, str]]:
        """Faults that hit `route` (or all routes) between `start` and `end`."""
        return self._run(lambda: [(at, kind) for at, name, kind in self._events
                                  if name in (route, "*") and start <= at <= end])

    # -- relaying ---------------------------------------------------------------

    def _count(self, kind: str, route: str) -> None:
        self.faults[kind] += 1
        self._events.append((time.monotonic(), route, kind))

    def _cut(self, link: _Link) -> None:
        if link.closed:
            return
        link.closed = True
        link.route.links.discard(link)
        _reset(link.client)
        _reset(link.upstream)

    def _cut_if_armed(self, link: _Link) -> None:
        if link.cut is not None and not link.closed:
            self._count("reset", link.route.name)
            self._cut(link)

    async def _serve(self, route: _Route, client_r: asyncio.StreamReader, client_w: asyncio.StreamWriter) -> None:
        link = _Link(route, client_w)
        route.links.add(link)
        route.accepted.append(link)
        if link.swallowing:
            # A half-open route takes the connection and says nothing.
            await self._pump(link, client_r, None, "request")
            return
        try:
            up_r, up_w = await asyncio.open_connection("127.0.0.1", self.upstream_port)
        except OSError:
            self._cut(link)  # Redis is away: the client sees its connection refused
            return
        link.upstream = up_w
        if link.closed:
            _reset(up_w)
            return
        await asyncio.gather(
            self._pump(link, client_r, up_w, "request"),
            self._pump(link, up_r, client_w, "reply"),
        )

    async def _pump(self, link: _Link, src: asyncio.StreamReader, dst: asyncio.StreamWriter | None,
                    way: str) -> None:
        route = link.route
        try:
            while not link.closed:
                data = await src.read(_CHUNK)
                if not data:
                    break
                link.last_traffic = time.monotonic()
                # A burst that begins while this chunk is held holds it too.
                while (hold := max(route.held_until, self.global_held_until) - time.monotonic()) > 0 \
                        and not link.swallowing and not link.closed:
                    await asyncio.sleep(hold)
                await link.flowing.wait()
                if link.closed:
                    return
                if link.swallowing or dst is None or (link.deaf and way == "reply"):
                    continue
                if way == "request" and route.loses_at is not None and route.loses_at[0](data):
                    forward = route.loses_at[1]
                    route.loses_at = None
                    self._count("lost at a request", route.name)
                    link.deaf = True
                    if forward:
                        dst.write(data)
                        await dst.drain()
                    self._loop.call_later(_LOSS_PAUSE_S, self._cut, link)
                    return
                if link.cut == way:
                    link.cut = None
                    self._count(f"reset mid-{way}", route.name)
                    dst.write(data[:self.rng.randrange(len(data))])
                    await dst.drain()
                    await asyncio.sleep(_CUT_PAUSE_S)
                    self._cut(link)
                    return
                dst.write(data)
                await dst.drain()
        except (ConnectionError, OSError):
            pass
        # One side ended or failed: so does the other. A connection that
        # swallowed bytes must never pass later ones on.
        if not link.closed and link.swallowing:
            return
        self._cut(link)
