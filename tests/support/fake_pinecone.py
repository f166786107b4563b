"""A stand-in for the Pinecone client package, installed into sys.modules.

``install(monkeypatch)`` puts fake ``pinecone`` and ``pinecone.grpc`` modules in
place; the returned ``FakePinecone`` records every client call (with the
thread it ran on) and serves upsert and query from an in-memory index.
"""

import sys
import threading
import types


class FakeIndexDescription:
    def __init__(self, name):
        self.name = name


class FakeIndex:
    def __init__(self, owner, name):
        self.owner, self.name, self.records = owner, name, {}

    def upsert(self, vectors):
        self.owner.calls.append(("upsert", self.name, [dict(v) for v in vectors]))
        for v in vectors:
            self.records[v["id"]] = v

    def query(self, vector, top_k, include_metadata):
        self.owner.calls.append(("query", self.name, top_k, include_metadata))
        out = [
            {"id": r["id"], "score": 1.0 - 0.1 * i, "values": r["values"], "metadata": r["metadata"]}
            for i, r in enumerate(self.records.values())
        ]
        return {"matches": out[:top_k]}


class FakePinecone:
    def __init__(self, existing=(), fail_on=None):
        self.calls = []
        self.existing = list(existing)
        self.fail_on = fail_on
        self.indexes = {}
        self.loop_thread = threading.get_ident()

    def _record(self, *call):
        self.calls.append(call + (threading.get_ident(),))
        if self.fail_on == call[0]:
            raise ConnectionError(f"{call[0]} refused")

    def client_class(self):
        owner = self

        class PineconeGRPC:
            def __init__(self, api_key):
                owner._record("client", api_key)

            def list_indexes(self):
                owner._record("list_indexes")
                return [FakeIndexDescription(n) for n in owner.existing]

            def create_index(self, name, dimension, metric, spec):
                owner._record("create_index", name, dimension, metric, spec.cloud, spec.region)
                owner.existing.append(name)

            def Index(self, name):
                owner._record("Index", name)
                return owner.indexes.setdefault(name, FakeIndex(owner, name))

        return PineconeGRPC


class ServerlessSpec:
    def __init__(self, cloud, region):
        self.cloud, self.region = cloud, region


def install(monkeypatch, **kw):
    fake = FakePinecone(**kw)
    top = types.ModuleType("pinecone")
    top.ServerlessSpec = ServerlessSpec
    grpc = types.ModuleType("pinecone.grpc")
    grpc.PineconeGRPC = fake.client_class()
    top.grpc = grpc
    monkeypatch.setitem(sys.modules, "pinecone", top)
    monkeypatch.setitem(sys.modules, "pinecone.grpc", grpc)
    return fake
