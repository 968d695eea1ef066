"""python -m vqgauss_tools: the speech pipeline (see vqgauss_tools._cli)."""

from ._cli import main

raise SystemExit(main())
