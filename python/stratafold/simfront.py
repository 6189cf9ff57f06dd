"""The simulated broker front, for tests and examples.

A trade front and a market-data front on 127.0.0.1 that serve the trading and market-data APIs of
``stratafold.libs.thosttraderapi`` / ``thostmduserapi`` from a world loaded from a data file.

    front = SimFront(tick_ms=0)          # in-process; ports picked when 0
    front.start()
    api.RegisterFront(front.trade_address)
    front.answer_error('ReqQryOrder', 90, 'not ready')
    ...
    front.stop()

A gateway reaches it with the world's broker, investor and codes:

    with SimFront() as front:
        trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': answers})
        md = futgate.MdApi(**front.connect_args(md=True), quote_queue=quotes)

``SimFront(..., subprocess=True)`` runs the ``futgate-simfront`` executable instead; it offers
start, stop, restart and the ports and addresses only (the scripting calls need the front in the
same process).

Request kinds are named by the API method ("ReqQryInstrument", "ReqOrderInsert", ...); the
market-data front's kinds are "MdReqUserLogin", "SubscribeMarketData" and "UnSubscribeMarketData".
Fronts are named 'trade', 'md' or 'both'. Records cross as dicts of their upper-case members.
"""
import json
import os
import re
import subprocess as _subprocess
import sys
import threading

__all__ = ['SimFront', 'default_data_file', 'api_settings', 'set_api_settings', 'client_key', 'set_client_key',
           'main']

_DATA_NAME = 'simworld.json'


def _native():
    from stratafold.libs import _simfront
    return _simfront


def default_data_file():
    """The world file shipped with the package (or, in a source tree, the repository's)."""
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [os.path.join(here, 'data', _DATA_NAME), os.path.join(here, 'libs', _DATA_NAME)]
    # A source tree or a developer staging area below it: <repo>/data/simworld.json.
    d = here
    for _ in range(6):
        candidates.append(os.path.join(d, 'data', _DATA_NAME))
        parent = os.path.dirname(d)
        if parent == d:
            break
        d = parent
    for path in candidates:
        if os.path.isfile(path):
            return path
    raise FileNotFoundError('no %s found near %s' % (_DATA_NAME, here))


def _executable():
    libs = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'libs')
    path = os.path.join(libs, 'futgate-simfront')
    if not os.path.isfile(path):
        raise FileNotFoundError('futgate-simfront not found in %s' % libs)
    return path


def api_settings():
    """Timing of this process's trading and market-data APIs (a dict of milliseconds)."""
    return _native().api_settings()


def set_api_settings(reconnect_ms=None, heartbeat_ms=None, heartbeat_timeout_ms=None,
                     connect_timeout_ms=None):
    """Changes the timing that API objects take when their Init runs (None keeps a value)."""
    _native().set_api_settings(reconnect_ms, heartbeat_ms, heartbeat_timeout_ms, connect_timeout_ms)


def client_key():
    """The key this process's trading and market-data APIs present at the start of each link,
    and that a SimFront made in this process requires of its clients ('' by default, or the
    environment's FG_CTP_CLIENT_KEY: every client is taken)."""
    return _native().client_key()


def set_client_key(key):
    """Sets the key API objects take when their Init runs, and that a SimFront made from now on
    requires: a front with a key ends any other link at once, unanswered and uncounted, so a
    client another process left reconnecting to a freed port never joins it (the tests set one
    of their own). '' takes every client again. A front started as a subprocess takes the
    environment's FG_CTP_CLIENT_KEY instead."""
    _native().set_client_key(str(key))


class SimFront:
    """A simulated trade front and market-data front on 127.0.0.1."""

    def __init__(self, data_file=None, *, trade_port=0, md_port=0, tick_ms=500, seed=1,
                 trading_day='', heartbeat_ms=5000, heartbeat_timeout_ms=30000,
                 grow_instruments=0, grow_orders=0, subprocess=False, start_timeout=30.0,
                 host='127.0.0.1', grow_held=0, numbering_file='', renumber_each_day=False,
                 max_output_bytes=64 << 20):
        """`data_file`: the world (default: the one shipped with the package). Ports 0 pick free
        ones. `tick_ms`: depth push interval of subscribed instruments, 500 as futgate-simfront
        streams by default; 0 pushes only on demand (push_depth, tick), a still front for tests
        that drive the quotes themselves. `subprocess`: run futgate-simfront instead of
        the front in this process. `host`: the loopback address to listen on (127.x.y.z), so a
        preset's front address can be served. `grow_held`: about that many held positions on the
        generated instruments (plain futures, options, combinations with their legs' lots).
        `numbering_file`: a file where the front keeps its next OrderSysID, TradeID and SequenceNo,
        its trading day and the investor's books (account, lots, combination rows, orders, trades),
        so a front started again on it (a restart of the subprocess, even after a kill) goes on
        numbering where it stood and answers the books and the day it held. The file names the
        world's broker and investor; a file of another world, or one with a number that is not a
        whole number from 1 up (OrderSysID, TradeID to 100000000000; SequenceNo to 2147483647),
        is refused with the reason (ValueError here; with `subprocess`, RuntimeError at start()).
        One front keeps a file at a time: from its construction (or start()) to its stop() it
        holds FILE.lock, and another front on the file is refused the same way. A symbolic link
        is written through to its target. Started with a later `trading_day` than the file's,
        the front first settles the day on file (lots carried at that day's last price, PreBalance
        the settled balance, the day's profits and fees from 0, day orders expired); an earlier
        `trading_day` than the file's is refused the same way, naming both days.
        `renumber_each_day`: started on a later `trading_day` than the file's, the front numbers
        the new day's OrderSysIDs and TradeIDs from 100001 again, as an exchange numbers each day
        afresh, and keeps only the new day's trades and orders (an order still working stays;
        OrderSysIDs start above it).
        `max_output_bytes`: how much output a connection of the front in this process may have
        queued before the front drops it as a client that stopped reading (a benchmark that sends
        a huge answer at once raises it)."""
        self.data_file = data_file if data_file is not None else default_data_file()
        # A NUL would cut the path there (another world read, a lock made at the cut name): refused
        # before anything is read or made, in either mode.
        for name, path in (('data_file', self.data_file), ('numbering_file', numbering_file)):
            if isinstance(path, str) and '\0' in path:
                raise ValueError('%s may not hold a NUL character (it names a file)' % name)
        self.subprocess = subprocess
        self._options = dict(seed=seed, trade_port=trade_port, md_port=md_port, tick_ms=tick_ms,
                             heartbeat_ms=heartbeat_ms, heartbeat_timeout_ms=heartbeat_timeout_ms,
                             trading_day=trading_day, grow_instruments=grow_instruments,
                             grow_orders=grow_orders, host=host, grow_held=grow_held,
                             numbering_file=numbering_file, renumber_each_day=renumber_each_day)
        self._start_timeout = start_timeout
        self._proc = None
        self._ports = (trade_port, md_port)
        self._front = None
        if not subprocess:
            n = _native()
            self._kinds = {'trade': n.FrontKind.Trade, 'md': n.FrontKind.Md, 'both': n.FrontKind.Both}
            self._modes = n.AnswerMode
            self._front = n.SimFront(self.data_file, **self._options, max_output_bytes=max_output_bytes)

    # ---- life

    def start(self):
        """Starts listening (on the ports given, or free ones; after a stop, on the same ports)."""
        if self._front is not None:
            self._front.start()
        elif self._proc is None or self._proc.poll() is not None:
            self._start_process()
        return self

    def stop(self):
        """Closes the listeners and every connection (clients report a disconnect)."""
        if self._front is not None:
            self._front.stop()
        elif self._proc is not None:
            self._stop_process()

    def restart(self):
        self.stop()
        return self.start()

    @property
    def running(self):
        if self._front is not None:
            return self._front.running()
        return self._proc is not None and self._proc.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def trade_port(self):
        return self._front.trade_port() if self._front is not None else self._ports[0]

    @property
    def md_port(self):
        return self._front.md_port() if self._front is not None else self._ports[1]

    @property
    def trade_address(self):
        return 'tcp://%s:%d' % (self._options['host'], self.trade_port)

    @property
    def md_address(self):
        return 'tcp://%s:%d' % (self._options['host'], self.md_port)

    def connect_args(self, md=False):
        """The keyword arguments that take a gateway to this front, from its world file: BrokerID,
        UserID and Password of the world's first user, AppID and AuthCode, and TradeFrontAddr
        (MdFrontAddr with `md`). `TraderApi(**front.connect_args(), Notify=...)` and
        `MdApi(**front.connect_args(md=True), ...)`; the addresses hold the ports in use, so
        call it after start()."""
        with open(self.data_file, encoding='utf-8') as f:
            world = json.load(f)
        front, user = world['front'], world['investor']['users'][0]
        args = {'BrokerID': front.get('BrokerID', '9999'), 'UserID': user['UserID'],
                'Password': user['Password'], 'AppID': front.get('AppID', ''),
                'AuthCode': front.get('AuthCode', '')}
        if md:
            args['MdFrontAddr'] = self.md_address
        else:
            args['TradeFrontAddr'] = self.trade_address
        return args

    # ---- scripting (in-process only)

    def _in_process(self):
        if self._front is None:
            raise RuntimeError('scripting needs the front in this process (subprocess=False)')
        return self._front

    def _kind(self, front):
        try:
            return self._kinds[front]
        except KeyError:
            raise ValueError("front must be 'trade', 'md' or 'both', not %r" % (front,)) from None

    def answer_error(self, kind, error_id, error_msg, count=-1):
        """Requests of `kind` get an error answer (orders and cancels both error callbacks)."""
        self._in_process().script(kind, self._modes.Error, error_id, error_msg, 0, count)

    def answer_empty(self, kind, count=-1):
        """Requests of `kind` get one answer without record, bIsLast true."""
        self._in_process().script(kind, self._modes.Empty, 0, '', 0, count)

    def answer_late(self, kind, delay_ms, count=-1):
        """Requests of `kind` are handled only after `delay_ms`: each is taken then, under the
        session it came on, even when its link ended meanwhile (its answer is lost with the link),
        as a front that reads its socket in order takes every request it received."""
        self._in_process().script(kind, self._modes.Late, 0, '', delay_ms, count)

    def answer_split(self, kind, delay_ms, count=-1):
        """Answers to requests of `kind` send their first record at once and the rest only
        after `delay_ms` (an answer of one record goes whole)."""
        self._in_process().script(kind, self._modes.Split, 0, '', delay_ms, count)

    def answer_never(self, kind, count=-1):
        """Requests of `kind` are dropped without answer."""
        self._in_process().script(kind, self._modes.Never, 0, '', 0, count)

    def answer_with(self, kind, records, count=1):
        """The next `count` requests of `kind` (a rate query, ReqQryDepthMarketData or ReqQryOrder) are answered
        with these records (dicts of member values), one packet each; [] is an empty answer."""
        self._in_process().answer_with(kind, list(records), count)

    def answer_unended(self, kind, count=-1):
        """Answers to requests of `kind` carry every record with bIsLast false: they never end."""
        self._in_process().script(kind, self._modes.Unended, 0, '', 0, count)

    def answer_keeping_link(self, kind, count=-1):
        """Requests of `kind` are handled as usual, but the link stays up where the front would
        end it: a logout ('ReqUserLogout') is answered and its session logged out, and the link
        is kept (the client has to end it to log in again)."""
        self._in_process().script(kind, self._modes.KeepLink, 0, '', 0, count)

    def answer_normal(self, kind):
        self._in_process().script(kind, self._modes.Normal, 0, '', 0, -1)

    def clear_scripts(self):
        self._in_process().clear_scripts()

    def refuse_sends(self, kind, code, count=1, front='trade', timeout_ms=5000):
        """The connected APIs return `code` (-2 or -3) from their next `count` sends of `kind`
        ('' for any). Returns how many APIs acknowledged the order."""
        return self._in_process().refuse_sends(kind, code, count, self._kind(front), timeout_ms)

    def hold_sends(self, kind, delay_ms, count=1, front='trade', timeout_ms=5000):
        """The connected APIs hold their next `count` sends of `kind` ('' for any) for `delay_ms`
        before sending them. Returns how many APIs acknowledged the order."""
        return self._in_process().hold_sends(kind, delay_ms, count, self._kind(front), timeout_ms)

    def drop_connections(self, reason, front='both'):
        """Drops the connections of `front`; each client reports `reason` (0x1001 closed socket,
        0x2001 silence until the heartbeat time-out, 0x2003 malformed frame, other codes as told)."""
        return self._in_process().drop_connections(reason, self._kind(front))

    def set_pad_ids(self, on=True):
        """OrderSysID and TradeID padded with leading blanks to 12 characters."""
        self._in_process().set_pad_ids(on)

    def set_trade_type(self, trade_type):
        """TradeType of every new trade: '\\x00' (or ''), '0', '4' or '#'."""
        self._in_process().set_trade_type(trade_type)

    def clear_trade_type(self):
        self._in_process().clear_trade_type()

    def set_trade_before_order(self, on=True):
        """Deliver the trades of an order before its order returns."""
        self._in_process().set_trade_before_order(on)

    def overcount_lots(self, instrument_id, extra, count=1):
        """The next `count` lots answers show the first held lot of `instrument_id` with `extra`
        lots more than the front holds (its books unchanged)."""
        self._in_process().overcount_lots(instrument_id, extra, count)

    def inject_external_order(self, instrument_id, direction='0', offset='0', price=0.0, volume=1,
                              fill=True):
        """An order of another session of the same investor; returns its OrderSysID ('' when
        refused)."""
        return self._in_process().inject_external_order(instrument_id, direction, offset, price,
                                                        volume, fill)

    def inject_fill(self, instrument_id, direction, offset, fills, trade_type=None,
                    withhold_orders=False):
        """Fills an order of another session of the investor at once, one trade per (volume,
        price) of `fills` (for a combination id, one trade on each leg per entry, at the spread's
        price); any OffsetFlag '0' to '6'; `trade_type` forces the trades' TradeType; with
        `withhold_orders` its order returns wait for release_order_returns(). Returns the
        OrderSysID ('' when refused, e.g. a close the lots cannot cover)."""
        return self._in_process().inject_fill(instrument_id, direction, offset,
                                              [(int(v), float(p)) for v, p in fills], trade_type,
                                              withhold_orders)

    def release_order_returns(self):
        """Sends the withheld order returns; returns how many."""
        return self._in_process().release_order_returns()

    def drop_after_returns(self, k, reason):
        """Drops the trade connections right after the k-th private return from now (k <= 0
        cancels); each client reports `reason`."""
        self._in_process().drop_after_returns(k, reason)

    def push_trading_notice(self, text):
        self._in_process().push_trading_notice(text)

    def next_trading_day(self, day):
        """Starts trading day `day` ('YYYYMMDD', later than the front's) with every connection
        kept and every session still logged in, as a front that carries its links over the day
        change: the day is settled as a start on a later day settles it (numbering goes on), day
        orders still working expire, and every return and answer from then on, a login's too,
        and every quote, pushed or answered, carries the new day. ValueError for a day that is not eight digits or not later."""
        self._in_process().next_trading_day(day)

    def inject_frame(self, kind, members, request_id=0):
        """Sends one frame of `kind` (an answer or a return of the trade front, such as
        'OnRspUserLogin', 'OnRtnOrder' or 'OnRtnTrade', or 'MdOnRtnDepthMarketData') to every
        logged-in session of its front: its record zeroed but for `members` (a dict of member
        values), under `request_id`, as a faulty or hostile link could hand it to a client. The
        front's own books and topics do not change. Returns how many sessions it went to."""
        return self._in_process().inject_frame(kind, dict(members), request_id)

    def received(self, kind):
        """Requests of `kind` received since the start (or the last reset_counts)."""
        return self._in_process().received(kind)

    def reset_counts(self):
        self._in_process().reset_counts()

    def last_request(self, kind):
        """The field of the last request of `kind` received (since the start or the last
        reset_counts) as a dict of its upper-case members, or None when none came."""
        return self._in_process().last_request(kind)

    # ---- market

    def push_depth(self, instrument_id, **members):
        """Makes the instrument's current quote, changed by `members`, its new quote; pushes it to
        the subscribers and matches resting orders."""
        record = self._in_process().quote(instrument_id)
        record.update(members)
        record['InstrumentID'] = instrument_id
        self._front.push_depth(record)

    def tick(self, steps=1):
        """Advances the price process of every subscribed instrument, pushing each step."""
        self._in_process().tick(steps)

    def quote(self, instrument_id):
        """The instrument's current quote as a dict (zeroed for an unknown id)."""
        return self._in_process().quote(instrument_id)

    # ---- observation

    def connection_count(self, front='both'):
        return self._in_process().connection_count(self._kind(front))

    def logged_in_count(self, front='both'):
        return self._in_process().logged_in_count(self._kind(front))

    def wait_logged_in(self, front='trade', n=1, timeout=30.0):
        """Waits until at least `n` sessions of `front` are logged in; False on time-out."""
        return self._in_process().wait_logged_in(self._kind(front), n, int(timeout * 1000))

    def world(self):
        """A copy of the world as it stands: login settings, instruments, rates, account, books."""
        return self._in_process().world()

    # ---- subprocess

    def _start_process(self):
        o = self._options
        args = [_executable(), '--data', self.data_file,
                '--trade-port', str(self._ports[0]), '--md-port', str(self._ports[1]),
                '--seed', str(o['seed']), '--tick-ms', str(o['tick_ms']),
                '--heartbeat-ms', str(o['heartbeat_ms']),
                '--heartbeat-timeout-ms', str(o['heartbeat_timeout_ms']),
                '--grow-instruments', str(o['grow_instruments']),
                '--grow-orders', str(o['grow_orders']),
                '--grow-held', str(o['grow_held']),
                '--host', o['host'],
                '--stop-on-eof']          # the front also ends when this process goes away
        if o['trading_day']:
            args += ['--trading-day', o['trading_day']]
        if o['numbering_file']:
            args += ['--numbering-file', o['numbering_file']]
        if o['renumber_each_day']:
            args += ['--renumber-each-day']
        proc = _subprocess.Popen(args, stdin=_subprocess.PIPE, stdout=_subprocess.PIPE,
                                 stderr=_subprocess.PIPE, text=True, errors='replace')
        ready = threading.Event()
        found = []
        said = []          # what the program wrote to stderr before it was ready
        passing = []       # set once it runs: its stderr goes on to this process's
        said_lock = threading.Lock()

        def read_stdout():
            for line in proc.stdout:
                if not found:
                    m = re.match(r'ready trade_port=(\d+) md_port=(\d+)', line)
                    if m:
                        found.append((int(m.group(1)), int(m.group(2))))
                        ready.set()
            ready.set()

        def read_stderr():
            # Kept while starting, as the reason of a failed start; passed on once it runs.
            for line in proc.stderr:
                with said_lock:
                    if passing:
                        sys.stderr.write(line)
                        sys.stderr.flush()
                    elif len(said) < 200:
                        said.append(line)

        threading.Thread(target=read_stdout, name='futgate-simfront stdout', daemon=True).start()
        reader = threading.Thread(target=read_stderr, name='futgate-simfront stderr', daemon=True)
        reader.start()
        if not ready.wait(self._start_timeout) or not found:
            proc.kill()
            proc.wait()
            reader.join(5.0)
            reason = ''.join(said).strip()
            raise RuntimeError('futgate-simfront did not start (exit status %s)%s'
                               % (proc.returncode, ': ' + reason if reason else ''))
        with said_lock:
            passing.append(True)
            if said:
                sys.stderr.write(''.join(said))
                sys.stderr.flush()
        self._proc = proc
        self._ports = found[0]    # a restart listens on the same ports

    def _stop_process(self, timeout=30.0):
        proc, self._proc = self._proc, None
        proc.terminate()
        try:
            proc.wait(timeout)
        except _subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if proc.stdin:
            proc.stdin.close()


# ---- the console command futgate-simfront

def _bounded(lo, hi):
    def parse(text):
        value = int(text)
        if not lo <= value <= hi:
            raise ValueError(text)
        return value
    parse.__name__ = 'integer from %d to %d' % (lo, hi)
    return parse


def _argument_parser():
    import argparse
    p = argparse.ArgumentParser(
        prog='futgate-simfront',
        description='The simulated broker front: a trade front and a market-data front on a '
                    'loopback address, serving the world of a data file. Prints '
                    '"ready trade_port=P md_port=Q" once it listens; stops on SIGTERM or SIGINT. '
                    'With --record it writes a back-test data set instead.',
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    port = _bounded(0, 65535)
    count = _bounded(0, 10000000)
    ms = _bounded(1, 3600 * 1000)
    try:
        shipped = default_data_file()
    except FileNotFoundError:
        shipped = None
    p.add_argument('--data', metavar='FILE', default=shipped,
                   help='the world file; the default is the one shipped with the package')
    p.add_argument('--host', default='127.0.0.1', help='loopback address to listen on (127.x.y.z)')
    p.add_argument('--trade-port', type=port, default=0, help='trade front port; 0 picks a free one')
    p.add_argument('--md-port', type=port, default=0, help='market-data front port; 0 picks a free one')
    p.add_argument('--seed', type=_bounded(0, 2 ** 63 - 1), default=1,
                   help='seed of the price process (same seed, same quotes)')
    p.add_argument('--tick-ms', type=_bounded(0, 3600 * 1000), default=500,
                   help='depth push interval of subscribed instruments, ms; 0 pushes only on demand')
    p.add_argument('--trading-day', metavar='YYYYMMDD', default='',
                   help="trading day in place of the world's (default: %(default)r, the world's)")
    p.add_argument('--heartbeat-ms', type=ms, default=5000,
                   help='the front sends a heartbeat after this much send silence, ms')
    p.add_argument('--heartbeat-timeout-ms', type=ms, default=30000,
                   help='a client silent for this long is dropped, ms')
    p.add_argument('--grow-instruments', type=count, default=0,
                   help='generated instruments added to the world')
    p.add_argument('--grow-orders', type=count, default=0,
                   help='generated finished orders with one trade each')
    p.add_argument('--grow-held', type=count, default=0,
                   help='generated held positions on the generated instruments')
    p.add_argument('--numbering-file', metavar='FILE', default='',
                   help='a file where the front keeps its numbering, trading day and the '
                        "investor's books, so a front started again on it goes on where it stood; "
                        'one front at a time (FILE.lock), a link written through to its target; '
                        'a later --trading-day settles the day on file first '
                        "(default: %(default)r, nothing kept)")
    p.add_argument('--renumber-each-day', action='store_true',
                   help='started on its numbering file for a later --trading-day, the front numbers '
                        "the new day's OrderSysIDs and TradeIDs from 100001 again and keeps only "
                        "that day's orders and trades")
    p.add_argument('--stop-on-eof', action='store_true',
                   help='also stop at the end of standard input')
    r = p.add_argument_group(
        'recording', 'With --record no port is opened: the price process runs over whole trading '
        'days (night sessions included) from the trading day on, and a back-test data set is '
        'written into FOLDER (see its README.md); --seed and --trading-day apply.')
    r.add_argument('--record', metavar='FOLDER', default=None,
                   help='write a back-test data set into this folder instead of serving')
    r.add_argument('--days', type=_bounded(1, 10000), default=2, help='trading days to record')
    r.add_argument('--steps', type=_bounded(1, 1000000), default=240,
                   help='quotes per instrument and trading day')
    r.add_argument('--instruments', metavar='IDS', default='',
                   help='comma-separated instrument ids to record; a combination brings its '
                        "legs, an option its underlying (default: %(default)r, the whole world)")
    return p


def main(argv=None):
    """futgate-simfront: parses the command line and runs the bundled front program in this
    process's place."""
    o = _argument_parser().parse_args(argv)
    if o.record is not None:
        args = [_executable(), '--data', o.data or default_data_file(), '--record', o.record,
                '--days', str(o.days), '--steps', str(o.steps), '--seed', str(o.seed)]
        if o.trading_day:
            args += ['--trading-day', o.trading_day]
        if o.instruments:
            args += ['--instruments', o.instruments]
        os.execv(args[0], args)
    args = [_executable(), '--data', o.data or default_data_file(), '--host', o.host,
            '--trade-port', str(o.trade_port), '--md-port', str(o.md_port), '--seed', str(o.seed),
            '--tick-ms', str(o.tick_ms), '--heartbeat-ms', str(o.heartbeat_ms),
            '--heartbeat-timeout-ms', str(o.heartbeat_timeout_ms),
            '--grow-instruments', str(o.grow_instruments), '--grow-orders', str(o.grow_orders),
            '--grow-held', str(o.grow_held)]
    if o.trading_day:
        args += ['--trading-day', o.trading_day]
    if o.numbering_file:
        args += ['--numbering-file', o.numbering_file]
    if o.renumber_each_day:
        args.append('--renumber-each-day')
    if o.stop_on_eof:
        args.append('--stop-on-eof')
    os.execv(args[0], args)


# python -m stratafold.simfront runs the same command.
if __name__ == '__main__':
    main()
