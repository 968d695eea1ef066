"""Progress of a pipeline step on standard error (standard output may carry
the step's results): one line rewritten in place on a terminal, at most a
few times a second; in a log, a line every ten seconds; and always the last
state when the step ends."""

from __future__ import annotations

import sys
import time
from typing import TextIO


class Progress:
    def __init__(self, step: str, enabled: bool = True, stream: TextIO | None = None) -> None:
        self.step, self.enabled = step, enabled
        self.stream = stream if stream is not None else sys.stderr
        self.tty = self.stream.isatty()
        self.every = 0.25 if self.tty else 10.0
        self.last, self.text = 0.0, ""

    def __call__(self, text: str) -> None:
        """The step's state now; shown when enough time has passed."""
        self.text = text
        now = time.monotonic()
        if self.enabled and now - self.last >= self.every:
            self.last = now
            self._show()

    def done(self, text: str) -> None:
        self.text = text
        if self.enabled:
            self._show()
            if self.tty:
                self.stream.write("\n")
            self.stream.flush()

    def _show(self) -> None:
        line = f"{self.step}: {self.text}"
        self.stream.write(f"\r\033[K{line}" if self.tty else line + "\n")
        self.stream.flush()
