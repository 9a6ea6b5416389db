"""Redis that loses no taken message: Kombu's transport with an atomic take and leases.

transport: the channel (take, acknowledge, return); owner: leases and the
sweep of owners whose lease is gone; names: the keys; scripts: the Lua
steps that must be one; start: what a worker checks and says as it starts.
"""
from .transport import Transport

__all__ = ["Transport"]
