"""Tovik: background tasks for asyncio, with a native core on Redis."""

from tovik._core import BrokerError, TovikCore, TovikError, init_logging

__all__ = ["BrokerError", "TovikCore", "TovikError", "init_logging"]
