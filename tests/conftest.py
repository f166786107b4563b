# The tests folder is on sys.path (pytest puts conftest folders there), so tests
# import their shared helpers as `support.<module>`.

pytest_plugins = ["support.fixtures"]

import gc

import pytest


def pytest_collection_finish(session):
    # Collecting imports torch, TensorFlow and the other large packages: about a million
    # objects that live for the whole run. Frozen, they are left out of every later garbage
    # collection; a full one (the tests' gc.collect(), Python's own) otherwise walks them all,
    # about a second each time.
    gc.freeze()


def _utf8(text):
    return text.encode("utf-8", "backslashreplace").decode("utf-8") if isinstance(text, str) else text


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logreport(report):
    # Test workers (pytest -n) send reports as UTF-8: the output of tests about lone
    # surrogates is escaped first, or the worker dies sending it.
    report.sections = [(title, _utf8(content)) for title, content in report.sections]
    if isinstance(report.longrepr, str):
        report.longrepr = _utf8(report.longrepr)
