"""lumora.workflows: optimisation loops (cyclewright), data pipelines (flowrail) and hybrid-model
patterns (recipebook). Import the modules themselves; this namespace imports nothing optional."""
