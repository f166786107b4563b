"""The event loop stays free while a job runs: a ticker counts the loop's turns beside it."""

import asyncio

import pytest


class Ticker:
    """Counts sleeps of ``interval`` completed on the running loop; a blocked loop stops counting."""

    def __init__(self, interval=0.02):
        self.interval = interval
        self.count = 0
        self._task = None

    def start(self):
        self._task = asyncio.create_task(self._run())
        return self

    def stop(self):
        self._task.cancel()

    async def _run(self):
        while True:
            await asyncio.sleep(self.interval)
            self.count += 1


async def abandon(make, how, after):
    """Give up on the awaitable ``make()`` after ``after`` seconds, by wait_for or by
    cancelling its task; either way the caller sees the matching error."""
    if how == "wait_for":
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(make(), after)
    else:
        task = asyncio.create_task(make())
        await asyncio.sleep(after)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
