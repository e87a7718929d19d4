"""Kept so that test modules written against the earlier split of the support code
still import; everything lives in helpers.py now. Import from there."""

from helpers import Sample, build, key, offsets, request, run

__all__ = ["Sample", "build", "key", "offsets", "request", "run"]
