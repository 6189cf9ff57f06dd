"""Channels and worker threads.

``ThreadChan``: blocking FIFO channel between threads (``queue.Full`` / ``queue.Empty`` on a
time-out); built with ``maxsize=1`` and a rate table as ``maxlen`` it is also the request rate
gate (``enable_reqtime`` / ``add_reqtime``). The table is a ``RateTable`` or a plain dict, read
live at every call. A ``get`` of any kind that finds it empty, and ``empty()`` or ``qsize()``
finding it empty, count as its owner's ask for the next item: a back-test replays its next row
once the strategy asks its quote channel so.

``ProcessChan``: FIFO channel between processes over shared memory; picklable, so it can be
handed to ``multiprocessing`` children started with fork or spawn.

``WorkThread``: a thread whose escaping failure is reported as a text on ``exception_queue``.
"""

import collections.abc
import threading
import traceback

from stratafold.libs._mirachannel import ProcessChan, RateTable, ThreadChan

collections.abc.MutableMapping.register(RateTable)

__all__ = ["ThreadChan", "ProcessChan", "RateTable", "WorkThread"]

_name_lock = threading.Lock()
_name_counts = {}


def _next_name(prefix):
    with _name_lock:
        n = _name_counts.get(prefix, 0) + 1
        _name_counts[prefix] = n
    return "%s-%d" % (prefix, n)


class WorkThread(threading.Thread):
    """A worker thread named ``<name_prefix>-<n>`` (n counts per prefix).

    When the target fails, the text "Exception in thread <name>:" followed by the traceback
    (ending with the exception's type and message) is put on ``exception_queue`` and the thread
    ends; without a queue the failure is reported the way ``threading`` reports it.
    ``daemon`` True lets the process exit while the thread still runs.
    """

    def __init__(self, target, args=(), kwargs=None, exception_queue=None, name_prefix=None,
                 daemon=None):
        name = _next_name(name_prefix) if name_prefix else None
        super().__init__(target=target, args=tuple(args), kwargs=dict(kwargs or {}), name=name,
                         daemon=daemon)
        self.exception_queue = exception_queue

    def run(self):
        try:
            super().run()
        except SystemExit:
            raise
        except BaseException as exc:
            if self.exception_queue is None:
                raise
            text = "Exception in thread %s:\n%s" % (
                self.name, "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)))
            exc = None
            self.exception_queue.put(text)
