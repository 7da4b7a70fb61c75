"""Reliability checks: leak loops, a model of the cache, fuzzing, threads, huge
inputs and conformance at scale. The slow ones carry the ``slow`` marker."""
