"""Base of the runtime's asynchronous job clients (not the dataset client
``lumora.data.portcall``)."""

from abc import ABC, abstractmethod
from typing import Any, Dict, List

__all__ = ["BackendClient"]


class BackendClient(ABC):
    """A job service seen from the event loop: submit a batch of circuits,
    poll its status, fetch its results, cancel it."""

    @abstractmethod
    async def submit_batch(self, circuits: List[Any]) -> str:
        """Start a batch and return its job id."""

    @abstractmethod
    async def get_status(self, job_id: str) -> str:
        """The job's status."""

    @abstractmethod
    async def get_results(self, job_id: str) -> List[Dict[str, Any]]:
        """One result dictionary per circuit of a finished job."""

    @abstractmethod
    async def cancel_job(self, job_id: str) -> None:
        """Cancel the job where possible."""
