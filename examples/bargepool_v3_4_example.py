"""Run twenty small circuits through the v3.4 batch manager (native-gate
compilation, concurrent submission, parallel polling) and log its report.

    python examples/bargepool_v3_4_example.py                   # local IonQ stand-in
    IONQ_API_KEY=... python examples/bargepool_v3_4_example.py  # IonQ's cloud simulator

The library's example coroutine takes its key from IONQ_API_KEY (it never sends a
built-in key) and its endpoint from IONQ_API_URL, else IonQ's v0.4 API. Without
IONQ_API_KEY this script starts the local job service of the test suite
(tests/support/ionq_service.py) and sets both variables to it.

The report is logged, to standard output. Its "Expected v3.3.1 time: ~35s" line is a
fixed reference figure for the older batch path, not a measurement, and "Speedup"
is 35 s divided by this run's time.
"""

import asyncio
import logging
import os
import pathlib
import sys

from lumora.ml.bargepool_v3_4 import example_v3_4_execution


def local_service():
    """Start the local IonQ stand-in and point IONQ_API_KEY / IONQ_API_URL at it."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
    from support.ionq_service import IonQJobService

    service = IonQJobService(api_key="local-key").start()
    os.environ["IONQ_API_KEY"] = service.api_key
    os.environ["IONQ_API_URL"] = service.api_url
    return service


def main() -> None:
    # The library reports through logging: its records are this script's output.
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s", stream=sys.stdout)
    service = None if os.environ.get("IONQ_API_KEY") else local_service()
    try:
        asyncio.run(example_v3_4_execution())
    finally:
        if service is not None:
            service.stop()


if __name__ == "__main__":
    main()
