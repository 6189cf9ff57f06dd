"""futgate: trading gateway for futures and options on the Chinese exchanges.

Broker presets (envs, BrokerID_Account) take their AuthCodes and AppIDs from the settings file
stratafold/settings.json; set the environment variable FUTGATE_SETTINGS to the path of a file of
the same form to use codes of your own.
"""
import sys
import os

current_path = os.path.abspath(__file__)
libs_dir = os.path.dirname(current_path)
stratafold_dir = os.path.dirname(libs_dir)
parent_dir = os.path.dirname(stratafold_dir)
if parent_dir not in sys.path:
    sys.path.insert(0, parent_dir)

import time as tm
import socket
import threading
import queue
import asyncio
from concurrent.futures import ThreadPoolExecutor, as_completed
import json
import inspect
from collections import Counter
import copy
import traceback
import polars
from decimal import Decimal
from datetime import datetime, time, date, timedelta
from functools import partial

from stratafold import mirachannel
from stratafold.mirastruct import Quote, Account, Position, Order, Trade, InstrumentProperty
from stratafold.backtest import BackTest

try:
    from stratafold.libs import thosttraderapi as tdapi
    from stratafold.libs import thostmduserapi as mdapi
except Exception:
    from openctp_ctp import tdapi, mdapi

# The tables come from the native presets (code tables, hosts and ports) and the package's
# settings file (AuthCodes, AppIDs); read before the banner so that a broken settings file
# fails the import cleanly.
_tables = _native.tables(os.path.join(stratafold_dir, 'settings.json'))

print('*' * 50 + '\n'
      + '免责声明：\n'
      + '    本程序不构成投资咨询建议，所有示例仅供学习。\n'
      + '    \n'
      + '*' * 50 + '\n')

disconnectedreason = _tables['disconnectedreason']
HedgeFlag = _tables['HedgeFlag']
error = _tables['error']
envs = _tables['envs']


def _front_probe(probe):
    def select_fastest_front(front_addresses, timeout=2.0, max_workers=10):
        """Probes the candidate fronts with plain TCP connects and returns the fastest.

        front_addresses: addresses "tcp://host:port" (the prefix may be left out).
        timeout: seconds allowed to one connect; max_workers: probes run at once.
        Returns (address as given, connect time in milliseconds). Raises ValueError for a
        malformed address and RuntimeError when no front answers.
        """
        addresses = list(front_addresses)
        for addr in addresses:
            if not isinstance(addr, str):
                raise TypeError(f"front address must be str, not {type(addr).__name__}")
        if timeout is not None:
            timeout = float(timeout)
            if timeout < 0:
                raise ValueError('Timeout value out of range')
        return probe(addresses, timeout, int(max_workers))
    select_fastest_front.__qualname__ = 'select_fastest_front'
    return select_fastest_front


select_fastest_front = _front_probe(_native.select_fastest_front)

BrokerID_Account = _tables['BrokerID_Account']


def _daily_log(write, default_folder):
    def logs_txt(e, logfile, _print=True, sf=''):
        """Appends e and a line of thirty hyphens to <logfile>/<YYYY-MM-DD><sf>.txt (UTF-8),
        printing e first when _print is true. An empty logfile means the logs folder beside
        the module; missing folders are created."""
        if _print:
            print(e)
        if not logfile:
            logfile = default_folder
        if not isinstance(e, str):
            raise TypeError(f"write() argument must be str, not {type(e).__name__}")
        write(e, os.fspath(logfile), False, str(sf))
    logs_txt.__qualname__ = 'logs_txt'
    return logs_txt


_native.set_default_log_folder(os.path.join(os.path.dirname(current_path), 'logs'))
logs_txt = _daily_log(_native.logs_txt, os.path.join(os.path.dirname(current_path), 'logs'))


class AsyncTaskRunner:
    def __init__(self, logfile, _print=True, sf=''):
        """Event loop of its own for user coroutines, run on a worker thread of its own.

        logfile, _print and sf are handed to logs_txt for the failures of finished tasks."""
        self._loop = asyncio.new_event_loop()
        self._loop_running = False
        self._loop_thread = None
        self._logfile = logfile
        self._print = _print
        self.sf = sf
        self._executor = ThreadPoolExecutor()
        self._loop.set_default_executor(self._executor)

    def start_loop(self):
        """Starts the event loop on its own thread; a second call does nothing."""
        if self._loop_running:
            return
        if self._loop.is_closed():
            raise RuntimeError('事件循环已停止，不能再次启动')
        self._loop_thread = mirachannel.WorkThread(target=self.run_loop, args=(), kwargs={},
                                                   daemon=True)
        self._loop_thread.start()
        self._loop_running = True
        tm.sleep(0.1)

    def run_loop(self):
        """Body of the loop thread: runs the loop until it is stopped, then closes it."""
        try:
            asyncio.set_event_loop(self._loop)
            self._loop.run_forever()
        finally:
            try:
                # Coroutines still pending are cancelled, so whoever waits on their futures
                # is woken instead of waiting forever.
                pending = asyncio.all_tasks(self._loop)
                for task in pending:
                    task.cancel()
                if pending and not self._loop.is_closed():
                    self._loop.run_until_complete(
                        asyncio.gather(*pending, return_exceptions=True))
            finally:
                self._loop.close()
                self._executor.shutdown(wait=True)
                self._loop_running = False

    def stop_loop(self):
        """Stops the loop and waits for its thread to end. From the loop's own thread the
        stop is only requested."""
        if not self._loop_running:
            return
        self._loop.call_soon_threadsafe(self._loop.stop)
        if asyncio._get_running_loop() is self._loop:
            return
        self._loop_thread.join()

    def submit_async_task(self, coro):
        """Schedules the coroutine on the loop from any thread and returns its future."""
        if not self._loop_running:
            if asyncio.iscoroutine(coro):
                coro.close()
            raise RuntimeError('事件循环未启动，请先调用 start_loop()')
        return asyncio.run_coroutine_threadsafe(coro, self._loop)

    def on_task_complete(self, future):
        """Completion callback: writes the failure of a finished task to the DailyLog."""
        if future.cancelled():
            return
        exc = future.exception()
        if exc is None:
            return
        text = ''.join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        logs_txt(str(datetime.now()) + ' -' + text + '\n', self._logfile, self._print, self.sf)

    async def async_wrapper(self, func, *args, **kws):
        """Runs the blocking func(*args, **kws) in the runner's pool and returns its result."""
        bound_func = partial(func, *args, **kws)
        result = await self._loop.run_in_executor(self._executor, bound_func)
        return result


def _gateway_live_set():
    """A set of live gateways of one class, closed when the interpreter exits (before it shuts
    down, so that no gateway thread reaches for a Python channel afterwards)."""
    import atexit
    import weakref
    live = weakref.WeakSet()

    def close_gateways():
        for api in list(live):
            api.close()
    atexit.register(close_gateways)
    return live


def _core_property(name, doc=None):
    """A read-only attribute of a gateway class, read from its native core."""
    return property(lambda self: getattr(self._core, name), doc=doc)


def _core_callbacks(table, what):
    """Methods of a gateway class, one per callback of `table` ((name, parameter names) pairs):
    each runs the core's handling of that callback with the records given as the API wrapper's
    record objects or dicts. A subclass that overrides one is called for that callback in its
    place, and its super() call runs the core's handling."""
    out = {}
    for name, params in table:
        args = ', '.join(params)
        src = 'def %s(self%s):\n    self._core.%s(%s)\n' % (name, ', ' + args if args else '', name, args)
        ns = {}
        exec(src, ns)
        f = ns[name]
        f.__doc__ = "The %s's handling of %s." % (what, name)
        out[name] = f
    return out


# The gateway classes, one file each under classes/, compiled into the extension and run
# here in this namespace, in this order (the two helpers above serve them and leave with them).
for _name in ('trader_api', 'md_api', 'trader_backtest_api', 'md_backtest_api'):
    exec(compile(_native.class_source(_name), 'futgate/classes/' + _name + '.py', 'exec'), globals())
del _name, _gateway_live_set, _core_property, _core_callbacks


del _native, _tables, _front_probe, _daily_log
