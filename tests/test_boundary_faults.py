"""Faults of the native side reach Python as exceptions: memory exhaustion
as MemoryError, a thread pool that cannot start as TovikError. Each runs in
a child process whose address space is capped, so that the allocation or
the thread stack really fails; before these were caught, the C++ exception
unwound into the interpreter and the process aborted."""

import os
import subprocess
import sys
import textwrap

import pytest

# The sanitizers reserve far more address space than any cap leaves.
pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="address-space caps do not work under AddressSanitizer")

PRELUDE = """
import asyncio, resource
import tovik

def cap_address_space(headroom):
    with open("/proc/self/status") as f:
        size_kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size_kb * 1024 + headroom, hard))

def lift_cap():
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
"""


def run_child(body):
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(body)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    return child.stdout.split()


def test_allocation_failure_while_converting_is_a_memory_error():
    out = run_child("""
        core = tovik.core.TovikCore({})
        payload = bytes(64 << 20)
        cap_address_space(8 << 20)
        try:
            core.enqueue("t", payload)
        except MemoryError:
            print("MemoryError")
        lift_cap()
        # The object is still usable: the conversion now succeeds and only
        # the missing event loop stops the call.
        try:
            core.enqueue("t", payload)
        except RuntimeError as e:
            print(type(e).__name__)
    """)
    assert out == ["MemoryError", "RuntimeError"]


def test_thread_pool_that_cannot_start_is_a_tovik_error_and_is_retried():
    # No Redis listens on port 1: once the pool runs, the operation itself
    # fails with BrokerError, which shows it ran.
    out = run_child("""
        core = tovik.core.TovikCore({"redis_url": "redis://127.0.0.1:1/0"})

        async def main():
            cap_address_space(4 << 20)
            try:
                core.enqueue("t", b"p")
            except tovik.TovikError as e:
                print(type(e).__name__, "threads" in str(e))
            lift_cap()
            try:
                await core.enqueue("t", b"p")
            except tovik.BrokerError:
                print("BrokerError")

        asyncio.run(main())
    """)
    assert out == ["TovikError", "True", "BrokerError"]
