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


def _console_printer(line, silence):
    # A process started with standard output closed has no sys.stdout, and descriptor 1 may hold
    # a file or socket opened since (the library holds a closed descriptor 1 only from the moment
    # it loads): none of the library's console text may go there.
    if sys.__stdout__ is None:
        silence()

    def console_print(*values):
        """print(*values) for the package's own console text, which never fails the caller: a
        standard output that is closed, full or a pipe whose reader has gone loses the text."""
        out = sys.stdout
        if out is None:
            return
        text = ' '.join(map(str, values))
        try:
            fd = out.fileno()
        except (AttributeError, OSError, ValueError):
            fd = None
        if fd == 1:
            # The library's own writer: it never blocks on a stalled reader, keeps the order of
            # the library's lines and leaves nothing in sys.stdout's buffer to fail the exit.
            try:
                out.flush()  # what the script printed before comes first
            except (OSError, ValueError):
                pass
            line(text)
            return
        try:
            print(text, file=out, flush=True)
        except (OSError, ValueError):
            pass
    return console_print


_console_print = _console_printer(_native.console_line, _native.console_silence)

_console_print('*' * 50 + '\n'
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


def _daily_log(write, default_folder, console_print):
    def logs_txt(e, logfile, _print=True, sf=''):
        """Appends e and a line of thirty hyphens to <logfile>/<YYYY-MM-DD><sf>.txt (UTF-8),
        printing e first when _print is true. An empty logfile means the logs folder beside
        the module; missing folders are created."""
        if _print:
            console_print(e)
        if not logfile:
            logfile = default_folder
        if not isinstance(e, str):
            raise TypeError(f"write() argument must be str, not {type(e).__name__}")
        write(e, os.fspath(logfile), False, str(sf))
    logs_txt.__qualname__ = 'logs_txt'
    return logs_txt


_native.set_default_log_folder(os.path.join(os.path.dirname(current_path), 'logs'))
logs_txt = _daily_log(_native.logs_txt, os.path.join(os.path.dirname(current_path), 'logs'), _console_print)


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


def _gateway_defaults(default_rates):
    """The constructor defaults of a gateway class, as its static method
    `_defaults(_FTDmaxsize, flowfile)` -> (rate table, flow root): a fresh copy of `default_rates`
    when None is given (no table is shared between gateways), a plain dict copied into a
    mirachannel.RateTable, a RateTable kept; `flowfile`, or when it is empty the folder of this
    module (the working folder when that cannot be found)."""
    def defaults(_FTDmaxsize, flowfile):
        if _FTDmaxsize is None:
            _FTDmaxsize = dict(default_rates)
        if not isinstance(_FTDmaxsize, mirachannel.RateTable):
            _FTDmaxsize = mirachannel.RateTable(_FTDmaxsize)
        if not flowfile:
            try:
                flowfile = os.path.dirname(os.path.abspath(current_path))
            except Exception:
                flowfile = os.getcwd()
        return _FTDmaxsize, flowfile
    return staticmethod(defaults)


def _keywords_unused():
    """A gateway class's static method `_unused(gateway, kwargs, logfile)`: the keywords its
    constructor took in **kwargs and does not use are logged once, in one warning line naming them
    (a misspelt `Notfy=` is otherwise taken in silence and its channels never fed); they are
    still taken, as the constructor's signature always took them."""
    def unused(gateway, kwargs, logfile):
        if kwargs:
            names = ', '.join(repr(k) for k in kwargs)
            logs_txt('%s -警告:%s 不使用参数 %s,已忽略(参数名是否拼错?)\n' % (datetime.now(), gateway, names),
                     logfile)
    return staticmethod(unused)


def _reply_router(quote_keys):
    """A trader class's ReqBack: a push (rtn true) goes to Notify['quote_queue'] when data holds
    one of `quote_keys`, else to Notify['rtn_queue'], and only when the owner gave 'rtn_queue'; an
    answer (rtn false) goes to Notify['ans_queue']. A mirachannel channel gets a deep copy made by
    the core under data_lock; a plain Python channel (any object with put) gets a deep copy made
    here, so the caller's object stays the caller's."""
    def ReqBack(self, data, rtn):
        Notify = self._Notify
        if rtn:
            target = None
            if 'rtn_queue' in Notify:
                quote = isinstance(data, dict) and any(k in data for k in quote_keys)
                target = Notify.get('quote_queue') if quote else Notify['rtn_queue']
        else:
            target = Notify.get('ans_queue')
        if target is not None and not isinstance(target, (mirachannel.ThreadChan, mirachannel.ProcessChan)):
            target.put(copy.deepcopy(data))
            return
        self._core.ReqBack(data, bool(rtn))
    return ReqBack


def _optional_worker(attr, doc):
    """A worker attribute of a trader class that exists only when the trader started that worker
    (an AttributeError otherwise, as for a missing attribute)."""
    def read(self):
        w = getattr(self._core, attr)
        if w is None:
            raise AttributeError("'%s' object has no attribute '%s'" % (type(self).__name__, attr))
        return w
    read.__name__ = attr
    return property(read, doc=doc)


# The books of either trader class, read from its core as copies taken under data_lock.
_TRADER_BOOKS = ('Quote', 'UnsubQuote', 'Position', 'DepthMarketData', 'ProductPropertyDict',
                 'ProductPropertyData', 'AccountData', 'PositionDict', 'PositionData', 'PositionDetailDict',
                 'PositionDetailData', 'PositionCombineDetailDict', 'PositionCombineDetailData', 'OrderDict',
                 'OrderData', 'TradeDict', 'TradeData', 'MiDdict')


def _trader_book_properties(cls):
    """Gives a trader class its books as attributes (`_Quote` reads the core's Quote, ...)."""
    for name in _TRADER_BOOKS:
        prop = _core_property(name)
        prop.fget.__name__ = '_' + name
        setattr(cls, '_' + name, prop)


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


def _preset_errors():
    class PresetKeyError(KeyError):
        """The KeyError of an unknown broker preset, shown as its sentence (a KeyError shows the
        repr of its argument)."""

        def __str__(self):
            return str(self.args[0]) if self.args else ''

    PresetKeyError.__name__ = PresetKeyError.__qualname__ = 'KeyError'
    PresetKeyError.__module__ = 'builtins'

    def broker_preset_error(BrokerID, AuthCode, front_argument):
        """The error for a BrokerID that names no preset: which presets there are, and what a
        broker id of one's own needs (AuthCode, and the front's address in `front_argument`)."""
        presets = ', '.join(repr(label) for label in BrokerID_Account)
        if AuthCode:
            return PresetKeyError('%r names no broker preset, so %s must give the front to use '
                                  '(tcp://host:port); the presets are %s'
                                  % (BrokerID, front_argument, presets))
        return PresetKeyError('%r names no broker preset; the presets are %s. For a broker id of '
                              'your own give AuthCode (and %s) as well'
                              % (BrokerID, presets, front_argument))
    return broker_preset_error


def _name_public_errors(cls, core_type):
    """Wraps the public methods of a gateway class (and its constructor) so that an argument of
    a type the native core does not take is reported under the public method's name with the
    type it takes, not under the core's internal type."""
    import functools
    import re
    core_name = '%s.%s' % (core_type.__module__, core_type.__name__)
    callbacks = {n for n, _ in cls._callbacks}

    def parameters(signature):
        """(name, type) of each parameter of a rendered signature, self and markers left out."""
        out, depth, part = [], 0, ''
        for ch in signature + ',':
            if ch == ',' and depth == 0:
                part = part.strip()
                if part and part not in ('self', '/', '*') and not part.startswith('*'):
                    name, _, rest = part.partition(':')
                    out.append((name.strip(), rest.split('=')[0].strip() or 'object'))
                part = ''
                continue
            if ch in '[(':
                depth += 1
            elif ch in '])':
                depth -= 1
            part += ch
        return out

    def rephrase(public, names, error):
        text = str(error)
        # The core's own refusal of a request that is not a dict names the core's call.
        m = re.fullmatch(r'\w+\(\) takes a request dict, not (\w+)', text)
        if m:
            return TypeError('%s(): %s must be dict, not %s' % (public, names[0] if names else 'i', m.group(1)))
        if '(): incompatible function arguments' not in text:
            return None
        got_line = text.partition('Invoked with types: ')[2].split('\n')[0]
        got = [t.strip() for t in got_line.split(', ')]
        if not got or got[0] != core_name:
            return None  # a failure of some other call
        got = got[1:]
        shown = public + '()'
        for signature in re.findall(r'^ +\d+\. \w+\((.*)\) ->', text, re.M):
            for k, (name, wanted) in enumerate(parameters(signature)):
                if k < len(got) and got[k] not in wanted and wanted not in ('object', 'typing.Any'):
                    # The binding's own name when it has one, else the public parameter there.
                    if re.fullmatch(r'arg\d*', name) and k < len(names):
                        name = names[k]
                    return TypeError('%s: %s must be %s, not %s' % (shown, name, wanted, got[k]))
        return TypeError('%s does not take arguments of types (%s)' % (shown, ', '.join(got)))

    def wrap(name, f):
        """A method of f's very signature (defaults and annotations included) that calls f."""
        public = cls.__name__ if name == '__init__' else '%s.%s' % (cls.__name__, name)
        params, passed, star = [], [], False
        for p in inspect.signature(f).parameters.values():
            if p.kind is p.VAR_POSITIONAL:
                params.append('*' + p.name)
                passed.append('*' + p.name)
                star = True
            elif p.kind is p.VAR_KEYWORD:
                params.append('**' + p.name)
                passed.append('**' + p.name)
            elif p.kind is p.KEYWORD_ONLY:
                if not star:
                    params.append('*')
                    star = True
                params.append(p.name)
                passed.append('%s=%s' % (p.name, p.name))
            else:
                params.append(p.name)
                passed.append(p.name)
        names = [n for n in params[1:] if n[0] != '*']
        # The wrapper's own names stand apart from any parameter name.
        source = ('def method(%s):\n'
                  '    try:\n'
                  '        return _fg_target(%s)\n'
                  '    except TypeError as _fg_error:\n'
                  '        _fg_clear = _fg_rephrase(_fg_public, _fg_names, _fg_error)\n'
                  '        if _fg_clear is None:\n'
                  '            raise\n'
                  '        raise _fg_clear from None\n' % (', '.join(params), ', '.join(passed)))
        ns = {'_fg_target': f, '_fg_rephrase': rephrase, '_fg_public': public, '_fg_names': names}
        exec(source, ns)
        method = functools.update_wrapper(ns['method'], f)
        method.__defaults__, method.__kwdefaults__ = f.__defaults__, f.__kwdefaults__
        return method

    for name, f in list(vars(cls).items()):
        if inspect.isfunction(f) and name not in callbacks and (
                name == '__init__' or not name.startswith('_')):
            setattr(cls, name, wrap(name, f))
        elif isinstance(f, property) and f.fget is not None and f.fget.__name__ == '<lambda>':
            # A property's reader takes the attribute's name (help() and the type stubs show it).
            f.fget.__name__ = name
            f.fget.__qualname__ = '%s.%s' % (cls.__name__, name)


# The gateway classes, one file each under classes/, compiled into the extension and run
# here in this namespace, in this order (the helpers above serve them and leave with them).
for _name in ('frame_positions', 'trader_api', 'md_api', 'trader_backtest_api', 'md_backtest_api'):
    exec(compile(_native.class_source(_name), os.path.join(_sources_dir, 'classes', _name + '.py'),
                 'exec'), globals())
_name_public_errors(TraderApi, TraderApi._core_type)
_name_public_errors(MdApi, MdApi._core_type)
_name_public_errors(TraderBackTestApi, TraderBackTestApi._core_type)
del _name, _gateway_live_set, _core_property, _core_callbacks, _sources_dir, _name_public_errors
del _gateway_defaults, _keywords_unused, _reply_router, _TRADER_BOOKS, _trader_book_properties, _optional_worker
del _frame_position_methods
del _preset_errors


del _native, _tables, _front_probe, _daily_log, _console_printer, _console_print
