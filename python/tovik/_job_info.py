"""What `Job.info` reports of a job."""

# Annotations are evaluated here, not kept as text: the class is shown as
# tovik.JobInfo, and text would be resolved in the namespace of tovik, which
# lacks the names they use (typing.get_type_hints and the libraries that
# read types through it).
from dataclasses import dataclass
from datetime import datetime
from typing import Any

from tovik._status import Status


@dataclass(frozen=True)
class JobInfo:
    """What is known of a job: its arguments only while it has not finished."""

    id: str
    status: Status
    task: str | None
    tries: int
    scheduled_at: datetime | None
    args: dict[str, Any] | None
