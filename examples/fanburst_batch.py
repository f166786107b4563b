"""Submit twenty Bell-pair circuits to IonQ as one concurrent batch and poll them.

    IONQ_API_KEY=... python examples/fanburst_batch.py

The key comes from IONQ_API_KEY (the example refuses to run without it); the
endpoint is IONQ_API_URL when set (for instance a local stand-in), else IonQ's
v0.4 API.
"""

import asyncio
import logging

from lumora.ml.fanburst import example_batch_submission

if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    asyncio.run(example_batch_submission())
