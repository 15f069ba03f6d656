"""What a worker says about itself in its heartbeat key: one JSON object,
so that `tovik status` can show who it is. The core writes the text as
given and rewrites it at every beat; a worker started on the bare core
writes "<id> running=<n>" instead, which is read too."""

from __future__ import annotations

import os
import re
import socket
import time

import msgspec


class WorkerCard(msgspec.Struct, omit_defaults=True):
    id: str
    info: str | None = None
    host: str | None = None
    pid: int | None = None
    #: ms since the epoch
    started: int | None = None
    #: the heartbeat key's time to live, ms
    ttl: int | None = None
    #: jobs running at the last beat, when the text says
    running: int | None = None
    #: task threads still running a call the worker gave up on
    stuck: int | None = None
    #: background tasks down after a failure ("cron", "abort-listener")
    down: list[str] | None = None


_encoder = msgspec.json.Encoder()
_decoder = msgspec.json.Decoder(WorkerCard)
_BARE = re.compile(r"(\S+) running=(\d+)")


def worker_card_text(
    worker_id: str, info: str | None, idle_timeout_ms: int, stuck: int = 0, down: list[str] | None = None
) -> str:
    card = WorkerCard(worker_id, info, socket.gethostname(), os.getpid(), int(time.time() * 1000), idle_timeout_ms,
                      stuck=stuck or None, down=down or None)
    return _encoder.encode(card).decode()


def read_worker_card(text: str) -> WorkerCard:
    if text.startswith("{"):
        try:
            return _decoder.decode(text)
        except msgspec.DecodeError:
            pass
    bare = _BARE.fullmatch(text)
    if bare is not None:
        return WorkerCard(bare.group(1), running=int(bare.group(2)))
    # Another program's info text: it names no id.
    return WorkerCard("", info=text)
