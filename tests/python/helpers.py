"""Helpers shared by the Python tests."""
import math
import os
import subprocess
import sys
import textwrap


class Thing:
    """An object of a class no conversion knows."""


def same(a, b, signed_zero=False):
    """Equality that treats NaN as equal to NaN and checks container types and order; with
    signed_zero, 0.0 and -0.0 also differ."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    if type(a) is not type(b):
        return False
    if signed_zero and isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y, signed_zero) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k], signed_zero) for k in a)
    return a == b


# The start of a test's script run as a user runs one (run_python): a simulated front of its own,
# started, the API objects reconnecting quickly; wait_for(pred), a wait with a deadline; and
# order(), a buy of `volume` lots at `price` (default: the best bid) of `instrument`.
SCRIPT_WITH_A_FRONT = textwrap.dedent("""
    import json, re, sys, threading, time
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim

    def wait_for(pred, limit=30.0):
        end = time.monotonic() + limit
        while not pred():
            assert time.monotonic() < end, 'state not reached'
            time.sleep(0.005)

    def order(instrument, exchange, volume=1, price=None, memo='script'):
        return {'InstrumentID': instrument, 'ExchangeID': exchange, 'Volume': volume,
                'LimitPrice': front.quote(instrument)['BidPrice1'] if price is None else price,
                'Direction': 'Buy', 'Offset': 'Open', 'avoid_self_trade': False, 'HedgeFlag': '1',
                'advanced': None, 'OrderMemo': memo}

    sim.set_api_settings(reconnect_ms=100)
    front = sim.SimFront(tick_ms=0)
    front.start()
""")


def run_python(script, *args, env=None):
    """Runs `script` (with `args` as sys.argv[1:]) in a fresh interpreter with this environment
    and `env` over it; the finished process, its output as text."""
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, **(env or {})))


# Standard output as a supervisor may leave it to a script: closed (`>&-`: Python has no
# sys.stdout and descriptor 1 is free for the next descriptor made), the full device (a write fails
# with ENOSPC), or a pipe whose reader has gone (a write fails with EPIPE: Python ignores SIGPIPE).
LOST_STDOUTS = ['closed', '/dev/full', 'pipe without reader']


def run_python_without_stdout(stdout, script, *args, env=None, timeout=120):
    """Runs `script` as run_python does, its standard output `stdout` (one of LOST_STDOUTS); a
    None in `env` removes that variable. The finished process, its standard error as text."""
    full_env = dict(os.environ)
    for k, v in (env or {}).items():
        if v is None:
            full_env.pop(k, None)
        else:
            full_env[k] = v
    cmd = [sys.executable, "-c", script, *args]
    run = dict(stderr=subprocess.PIPE, text=True, timeout=timeout, env=full_env)
    if stdout == 'closed':
        return subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *cmd], **run)
    if stdout == '/dev/full':
        with open('/dev/full', 'w') as full:
            return subprocess.run(cmd, stdout=full, **run)
    assert stdout == 'pipe without reader', stdout
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return subprocess.run(cmd, stdout=write_end, **run)
    finally:
        os.close(write_end)


def finish_child(child, timeout=120):
    """Waits for a child started with text pipes: its standard output, its error output and the
    time it ended; a child still running when the wait ends (after `timeout` seconds, or failed)
    is killed."""
    import time
    try:
        out, err = child.communicate(timeout=timeout)
        return out, err, time.time()
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


def check_closed_in_time(returncode, out, err, ended, folder):
    """A script that called close() on one of the gateway's own threads, then its own close(), and
    wrote how long each took to FOLDER/took.json: it exited 0 with no fault on standard error, each
    close() took under 5 s, and the process ended within 5 s of the script's last step."""
    import json
    assert returncode == 0, (returncode, out[-2000:], err)
    for fault in ('Fatal Python error', 'terminate called', 'Segmentation', 'Aborted', 'leaked'):
        assert fault not in err, err
    with open(os.path.join(folder, 'took.json')) as f:
        took = json.load(f)
    assert took['inside'] < 5 and took['script'] < 5, took
    assert ended - took['done'] < 5, ended - took['done']


def eventually(pred, limit=30.0):
    """Polls pred until it holds or `limit` seconds pass; its last answer."""
    import time
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


def trader_on(front, folder, limits, **options):
    """A TraderApi of investor 100001 on the simulated `front` with the rate `limits`, an answer and
    a return channel, its files in `folder` (`options` go to TraderApi): (trader, ans, rtn). The
    ready signal is the caller's to take."""
    import futgate
    from stratafold import mirachannel
    ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = futgate.TraderApi('9999', '100001', 'sim-100001-pass', AppID='simfront_client_1.0',
                          AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                          _FTDmaxsize=dict(limits), Notify={'ans_queue': ans, 'rtn_queue': rtn},
                          flowfile=str(folder), **options)
    return t, ans, rtn


def read_log(gateway):
    """Today's daily log of a gateway (its _logfile folder)."""
    import datetime as dt
    path = os.path.join(gateway._logfile, dt.date.today().isoformat() + '.txt')
    with open(path, encoding='utf-8') as f:
        return f.read()


def quick_world(tmp_path, source=None, edit=None):
    """A copy in tmp_path of the world file `source` (the shipped one by default) with a quick
    query limit, so an initialisation takes well under a second; `edit(world)` may change the
    copy's data first. The copy's path."""
    import json
    from stratafold import simfront as sim
    with open(source or sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update({'QryFreq': 200, 'FTDPkgFreq': 200})
    if edit:
        edit(w)
    path = tmp_path / 'world.json'
    path.write_text(json.dumps(w, ensure_ascii=False), encoding='utf-8')
    return str(path)


def still_front(world_path):
    """A generator for a fixture: a started front on world_path whose market does not tick, with
    API objects reconnecting quickly while it runs; stopped and the settings restored after."""
    from stratafold import simfront as sim
    saved = sim.api_settings()
    sim.set_api_settings(reconnect_ms=100)
    f = sim.SimFront(world_path, tick_ms=0)
    f.start()
    try:
        yield f
    finally:
        f.stop()
        sim.set_api_settings(**saved)


def kind_of(obj, name):
    """The kind of a gateway's attribute as the name tables of the gateway tests write it: channel,
    native api, frame, method, worker, replies, lock, or the value's type name."""
    import inspect

    import polars
    from stratafold import mirachannel
    from stratafold.libs import thostmduserapi as mdapi
    from stratafold.libs import thosttraderapi as tdapi
    v = getattr(obj, name)
    if isinstance(v, mirachannel.ThreadChan):
        return 'channel'
    if isinstance(v, (tdapi.CThostFtdcTraderApi, mdapi.CThostFtdcMdApi)):
        return 'native api'
    if isinstance(v, polars.DataFrame):
        return 'frame'
    if inspect.ismethod(v):
        return 'method'
    if hasattr(v, 'is_alive') and hasattr(v, 'join'):
        return 'worker'
    if type(v).__name__ == 'TraderReplies':
        return 'replies'
    if type(v).__name__ == 'TraderDataLock':
        return 'lock'
    return type(v).__name__


def replay_with_orders(bt, flowfile, plan):
    """Replays the BackTest `bt` through a TraderBackTestApi as a strategy on one thread would: at
    the n-th quote notice of an instrument it puts each order of `plan` ((id, n, Direction, Offset,
    Volume), at that notice's LastPrice, the exchange from the instrument table) and waits for its
    answer. Returns a dict: 'answers' (the order map or the refusal text, in plan order),
    'accounts' (every account notice's Balance and Available, in order), 'account' and
    'positions' (the trader's books at the end), 'rows' (its result rows)."""
    from stratafold import mirachannel
    import futgate
    end = {'backtestfinished': 'backtestfinished', 'return': True}
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=str(flowfile))
    accounts, answers, seen = [], [], {}

    def drain():
        while not notify['rtn_queue'].empty():
            n = notify['rtn_queue'].get(timeout=5)
            if 'account' in n:
                accounts.append((n['account']['Balance'], n['account']['Available']))

    try:
        assert notify['ans_queue'].get(timeout=20) is True
        while True:
            n = notify['quote_queue'].get(timeout=20)
            if n == end:
                break
            q = n['quote']
            iid = q['InstrumentID']
            seen[iid] = seen.get(iid, 0) + 1
            for k, (oid, nth, direction, offset, volume) in enumerate(plan):
                if (oid, nth) != (iid, seen[iid]):
                    continue
                req.put({'reqfuncname': 'insert_order', 'InstrumentID': oid,
                         'ExchangeID': bt.symbol_infos[oid]['ExchangeID'], 'LimitPrice': q['LastPrice'],
                         'Volume': volume, 'Direction': direction, 'Offset': offset, 'HedgeFlag': '1',
                         '_signal_quote': q, 'ReqID': k + 1})
                answers.append(notify['ans_queue'].get(timeout=20)[k + 1])
            drain()
        assert eventually(lambda: not trader.testquote.is_alive())
        drain()
        return {'answers': answers, 'accounts': accounts, 'account': trader.get_account(),
                'positions': trader.get_position(), 'rows': list(trader._result_data)}
    finally:
        req.put('exception')
        trader.close()


def script_module(name):
    """The module of scenarios/NAME.py, imported with the scenarios folder on the path (its own
    imports of the scripts beside it included)."""
    import importlib
    import sys
    scripts = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scenarios'))
    sys.path.insert(0, scripts)
    try:
        return importlib.import_module(name)
    finally:
        sys.path.pop(0)
