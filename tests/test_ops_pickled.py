"""A pickle queue's payloads and results, read by the tools without running
what the bytes name: whatever a writer to Redis put there, the reader builds
no object of its choosing and leaves no trace of having read it."""

from __future__ import annotations

import pickle

import pytest

from tripwire import Tripwire
from tovik._envelopes import Aborted, Dead, Done, Failed
from tovik._ops._pickled import Pickled, read_ending, read_payload


def test_a_payload_gives_its_task_and_lane_and_leaves_the_arguments_unread(tmp_path):
    args = pickle.dumps({"x": Tripwire(str(tmp_path / "args"))})
    task, summary, lane = read_payload(pickle.dumps(("send", args, "high")))
    assert (task, lane) == ("send", "high")
    assert summary == Pickled(len(args), args[:32].hex())
    assert not (tmp_path / "args").exists()


@pytest.mark.parametrize("triple", [
    "tripwire-as-task",                 # a global where the task name belongs
    "tripwire-as-args",                 # an object instead of the arguments' bytes
    "not-a-triple",
])
def test_a_forged_payload_is_refused_without_running_anything(tmp_path, triple):
    wire = Tripwire(str(tmp_path / "ran"))
    value = {"tripwire-as-task": (wire, b"", "default"), "tripwire-as-args": ("send", wire, "default"),
             "not-a-triple": [wire]}[triple]
    with pytest.raises(ValueError):
        read_payload(pickle.dumps(value))
    assert not (tmp_path / "ran").exists()


@pytest.mark.parametrize("ending, readable", [
    (Failed("ValueError", "kaboom", "Traceback…", 3), True),
    (Dead("ValueError", "kaboom", "", 4), True),
    (Aborted("by hand", 1), True),
    (Failed("ValueError", "TRIPWIRE", "", 1), False),   # an object where text belongs
    (Done("TRIPWIRE", 2), True),                           # a value is never shown, only summed up
])
def test_a_result_tells_how_the_job_ended_without_running_its_value(tmp_path, ending, readable):
    wire = Tripwire(str(tmp_path / "ran"))
    fields = [wire if getattr(ending, f) == "TRIPWIRE" else getattr(ending, f) for f in ending.__struct_fields__]
    data = pickle.dumps(type(ending)(*fields))
    read = read_ending(data)
    assert not (tmp_path / "ran").exists()
    if not readable:
        assert read is None
    elif isinstance(ending, Done):
        assert read == Done(Pickled(len(data), data[:32].hex()), 2)
    else:
        assert read == ending
    if wire in fields:
        pickle.loads(data)  # the tripwire is real
        assert (tmp_path / "ran").exists()
