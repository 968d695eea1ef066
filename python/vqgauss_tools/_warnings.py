"""Warnings of vqgauss_tools, importable without any extra."""

from __future__ import annotations


class ComponentCountWarning(UserWarning):
    """A fit gave a different number of components or clusters than asked
    for: the splitting codebook can end one above the request, k-means drops
    empty clusters and EM drops collapsed components."""


class StartWarning(UserWarning):
    """A fit could not use the start that ``init`` names and used another:
    the splitting codebook (``init="lbg"``) needs at least 12 vectors per
    cluster, and with fewer the fit starts from k-means++ instead."""
