"""`tovik purge`: dropping jobs that no worker has taken yet."""

from __future__ import annotations

import msgspec

from tovik._ops._target import Target


class PurgedLane(msgspec.Struct):
    lane: str
    #: jobs dropped from the lane's stream (never taken by a worker)
    waiting: int
    #: delayed jobs dropped
    scheduled: int


async def purge(target: Target, lane: str | None = None) -> list[PurgedLane]:
    """Drops the jobs no worker has taken yet; running ones stay."""
    if lane is not None and lane not in target.lanes:
        raise ValueError(f"{lane!r} is not a lane of queue {target.name!r} {list(target.lanes)}")
    purged = await target.call(target.core.purge(lane))
    # Most urgent first, as the queue lists its lanes.
    order = {name: i for i, name in enumerate(target.lanes)}
    purged.sort(key=lambda row: order.get(row[0], len(order)))
    return [PurgedLane(name, waiting, scheduled) for name, waiting, scheduled in purged]
