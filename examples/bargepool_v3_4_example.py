"""Run twenty small circuits through the v3.4 batch manager (native-gate
compilation, concurrent submission, parallel polling) and log its report.

    IONQ_API_KEY=... python examples/bargepool_v3_4_example.py

The key comes from IONQ_API_KEY (the example refuses to run without it); the
endpoint is IONQ_API_URL when set (for instance a local stand-in), else IonQ's
v0.4 API.
"""

import asyncio
import logging

from lumora.ml.bargepool_v3_4 import example_v3_4_execution

if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    asyncio.run(example_v3_4_execution())
