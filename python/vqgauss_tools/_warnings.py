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


class FarVectorsWarning(UserWarning):
    """Vectors lay so far from every component (log-density below the
    E-step's floor of -5e9, some 10^5 deviations away) that EM gave them no
    posterior: they took no part in the fit, and the weights sum to less
    than 1 by their share of the data."""


def far_vectors(floored: float, count: float) -> str:
    """The message of a FarVectorsWarning for `floored` of `count` vectors."""
    share = floored / count if count > 0 else 0.0
    return (
        f"{floored:g} of {count:g} vectors lie too far from every component (log-density below -5e9) to take "
        f"part in the fit: the weights sum to about {1 - share:.6g}; remove or rescale those vectors, or start "
        "from a model that covers them"
    )
