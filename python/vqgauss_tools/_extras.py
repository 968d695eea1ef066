"""Optional extras and the errors that name them.

Parts of vqgauss_tools need packages that a plain ``pip install vqgauss``
does not bring: the estimators need scikit-learn (the ``sklearn`` extra),
distributed training needs Dask (the ``dask`` extra), the speech
pipeline's Kaldi tables need kaldiio (the ``speech`` extra).  Importing the package
never needs them; using such a part without its extra raises an
``ImportError`` that says which install command provides it.
"""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import Any, NoReturn

# extra -> (module imported to use it, what the user installs, its name in messages)
EXTRAS: dict[str, tuple[str, str, str]] = {
    "sklearn": ("sklearn", "scikit-learn>=1.6", "scikit-learn 1.6 or later"),
    "dask": ("distributed", "dask[array,distributed]>=2024.8,<2027", "Dask with dask.distributed"),
    "speech": ("kaldiio", "kaldiio>=2.18", "kaldiio 2.18 or later"),
}


class MissingExtraError(ImportError):
    """A part of vqgauss_tools was used without the extra it needs."""


def missing(extra: str, what: str) -> MissingExtraError:
    """The error for `what` (the part used) when `extra` is not installed."""
    module, _, needs = EXTRAS[extra]
    return MissingExtraError(f"{what} needs {needs} (the '{extra}' extra): pip install 'vqgauss[{extra}]'",
                             name=module)


def require(extra: str, what: str) -> ModuleType:
    """The extra's top module, imported; or the error that names the extra."""
    try:
        return importlib.import_module(EXTRAS[extra][0])
    except ImportError as e:
        raise missing(extra, what) from e


def stand_in(name: str, extra: str, error: MissingExtraError) -> type:
    """A class of the given name that documents what it needs and raises
    `error` when used, so that help(), ``import *`` and introspection of
    the package work without the extra."""

    def refuse(cls: type, *args: Any, **kwargs: Any) -> NoReturn:
        raise MissingExtraError(str(error), name=error.name) from error.__cause__

    doc = f"{name} is not available here: {error}"
    return type(name, (), {"__doc__": doc, "__new__": refuse, "__module__": "vqgauss_tools"})
