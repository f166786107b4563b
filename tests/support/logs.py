"""Log capture for one logger.

A test module declares its logger once::

    logs = log_capture("lumora.ml.schedulers")

and its tests take ``logs``: ``logs()`` is that logger's messages, ``logs(logging.WARNING)``
only those of one level, ``logs.records`` the records themselves.
"""

import logging

import pytest


class LogCapture:
    def __init__(self, caplog, logger, level=logging.DEBUG):
        self.caplog = caplog
        self.logger = logger
        self.set_level(level)

    def set_level(self, level):
        self.caplog.set_level(level, logger=self.logger)

    @property
    def records(self):
        # Exact name: a child logger's lines belong to another module's tests.
        return [r for r in self.caplog.records if r.name == self.logger]

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]

    __call__ = messages

    def clear(self):
        self.caplog.clear()


def log_capture(logger, level=logging.DEBUG):
    """A ``logs`` fixture capturing ``logger`` from ``level`` up."""

    @pytest.fixture
    def logs(caplog):
        return LogCapture(caplog, logger, level)

    return logs
