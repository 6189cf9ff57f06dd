"""futgate.TraderApi, the live trader's session, against the simulated front on 127.0.0.1."""
import json
import os
import queue
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time

import polars
import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim
from stratafold.mirastruct import Order

from helpers import LOST_STDOUTS, SCRIPT_WITH_A_FRONT, check_closed_in_time, eventually, read_log, run_python, run_python_without_stdout

PRESET = next(label for label in futgate.BrokerID_Account if label.endswith('_仿真'))
PASSWORD = 'sim-100001-pass'


def world_file(tmp_path, **front):
    """A copy of the shipped world with other login settings, 50 queries and 6 packets a second
    (the session gate these tests read)."""
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update({'QryFreq': 50, 'FTDPkgFreq': 6}, **front)
    path = tmp_path / 'world.json'
    path.write_text(json.dumps(w, ensure_ascii=False), encoding='utf-8')
    return str(path)


class Relay:
    """Forwards every connection made to host:port on to the front's own port, so that a
    preset's front address (127.0.0.3:33205) is served by a front listening on 127.0.0.1."""

    def __init__(self, host, port, target_port):
        self.target_port = target_port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        end = time.monotonic() + 5
        while True:  # another test run may still hold the fixed address for a moment
            try:
                self.sock.bind((host, port))
                break
            except OSError as e:
                if time.monotonic() > end:
                    self.sock.close()
                    # A preset's address is fixed: on a shared machine another run or a demo may
                    # serve it; this test cannot run then, nothing is wrong with the trader.
                    pytest.skip('%s:%d is taken by another process (%s): the preset front test needs '
                                'that fixed address' % (host, port, e.strerror))
                time.sleep(0.2)
        self.sock.listen(16)
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            try:
                u = socket.create_connection(('127.0.0.1', self.target_port))
            except OSError:
                c.close()
                continue
            self.conns += [c, u]
            for a, b in ((c, u), (u, c)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


@pytest.fixture
def front(tmp_path):
    f = sim.SimFront(world_file(tmp_path), tick_ms=0)
    f.start()
    yield f
    f.stop()


@pytest.fixture
def make_trader(tmp_path):
    """Builds traders on tmp_path; every one is closed after the test."""
    made = []

    def make(front_addr, **kw):
        kw.setdefault('AppID', 'simfront_client_1.0')
        kw.setdefault('AuthCode', 'SF0000000000SIM1')
        kw.setdefault('flowfile', str(tmp_path))
        t = futgate.TraderApi(kw.pop('BrokerID', '9999'), kw.pop('UserID', '100001'),
                              kw.pop('Password', PASSWORD), TradeFrontAddr=front_addr, **kw)
        made.append(t)
        return t
    yield make
    for t in made:
        t.close()


def ready(ans, timeout=60.0):
    return ans.get(timeout=timeout) is True


# ------------------------------------------------------------------ construction

def test_preset_label_on_its_front(tmp_path, capfd):
    preset = futgate.BrokerID_Account[PRESET]
    assert preset['TradeFrontAddr'] == ['tcp://127.0.0.3:33205']
    path = world_file(tmp_path, BrokerID=preset['BrokerID'], AppID='FLNY_axjnb_4.2',
                      AuthCode=preset['AuthCode'])
    with sim.SimFront(path, tick_ms=0) as f:
        relay = Relay('127.0.0.3', 33205, f.trade_port)
        ans, req, quotes = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
        try:
            t = futgate.TraderApi(PRESET, '100001', PASSWORD, Reqqueue=req,
                                  Notify={'ans_queue': ans}, quote_queue=quotes, s='acct1',
                                  flowfile=str(tmp_path), kw_we_ignore=1)
            try:
                assert ready(ans)
                out = capfd.readouterr().out
                assert t._BrokerID == preset['BrokerID']
                assert t._AuthCode == preset['AuthCode']
                assert t._AppID == 'FLNY_axjnb_4.2'
                assert t._TradeFrontAddr == 'tcp://127.0.0.3:33205'
                assert t._logfile == os.path.join(str(tmp_path), 'logs', PRESET, '100001', 'acct1')
                assert t.flowTrader == os.path.join(str(tmp_path), 'flows', preset['BrokerID'],
                                                    '100001', 'FlowTrader', 'acct1')
                assert os.path.isdir(t._logfile) and os.path.isdir(t.flowTrader)
                # The keyword it does not use is named once, in a warning before the API's lines.
                head = '日志记录路径:' + t._logfile + '\n\n'
                assert out.startswith(head), out
                warning, rest = out[len(head):].split('\n\n', 1)
                assert warning.endswith(" -警告:TraderApi 不使用参数 'kw_we_ignore',已忽略(参数名是否拼错?)")
                assert rest.startswith('交易API版本:') and 'kw_we_ignore' not in rest
                # Seven listed workers with the quote engine; the two send threads by name.
                names = [w.name for w in t.threads]
                assert len(names) == 7 and all(w.is_alive() for w in t.threads)
                assert names[0].startswith('TD_whilereq-')
                assert t.sendreqqry_order.name.startswith('TD_whilereq_order-')
                assert t.newquote.is_alive()
                reqs = t._ReqID
                assert [reqs[1]['reqfuncname'], reqs[2]['reqfuncname']] == ['ReqAuthenticate', 'ReqUserLogin']
                assert reqs[1]['FrontID'] == 'roruz' and reqs[1]['nRequestID'] == 1
                assert t._is_login and t._FrontID == 1
                assert t.lat > 0
                # The secrets appear nowhere.
                text = repr(t) + out + read_log(t) + repr(vars(t)) + repr(t._ReqID)
                assert PASSWORD not in text and preset['AuthCode'] not in text
            finally:
                t.close()
        finally:
            relay.close()


def test_without_quote_channel_six_threads_and_defaults_of_its_own(front, make_trader):
    ans = mirachannel.ThreadChan()
    a = make_trader(front.trade_address, Notify={'ans_queue': ans})
    b = make_trader(front.trade_address)
    assert ready(ans)
    assert len(a.threads) == 6
    assert not hasattr(a, 'newquote')
    # Each trader has its own default rate table, Notify and MarketDataqueue.
    assert a._FTDmaxsize is not b._FTDmaxsize
    assert b._Notify == {} and b._MarketDataqueue == [] and b._MarketDataqueue is not a._MarketDataqueue
    a._FTDmaxsize['OrderInsert'] = 1
    assert b._FTDmaxsize['OrderInsert'] == 6
    # After the settlement confirmation the front's limits less one (the world: 6 and 50).
    assert dict(a._FTDmaxsize) == {'Session': 5, 'ReqQry': 49, 'OrderInsert': 1, 'OrderAction': 6,
                                   'order_exe': 10, 'ex_order_exe': 10}
    assert a.TradingParams == {'Algorithm': '2', 'AvailIncludeCloseProfit': '0', 'CurrencyID': 'CNY',
                               'MarginPriceType': '4', 'OptionRoyaltyPriceType': '5'}


def test_frame_twins_start_as_empty_frames(front, make_trader):
    """Before any answer the twins are polars frames with no columns and no rows."""
    front.answer_never('ReqAuthenticate')
    t = make_trader(front.trade_address)
    for name in ('_ProductPropertyData', '_AccountData', '_PositionData', '_PositionDetailData',
                 '_PositionCombineDetailData', '_OrderData', '_TradeData'):
        frame = getattr(t, name)
        assert isinstance(frame, polars.DataFrame) and frame.shape == (0, 0), name


@pytest.mark.parametrize('kw, problem', [
    (dict(UserID='../x'), ValueError),
    (dict(s='a/b'), ValueError),
    (dict(BrokerID='no-such-preset', AuthCode=''), KeyError),
])
def test_refused_arguments(front, make_trader, kw, problem):
    with pytest.raises(problem):
        make_trader(front.trade_address, **kw)


# ------------------------------------------------------------------ refused logins end the process

@pytest.mark.parametrize('what, kw', [
    ('auth', dict(AuthCode='WRONG00000000000')),
    ('login', dict(Password='wrong-password')),
])
def test_refused_authentication_or_login_ends_the_process_with_status_1(front, tmp_path, what, kw):
    script = textwrap.dedent('''
        import sys, time, futgate
        kw = dict(AppID='simfront_client_1.0', AuthCode='SF0000000000SIM1', flowfile=sys.argv[2])
        kw.update(eval(sys.argv[3]))
        password = kw.pop('Password', 'sim-100001-pass')
        t = futgate.TraderApi('9999', '100001', password, TradeFrontAddr=sys.argv[1], **kw)
        time.sleep(60)
        print('still running')
    ''')
    # The script's main thread sleeps: it is woken for its SystemExit (the grace period would end
    # the process otherwise); either way the status is 1.
    r = run_python(script, front.trade_address, str(tmp_path), repr(kw), env={'FUTGATE_EXIT_GRACE_S': '0.5'})
    assert r.returncode == 1, r.stdout + r.stderr
    assert 'still running' not in r.stdout
    line = '请求身份认证失败,错误信息:' if what == 'auth' else '请求账户登录失败,错误信息:'
    assert line in r.stdout
    assert 'WRONG00000000000' not in r.stdout and 'wrong-password' not in r.stdout


def test_refused_login_ends_the_process_through_the_interpreters_exit(front, tmp_path):
    """The trader shuts down, the ready channel gets False and the main thread gets SystemExit(1):
    its finally block runs, a file it never flushed is written out, the status stays 1."""
    script = textwrap.dedent('''
        import sys, time, futgate
        from stratafold import mirachannel
        out = open(sys.argv[3], 'w')
        out.write('buffered\\n')  # nobody flushes it by hand
        ans = mirachannel.ThreadChan()
        try:
            t = futgate.TraderApi('9999', '100001', 'wrong-password', AppID='simfront_client_1.0',
                                  AuthCode='SF0000000000SIM1', TradeFrontAddr=sys.argv[1],
                                  Notify={'ans_queue': ans}, flowfile=sys.argv[2])
            while True:
                time.sleep(0.01)
        except SystemExit as e:
            out.write('exit %r, ready %r\\n' % (e.code, ans.get(timeout=5)))
            raise
        finally:
            out.write('finally\\n')
    ''')
    path = tmp_path / 'out.txt'
    r = run_python(script, front.trade_address, str(tmp_path), str(path))
    assert r.returncode == 1, r.stdout + r.stderr
    assert path.read_text() == 'buffered\nexit 1, ready False\nfinally\n'
    assert '交易接口释放' in r.stdout


# What the main thread is doing when the refusal comes; each is entered right after the trader
# is built and would last far past the test.
MAIN_THREAD_WAITS = {
    'sleeping': 'time.sleep(600)',
    'a pure-Python loop': 'n = 0\n    while True:\n        n += 1',
    'short sleeps': 'while True:\n        time.sleep(0.01)',
    'blocked in C on a lock': 'threading.Event().wait()',
    'blocked in C in select': 'select.select([], [], [], 600)',
    'blocked on a thread channel': 'mirachannel.ThreadChan().get()',
}

# The trader's wake signal: the one real-time signal with a Python handler (the script sets none).
FIND_WAKE_SIGNAL = 'sig = next(s for s in range(signal.SIGRTMIN, signal.SIGRTMAX + 1) if callable(signal.getsignal(s)))'

# What the script does to that signal after the trader readied it. A signal the script took is
# theirs and is not sent: sent, it would kill the process, have faulthandler dump the stacks or
# run the script's handler.
WAKE_SIGNAL_TAKEN = {
    'nothing': 'pass',
    'reset to the default action': 'signal.signal(sig, signal.SIG_DFL)',
    'faulthandler registered on it': 'faulthandler.register(sig)',
    # A handler that runs no Python code of its own: a Python function would take the SystemExit
    # owed at its first step and show nothing.
    "the script's own handler": 'signal.signal(sig, handled.__setitem__)',
    # faulthandler puts back the disposition it found: the signal is ours again.
    'faulthandler registered, then unregistered': 'faulthandler.register(sig)\n    faulthandler.unregister(sig)',
}


# The script's word that it is ready for the refusal (done with the wake signal, about to wait):
# it makes the file named by its fourth argument.
READY = "open(sys.argv[4], 'w').close()"


def refused_once_ready(front, tmp_path, script, grace_s):
    """Runs `script` (arguments: the front's address, the trader's folder, its output file, its
    ready file) with the given exit grace. The front leaves the first login unanswered; once the
    script has said it is ready and that login has reached the front, the front drops the
    connection, and the login made on the new one is refused. The finished process, its output
    as text."""
    front.answer_never('ReqUserLogin', count=1)
    ready = tmp_path / 'ready'
    child = subprocess.Popen(
        [sys.executable, '-c', script, front.trade_address, str(tmp_path), str(tmp_path / 'out.txt'), str(ready)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, FUTGATE_EXIT_GRACE_S=grace_s, FG_CTP_RECONNECT_MS='50'))
    try:
        assert eventually(lambda: child.poll() is not None or
                          (ready.exists() and front.received('ReqUserLogin') >= 1), 60)
        assert child.poll() is None, child.communicate()
        front.drop_connections(0x1001, 'trade')
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


@pytest.mark.parametrize('how, taken', [(how, 'nothing') for how in MAIN_THREAD_WAITS] + [
    # Only a main thread that runs Python can be reached without the signal.
    (how, taken) for taken in ('reset to the default action', 'faulthandler registered on it', "the script's own handler")
    for how in ('a pure-Python loop', 'short sleeps')] + [
    ('sleeping', 'faulthandler registered, then unregistered')])
def test_refused_login_wakes_the_main_thread_at_once(front, tmp_path, how, taken):
    """However the main thread waits, the refusal reaches it as SystemExit(1) at once: its finally
    block runs and a file it never flushed is written out. The grace period is set far beyond
    the test (60 s), so only the prompt way can pass; the wait it cut is reported from inside."""
    script = textwrap.dedent('''
        import faulthandler, select, signal, sys, threading, time, futgate
        from stratafold import mirachannel
        out = open(sys.argv[3], 'w')
        out.write('buffered\\n')  # nobody flushes it by hand
        handled = {}
        start = time.monotonic()
        try:
            t = futgate.TraderApi('9999', '100001', 'wrong-password', AppID='simfront_client_1.0',
                                  AuthCode='SF0000000000SIM1', TradeFrontAddr=sys.argv[1],
                                  flowfile=sys.argv[2])
            FIND
            TAKE
            READY
            WAIT
        except SystemExit as e:
            out.write('exit %r after %.1f s\\n' % (e.code, time.monotonic() - start))
            raise
        finally:
            out.write('finally\\n' + ('handler ran\\n' if handled else ''))
    ''').replace('FIND', FIND_WAKE_SIGNAL).replace('TAKE', WAKE_SIGNAL_TAKEN[taken]).replace(
        'READY', READY).replace('WAIT', MAIN_THREAD_WAITS[how])
    r = refused_once_ready(front, tmp_path, script, '60')
    path = tmp_path / 'out.txt'
    assert r.returncode == 1, (r.returncode, r.stdout + r.stderr)
    lines = path.read_text().splitlines()
    assert lines[0] == 'buffered' and lines[2] == 'finally' and len(lines) == 3, lines
    code, seconds = lines[1].split(' after ')
    assert code == 'exit 1'
    # The refusal comes on the second connection, a few seconds after the start on an idle machine,
    # and is taken at once; the bound is generous for a shared one, and far below the 60 s grace.
    assert float(seconds.split()[0]) < 20, lines
    assert 'most recent call first' not in r.stderr, r.stderr  # faulthandler's dump


# The trader built on a thread of its own, which the main thread waits for.
BUILT_ELSEWHERE = 'builder = threading.Thread(target=build)\nbuilder.start()\nbuilder.join()\n'


@pytest.mark.parametrize('how, script_end, finally_runs', [
    # Built on another thread, the trader cannot ready the wake signal (only the main thread may):
    # a main thread busy in Python still takes its SystemExit at once.
    ('built elsewhere, looping', BUILT_ELSEWHERE + READY + '\n'
                                 'n = 0\nwhile True:\n    n += 1', True),
    # A main thread that takes no signal and runs no Python never sees it: the grace period
    # (0.5 s) ends the process, with status 1 and without its finally block.
    ('every signal blocked, sleeping', BUILT_ELSEWHERE +
                                       'signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())\n' +
                                       READY + '\ntime.sleep(600)', False),
    # So does a wake signal the script took: it is not sent, and the process is not killed by it.
    ('wake signal reset to the default action, sleeping', 'build()\n' + FIND_WAKE_SIGNAL + '\n' +
     WAKE_SIGNAL_TAKEN['reset to the default action'] + '\n' + READY + '\ntime.sleep(600)', False),
    ('faulthandler on the wake signal, sleeping', 'build()\n' + FIND_WAKE_SIGNAL + '\n' +
     WAKE_SIGNAL_TAKEN['faulthandler registered on it'] + '\n' + READY + '\ntime.sleep(600)', False),
])
def test_refused_login_where_the_main_thread_cannot_be_woken(front, tmp_path, how, script_end, finally_runs):
    script = textwrap.dedent('''
        import faulthandler, signal, sys, threading, time, futgate
        out = open(sys.argv[3], 'w')
        traders = []  # kept: a trader let go closes at once
        def build():
            traders.append(futgate.TraderApi('9999', '100001', 'wrong-password', AppID='simfront_client_1.0',
                                             AuthCode='SF0000000000SIM1', TradeFrontAddr=sys.argv[1],
                                             flowfile=sys.argv[2]))
        try:
    ''') + textwrap.indent(script_end, ' ' * 4) + textwrap.dedent('''
        finally:
            out.write('finally\\n')
    ''')
    r = refused_once_ready(front, tmp_path, script, '0.5')
    path = tmp_path / 'out.txt'
    assert r.returncode == 1, (r.returncode, r.stdout + r.stderr)
    assert path.read_text() == ('finally\n' if finally_runs else '')
    assert 'most recent call first' not in r.stderr, r.stderr  # faulthandler's dump


def test_host_process_exits_normally_with_a_running_trader(front, tmp_path):
    script = textwrap.dedent('''
        import sys, futgate
        from stratafold import mirachannel
        ans = mirachannel.ThreadChan()
        t = futgate.TraderApi('9999', '100001', 'sim-100001-pass', AppID='simfront_client_1.0',
                              AuthCode='SF0000000000SIM1', TradeFrontAddr=sys.argv[1],
                              Notify={'ans_queue': ans}, flowfile=sys.argv[2])
        assert ans.get(timeout=60) is True
        print('ready')
    ''')
    r = run_python(script, front.trade_address, str(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr
    assert 'ready' in r.stdout and '交易接口释放' in r.stdout


# A strategy whose standard output is lost logs in and trades. `when` it opens its own file: before
# the import, a file opened with standard output closed takes descriptor 1, and no console line of
# the trader may land in it; at the end, a descriptor of the trader would take it first, its
# socket (every login then failed "4097-网络读失败", never ready). The script's record: what
# descriptor 1 holds after the import (standard output closed), ready, the lots it traded.
TRADES_WITHOUT_STDOUT = textwrap.dedent('''
    import os, sys, time
    if sys.argv[4] == 'before the import':
        out = open(sys.argv[3], 'w')
    import futgate
    from stratafold import mirachannel
    fd1 = os.readlink('/proc/self/fd/1') if os.path.lexists('/proc/self/fd/1') else 'closed'
    record = ['fd 1 %s' % fd1] if sys.stdout is None else []
    ans = mirachannel.ThreadChan()
    t = futgate.TraderApi('9999', '100001', 'sim-100001-pass', AppID='simfront_client_1.0',
                          AuthCode='SF0000000000SIM1', TradeFrontAddr=sys.argv[1],
                          Notify={'ans_queue': ans}, flowfile=sys.argv[2])
    record.append('ready %s' % ans.get(timeout=30))
    before = set(t._TradeDict)
    ask = t.get_quote({'InstrumentID': 'rb2705'})['AskPrice1']
    t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': ask, 'Volume': 2,
                    'Direction': 'Buy', 'Offset': 'Open', 'avoid_self_trade': False, 'HedgeFlag': '1',
                    'advanced': None, 'OrderMemo': ''})
    end = time.monotonic() + 30
    while sum(t._TradeDict[k]['Volume'] for k in set(t._TradeDict) - before) < 2 and time.monotonic() < end:
        time.sleep(0.01)
    record.append('traded %d' % sum(t._TradeDict[k]['Volume'] for k in set(t._TradeDict) - before))
    t.close()
    if sys.argv[4] == 'at the end':
        out = open(sys.argv[3], 'w')
    out.write('\\n'.join(record) + '\\n')
    out.close()
''')


@pytest.mark.parametrize('stdout, when', [(s, 'at the end') for s in LOST_STDOUTS] + [
    ('closed', 'before the import')])
def test_a_trader_whose_standard_output_is_lost_logs_in_and_trades(front, tmp_path, stdout, when):
    out = tmp_path / 'record.txt'
    r = run_python_without_stdout(stdout, TRADES_WITHOUT_STDOUT, front.trade_address, str(tmp_path), str(out),
                                  when)
    assert r.returncode == 0, r.stderr
    fd1 = {'closed': {'at the end': ['fd 1 /dev/null'], 'before the import': ['fd 1 %s' % out]}}
    assert out.read_text().splitlines() == fd1.get(stdout, {}).get(when, []) + ['ready True', 'traded 2']
    logs = ''.join(p.read_text(encoding='utf-8') for p in tmp_path.rglob('*.txt') if p != out)
    assert '网络读失败' not in logs and logs.count(' --交易地址连接成功') == 1, logs


@pytest.mark.parametrize('how', ['closed', 'left open', 'subclass closed', 'subclass left open'])
def test_interpreter_exit_after_a_trader_reports_nothing_leaked(front, tmp_path, how):
    """Whatever the script did with its trader, the interpreter's exit leaves no native object
    behind: nanobind reports none, so a script's last lines stay its own."""
    script = textwrap.dedent('''
        import sys, futgate
        from stratafold import mirachannel

        class Mine(futgate.TraderApi):
            def OnRtnOrder(self, pOrder):
                super().OnRtnOrder(pOrder)

        how = sys.argv[3]
        ans = mirachannel.ThreadChan()
        cls = Mine if how.startswith('subclass') else futgate.TraderApi
        t = cls('9999', '100001', 'sim-100001-pass', AppID='simfront_client_1.0',
                AuthCode='SF0000000000SIM1', TradeFrontAddr=sys.argv[1],
                Notify={'ans_queue': ans}, flowfile=sys.argv[2])
        assert ans.get(timeout=60) is True
        api, account = t.CTradeApi, t.get_account()
        if how.endswith('closed'):
            t.close()
        print('done')
    ''')
    r = run_python(script, front.trade_address, str(tmp_path), how)
    assert r.returncode == 0, r.stdout + r.stderr
    assert 'done' in r.stdout
    assert 'leaked' not in r.stderr, r.stderr


# ------------------------------------------------------------------ outages

def test_outage_drains_queued_requests_and_restarts_the_initialisation(front, make_trader, fast_api):
    ans = mirachannel.ThreadChan()
    t = make_trader(front.trade_address, Notify={'ans_queue': ans})
    assert ready(ans)
    # A query the front never answers holds the query road; three more wait behind it.
    front.answer_never('ReqQrySettlementInfo', count=1)
    stuck = {'wait_return': True}
    t.sendreq('ReqQrySettlementInfo', stuck)
    assert eventually(lambda: front.received('ReqQrySettlementInfo') == 1)
    queued = [{'wait_return': True} for _ in range(3)]
    for kw in queued:
        t.sendreq('ReqQryClassifiedInstrument', kw)
    front.stop()
    assert eventually(lambda: t.Disconnected)
    # Orders put while the front is away wait for the next login; the reconnect drains them.
    orders = [{'InstrumentID': 'rb2601', 'ExchangeID': 'SHFE', 'Direction': 'Buy', 'Offset': 'Open',
               'HedgeFlag': '1', 'Volume': 1, 'LimitPrice': 3500.0, 'advanced': None,
               'OrderMemo': '', 'wait_return': True} for _ in range(3)]
    for kw in orders:
        t.sendreq('ReqOrderInsert', kw)
    time.sleep(0.5)                                    # reconnect attempts fail meanwhile
    front.reset_counts()
    front.start()
    assert ready(ans)
    assert eventually(lambda: ' -初始化完成' in read_log(t))
    log = read_log(t)
    assert log.count(' -交易连接失败,错误原因:') == 1
    assert log.count(' -交易连接失败,错误原因:4097-网络读失败\n') == 1
    assert log.count(' --交易地址连接成功') == 2
    # The query on the road is given up; those behind it are answered as failed, never sent.
    assert ' -请求查询结算单:执行出错,数据丢失,参数:' in log
    for kw in queued:
        assert ':连接已断开,请求未发送,nRequestID:%d,' % kw['nRequestID'] in log
    assert front.received('ReqQryClassifiedInstrument') == 0
    # An order the order road had already taken is refused after the login (its session is
    # gone); the others were drained (by the loss or the reconnect); none reached the front.
    for kw in orders:
        n = kw['nRequestID']
        assert eventually(lambda: ',请求未发送,nRequestID:%d,' % n in read_log(t)
                          or ':会话已变更,委托未发送,请重新报单,nRequestID:%d,' % n in read_log(t))
    assert front.received('ReqOrderInsert') == 0
    assert front.received('ReqAuthenticate') == 1
    assert t._is_login and not t.Disconnected



# The lines of a query the trader took and did not get out because the connection dropped:
# answered unsent with those still queued at the loss; answered unsent at the reconnect when the
# query road took it off its queue while the loss was being handled (it then waits for a login
# with those put during the outage); or sent into the link that had just closed before the loss
# reached the trader, where the API refuses it as a network failure.
NOT_SENT_AT_A_LOSS = (':连接已断开,请求未发送,nRequestID:%d,', ':连接已重建,请求未发送,nRequestID:%d,',
                      ':网络连接失败,nRequestID:%d,')


class _ShutGate:
    """Keeps the query gate of trader `t` shut from its start until stop(): at once and every
    0.3 s it records as many sends as the gate's limit (the rate table's, read each time), so
    the window of the last second stays full. Shut before a query is put, it is never open
    between a look and a record of its own."""

    SLOT = {'reqfunc': 'ReqQry', 'product': ''}

    def __init__(self, t):
        self.gate, self.table = t._TimeFrequency, t._FTDmaxsize
        self._fill()
        assert not self.gate.enable_reqtime(self.SLOT)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._keep, daemon=True)
        self.thread.start()

    def _fill(self):
        for _ in range(self.table['ReqQry']):
            self.gate.add_reqtime(self.SLOT)

    def _keep(self):
        while not self.done.wait(0.3):
            self._fill()

    def stop(self):
        self.done.set()
        self.thread.join(5)


@pytest.mark.parametrize('held', ['by a burst', 'by a shut gate'])
def test_a_query_waiting_at_the_gate_across_a_loss_is_answered_unsent(front, make_trader, fast_api, held):
    """60 queries put at once: 50 pass the gate in its second, the next waits in the send
    thread's hand (or the gate is held shut before they are put: the first waits there, every
    time). The connection drops meanwhile and the next login is answered late: the query
    in hand is answered as those still queued are (connection lost, not sent), never sent on the
    new connection before its login, where the front refuses it as not logged in, nor into the
    link that is gone."""
    ans = mirachannel.ThreadChan()
    t = make_trader(front.trade_address, Notify={'ans_queue': ans})
    assert ready(ans)
    front.reset_counts()
    shut = _ShutGate(t) if held == 'by a shut gate' else None
    queries = [{'BrokerID': '9999', 'InvestorID': '100001', 'wait_return': True} for _ in range(60)]
    for kw in queries:
        t.sendreq('ReqQryTradingAccount', kw)
    if shut:
        # The first is in the send thread's hand, at the gate.
        assert eventually(lambda: t._sendReqQryqueue.qsize() == len(queries) - 1)
    else:
        assert eventually(lambda: front.received('ReqQryTradingAccount') >= 50)
    front.answer_late('ReqUserLogin', 1500, count=1)
    front.drop_connections(0x1001, 'trade')
    if shut:
        assert eventually(lambda: t.Disconnected)
        shut.stop()
        assert front.received('ReqQryTradingAccount') == 0
    assert ready(ans)
    assert eventually(lambda: ' -初始化完成' in read_log(t).split(' -交易连接失败')[-1])
    numbers = [kw['nRequestID'] for kw in queries]

    def accounted(log):
        sent = [n for n in numbers if ':发送成功,nRequestID:%d,' % n in log]
        unsent = [n for n in numbers if any(form % n in log for form in NOT_SENT_AT_A_LOSS)]
        return sent, unsent
    # Those queued behind the login may still be on their way (sent under the new login, or
    # answered unsent) once the login is done: each is waited for.
    assert eventually(lambda: len(sum(accounted(read_log(t)), [])) >= len(numbers))
    log = read_log(t)
    assert '还没有登录' not in log
    # Each one was either sent (and not refused) or answered unsent, never both; the one in
    # hand among the latter.
    sent, unsent = accounted(log)
    assert sorted(sent + unsent) == numbers and unsent
    # A network failure is the line of a send the link refused before the loss reached the
    # trader. A send line bears the moment its send was decided; one stamped after the loss
    # line is a send made into the link known to be gone: the query in hand taken out to the
    # dead link instead of answered unsent. (Its line may fall after the loss line: the send
    # was decided before.)
    loss_at = re.findall(r'^(\S+ \S+) -交易连接失败,错误原因:', log, re.M)[-1]
    failed_at = {int(n): at for at, n in re.findall(r'^(\S+ \S+) -[^\n:]*:网络连接失败,nRequestID:(\d+),', log, re.M)}
    late = [n for n in numbers if n in failed_at and failed_at[n] > loss_at]
    assert late == [], (loss_at, failed_at)


def test_a_query_in_its_send_when_the_connection_drops_is_logged_as_not_sent(front, make_trader, fast_api):
    """A query whose send the link holds when the connection drops leaves with the API's network
    failure, one line and no other (not sent, not sent later on the new connection): the outcome
    the test above counts beside the two unsent lines."""
    ans = mirachannel.ThreadChan()
    t = make_trader(front.trade_address, Notify={'ans_queue': ans})
    assert ready(ans)
    assert front.hold_sends('ReqQryTradingAccount', 3000) == 1
    kw = {'BrokerID': '9999', 'InvestorID': '100001', 'wait_return': True}
    t.sendreq('ReqQryTradingAccount', kw)
    n = kw['nRequestID']
    # Past the session's look, in the send: the loss can only meet it on the link.
    assert eventually(lambda: t._ReqID[n].get('on_road', False))
    front.drop_connections(0x1001, 'trade')
    assert ready(ans)
    assert eventually(lambda: not t._ReqID[n].get('on_road', True))
    mine = [line.split(' -', 1)[1] for line in read_log(t).splitlines() if 'nRequestID:%d,' % n in line]
    assert [line.split(',nRequestID:')[0] for line in mine] == ['查询账户资金:网络连接失败']


# A call that sends a request and waits for it, made while the trading front is away (stopped
# once the trader is ready, the loss logged), in a script of its own: sys.argv[2] is the call (t
# the trader, resting the order_id of its resting buy of m2705), sys.argv[3] the request kind it
# sends. The script goes through two outages: the first without the call, the second with it made
# in a thread of its own (its answer waited for at most 5 s before the front starts again). After
# each new login (and the call's answer) a waited query of its own takes the query road past
# anything still on it; the front's count of the kind on each new connection tells whether the
# call's request went out after all. Prints the call's answer and time, the counts and the log's
# not-sent lines.
CALL_WHILE_THE_LINK_IS_DOWN = SCRIPT_WITH_A_FRONT + textwrap.dedent("""
    import datetime, os
    call, kind = sys.argv[2], sys.argv[3]
    ans = mirachannel.ThreadChan()
    t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, flowfile=sys.argv[1])
    assert ans.get(timeout=60) is True
    bid = front.quote('m2705')['BidPrice1']
    (resting, _), = t.insert_order(order('m2705', 'DCE', price=bid - 20, memo='resting')).items()
    wait_for(lambda: t._OrderDict[resting].get('OrderSysID', '').strip())
    result = {}

    def ask():
        t0 = time.monotonic()
        got = eval(call)
        result.update(took=time.monotonic() - t0, answer=got)

    def make_the_call():
        caller = threading.Thread(target=ask, daemon=True)
        caller.start()
        caller.join(5)

    def outage(during):
        front.stop()
        wait_for(lambda: t.Disconnected)
        during()
        front.reset_counts()
        front.start()
        assert ans.get(timeout=60) is True
        wait_for(lambda: during is not make_the_call or 'took' in result, 60)
        assert t.get_account_ctp({}) is not None
        return front.received(kind)

    result['sent'] = [outage(lambda: None), outage(make_the_call)]
    log = os.path.join(t._logfile, datetime.date.today().isoformat() + '.txt')
    lines = open(log, encoding='utf-8').read().splitlines()
    result['unsent'] = [m.group(1) for m in map(re.compile(r'[-0-9: .]+ -([^:,]+:[^,]+),请求未发送,').match, lines) if m]
    t.close()
    front.stop()
    print(json.dumps(result, ensure_ascii=False))
""")

# The answer of a query whose request was not sent: None, or the defaults of a rate query (the
# margin ratios of an option's instrument record are 0.0 in the shipped world).
MARGIN_DEFAULTS = {'LongMarginRatioByMoney': 0, 'ShortMarginRatioByMoney': 0, 'LongMarginRatioByVolume': 0,
                   'ShortMarginRatioByVolume': 0, 'LongMarginRatio': 0.0, 'ShortMarginRatio': 0.0}
OPTION_MARGIN_DEFAULTS = dict.fromkeys(['FixedMargin', 'MiniMargin', 'Royalty', 'ExchFixedMargin', 'ExchMiniMargin',
                                        'LongMarginRatioByMoney', 'ShortMarginRatioByMoney', 'LongMarginRatioByVolume',
                                        'ShortMarginRatioByVolume', 'LongMarginRatio', 'ShortMarginRatio'], 0)
CANCEL_NOT_SENT = ' -撤单:连接已断开,请求未发送,nRequestID:'


WAITED_CALLS = [
    ("t.get_account_ctp({})", 'ReqQryTradingAccount', '查询账户资金', None),
    ("t.get_position_ctp('rb2705')", 'ReqQryInvestorPositionDetail', '查询账户持仓明细', None),
    ("t.get_market_data({'InstrumentID': 'rb2705'})", 'ReqQryDepthMarketData', '查询合约行情快照', None),
    # no quote of it cached: the depth query
    ("t.get_quote({'InstrumentID': 'm2705-C-2900'})", 'ReqQryDepthMarketData', '查询合约行情快照', None),
    # an option: no margin rate in its record after login, so the rate is asked for
    ("t.get_symbol_marginrate('m2705-C-2900')", 'ReqQryInstrumentMarginRate', '查询合约保证金率', MARGIN_DEFAULTS),
    ("t.get_option_marginrate('m2705-C-2900', 30, 3000, '1')", 'ReqQryOptionInstrTradeCost', '查询期权保证金',
     OPTION_MARGIN_DEFAULTS),
    ("t.cancel_order({'order_id': resting, 'OrderMemo': ''})", 'ReqOrderAction', '撤单', CANCEL_NOT_SENT),
]


@pytest.mark.parametrize('call, kind, operation, answer', WAITED_CALLS,
                         ids=[row[0][2:].split('(')[0] for row in WAITED_CALLS])
def test_a_waited_request_while_the_link_is_down_is_answered_at_once_as_not_sent(tmp_path, call, kind, operation,
                                                                                  answer):
    """A query or a cancel asked while the link is known to be down is answered at once as not
    sent, as an order is: the query with its failure value, the cancel with the road's not-sent
    text; its request is logged as not sent and never reaches the front (the next connection
    receives as many of its kind as a connection after an outage without it)."""
    done = run_python(CALL_WHILE_THE_LINK_IS_DOWN, str(tmp_path), call, kind)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result['took'] < 2, result
    if answer is CANCEL_NOT_SENT:
        assert isinstance(result['answer'], str) and answer in result['answer'], result
    else:
        assert result['answer'] == answer, result
    assert result['unsent'] == [operation + ':连接已断开'], result
    first, second = result['sent']
    assert second == first, result


def test_a_front_killed_and_started_again_numbers_on_so_the_books_compare(tmp_path, make_trader, fast_api):
    """A front process killed outright and started again on its numbering file hands out new
    OrderSysIDs and TradeIDs: the trader books the fill after the restart as a new trade beside
    the one before (with reused ids it took the new fill for the old one and dropped it)."""
    import signal
    front = sim.SimFront(world_file(tmp_path), tick_ms=0, subprocess=True,
                         numbering_file=str(tmp_path / 'numbering.json'))
    front.start()
    try:
        ans = mirachannel.ThreadChan()
        t = make_trader(front.trade_address, Notify={'ans_queue': ans})
        assert ready(ans)
        fills = []
        for n in range(2):
            before = set(t._TradeDict)
            ask = t.get_quote({'InstrumentID': 'rb2705'})['AskPrice1']
            got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': ask,
                                  'Volume': 1 + n, 'Direction': 'Buy', 'Offset': 'Open',
                                  'avoid_self_trade': False, 'HedgeFlag': '1', 'advanced': None,
                                  'OrderMemo': 'kill'})
            assert isinstance(got, dict), got
            assert eventually(lambda: set(t._TradeDict) - before)
            (key,) = set(t._TradeDict) - before
            fills.append((key, t._TradeDict[key]['Volume']))
            if n == 0:
                os.kill(front._proc.pid, signal.SIGKILL)
                front._proc.wait()
                # The killed front's file holds the fill it booked, dated by its trading day.
                kept = json.load(open(tmp_path / 'numbering.json'))
                traded = [r for r in kept['trades'] if r['TradeID'].strip() == key.split('_')[-1].strip()]
                assert len(traded) == 1 and traded[0]['Volume'] == 1
                assert traded[0]['TradingDay'] == kept['TradingDay']
                assert eventually(lambda: t.Disconnected)
                front.start()                              # the same ports, the books it kept
                assert ready(ans)
        # Two fills, two keys, each with its own volume; nothing taken for a changed fill.
        assert fills[0][0] != fills[1][0] and [v for _, v in fills] == [1, 2]
        book = t._TradeDict
        assert [book[k]['Volume'] for k, _ in fills] == [1, 2]
        assert '成交编号已登记但内容不同' not in read_log(t)
    finally:
        front.stop()


def test_a_query_never_answered_fails_after_the_answer_timeout(front, make_trader, settings, capfd):
    settings.answer_timeout_s = 0.5
    ans = mirachannel.ThreadChan()
    t = make_trader(front.trade_address, Notify={'ans_queue': ans})
    assert ready(ans)
    front.answer_never('ReqQryTrade', count=1)
    kw, after = {'wait_return': True}, {'no_back': True}
    t.sendreq('ReqQryTrade', kw)
    t.sendreq('ReqQryBrokerTradingParams', after)
    line = ' -查询成交单:执行出错,数据丢失,参数:'
    assert eventually(lambda: line in read_log(t))
    assert ',请求编号:%d\n' % kw['nRequestID'] in read_log(t)
    # The road goes on with the next query.
    assert eventually(lambda: '查询经纪公司交易参数:收到响应/回报,bIsLast:True,nRequestID:%d,'
                      % after['nRequestID'] in read_log(t))
    assert line in capfd.readouterr().out


# ------------------------------------------------------------------ the request road from Python

def test_sendreq_writes_its_keys_into_the_callers_dict(front, make_trader):
    ans = mirachannel.ThreadChan()
    t = make_trader(front.trade_address, Notify={'ans_queue': ans})
    assert ready(ans)
    order = {'InstrumentID': 'rb2601', 'ExchangeID': 'SHFE', 'Direction': 'Buy', 'Offset': 'Open',
             'HedgeFlag': '1', 'Volume': 1, 'LimitPrice': 3500.0, 'advanced': None,
             'OrderMemo': '', '_signal_quote': {'x': 1}}
    # The order-return consumer is stopped first, so the front's returns leave the placeholder as
    # the road booked it.
    t._OnRtnOrderqueue.put('exception')
    t.sendOnRtnOrder.join(30)
    ref = t._OrderRef
    # Unanswered, so no order return replaces the placeholder before it is looked at.
    front.answer_never('ReqOrderInsert', count=1)
    t.sendreq('ReqOrderInsert', order)
    assert '_signal_quote' not in order
    assert order['order_id'] == '%d_%d_%d' % (t._FrontID, t._SessionID, ref + 1)  # front, session, order ref
    assert order['OrderRef'] == str(ref + 1) and order['reqfunc'] == 'OrderInsert'
    assert t._ReqID[order['nRequestID']] == order
    # The placeholder the order road books has the fields of the order record class.
    assert eventually(lambda: order['order_id'] in t._OrderDict)
    placed = t._OrderDict[order['order_id']]
    assert list(placed) == Order.fields()
    assert placed['OrderStatus'] == 'a' and placed['RequestID'] == order['nRequestID']
    # A failure reaches the caller, with the keys written so far and nothing numbered.
    bad = {'InstrumentID': 'rb2601', 'ExchangeID': 'SHFE', 'Direction': 'Buy', 'Offset': 'Sideways',
           'HedgeFlag': '1', 'Volume': 1, 'LimitPrice': 3500.0, 'advanced': None, 'OrderMemo': ''}
    n = t._nRequestID
    with pytest.raises(KeyError):
        t.sendreq('ReqOrderInsert', bad)
    assert bad['reqfuncname'] == 'ReqOrderInsert' and bad['exchange'] == 'SHFE'
    assert 'nRequestID' not in bad and t._nRequestID == n


# ------------------------------------------------------------------ operations and replies

class PyQueue:
    """An owner's channel that is a plain Python object with put."""

    def __init__(self):
        self.q = queue.Queue()

    def put(self, item):
        self.q.put(item)

    def get(self, timeout=10.0):
        return self.q.get(timeout=timeout)


def test_operations_and_reply_routing_through_the_channels(front, make_trader):
    ans, rtn, qn = PyQueue(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    req, sub = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = make_trader(front.trade_address, Reqqueue=req, Subscribequeue=sub,
                    Notify={'ans_queue': ans, 'rtn_queue': rtn, 'quote_queue': qn})
    assert ans.get(60) is True
    cases = [
        ({'reqfuncname': 'get_account', 'ReqID': 'acc'}, lambda r: isinstance(r, dict)),
        ({'reqfuncname': '_get_trading_day', 'ReqID': 7}, lambda r: r == t.TradingDay),
        ({'reqfuncname': 'get_symbol_info', 'ReqID': (1, 2), 'InstrumentID': 'rb2601', 'to_dicts': True},
         lambda r: True),
        ({'reqfuncname': 'get_position', 'ReqID': 9}, lambda r: 'KeyError' in r),   # no InstrumentID
    ]
    for item, check in cases:
        req.put(item)
        a = ans.get()
        assert list(a) == [item['ReqID'], 'return'] and a['return'] is True
        assert check(a[item['ReqID']]), a
    # Pushes: a quote Notice to quote_queue, others to rtn_queue; copies the trader does not share.
    t.ReqBack({'quote': {'LastPrice': 1.0}, 'return': True}, True)
    t.ReqBack({'pos': {}, 'return': True}, True)
    # (the trader's own quote notices of its depth answers may stand ahead of ours)
    while (q := qn.get(timeout=5)) != {'quote': {'LastPrice': 1.0}, 'return': True}:
        assert 'quote' in q and q['quote'].get('InstrumentID'), q
    # (so may the notices of its books: instruments, orders, trades, positions, account)
    while (r := rtn.get(timeout=5)) != {'pos': {}, 'return': True}:
        assert r.get('return') is True and r.get('pos') != {}, r
    # Subscriptions are forwarded, unknown names dropped without answer, malformed ones answered.
    req.put({'Subscribe': ['rb2601'], 'tag': 1})
    # (the initialisation subscribes the held instruments first)
    while (x := sub.get(timeout=5)) != {'Subscribe': ['rb2601'], 'tag': 1}:
        assert 'tag' not in x, x
    for _ in range(1000):
        req.put({'reqfuncname': 'get_symbol_trade', 'ReqID': 'bad'})
    req.put({'reqfuncname': 'nonexistent', 'ReqID': 'unknown'})
    req.put({'reqfuncname': 'get_account', 'ReqID': 'good'})
    answers = [ans.get(30) for _ in range(1001)]
    assert all(' -操作请求无法执行:KeyError' in a['bad'] for a in answers[:1000])
    assert 'good' in answers[1000]
    assert t.reqoperation.is_alive()
    assert " -未知的操作请求,已忽略,参数:{'reqfuncname': 'nonexistent'" in read_log(t)


def test_close_stops_every_thread_and_releases(front, make_trader, capfd):
    ans, qv = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = make_trader(front.trade_address, Notify={'ans_queue': ans}, QVexception_queue=qv,
                    quote_queue=mirachannel.ThreadChan())
    assert ready(ans)
    workers = t.threads + [t.sendreqqry_order, t.init_queue, t.exception]
    with open(os.path.join(t._logfile, 'PositionTest.json'), 'w') as f:
        f.write('{"Keep": [1, 2]}')
    t.close()
    assert not any(w.is_alive() for w in workers)
    assert qv.get(timeout=5) == 'exception'
    with open(os.path.join(t._logfile, 'PositionTest.json'), encoding='ascii') as f:
        dump = json.load(f)
    assert list(dump) == ['Keep', 'Position', 'MiDdict', 'Account'] and dump['Keep'] == [1, 2]
    assert '交易接口释放' in capfd.readouterr().out
    t.close()  # a second close does nothing


# A script whose order's native send the front holds for 25 s (its first order rests, so the
# later ones are sent on their callers' threads while the road is idle): one thread's order is in
# that send, a second order and a cancel of the resting order queue behind it, then the script
# closes the trader. It prints one line of JSON: how long close() took, and each call's answer
# with the seconds from close() to it.
CLOSE_BEHIND_A_HELD_SEND = SCRIPT_WITH_A_FRONT + textwrap.dedent("""
    ans = mirachannel.ThreadChan()
    trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, flowfile=sys.argv[1])
    assert ans.get(timeout=60) is True
    held = order('m2705', 'DCE', price=front.quote('m2705')['BidPrice1'] - 20, memo='held')
    (resting, _), = trader.insert_order(dict(held)).items()
    wait_for(lambda: trader._OrderDict[resting]['OrderStatus'] == '3')
    assert front.hold_sends('ReqOrderInsert', 25000) == 1
    answers = {}

    def call(name, fn):
        got = fn()
        answers[name] = (time.monotonic(), got)

    calls = [('held', lambda: trader.insert_order(dict(held))),
             ('behind', lambda: trader.insert_order(dict(held))),
             ('cancel', lambda: trader.cancel_order({'order_id': resting, 'OrderMemo': ''}))]
    threads = []
    for k, (name, fn) in enumerate(calls):
        n = trader._nRequestID
        threads.append(threading.Thread(target=call, args=(name, fn)))
        threads[-1].start()
        wait_for(lambda: trader._nRequestID > n)
        # The first holds the order road in its send; the others queue behind it.
        if k:
            wait_for(lambda: trader._sendReqQryqueue_order.qsize() == k)
    t0 = time.monotonic()
    trader.close()
    closed = time.monotonic()
    for th in threads:
        th.join(60)
    sent = front.received('ReqOrderInsert')
    front.stop()
    print(json.dumps({'close': closed - t0, 'sent': sent,
                      'answers': {k: [at - t0, got] for k, (at, got) in answers.items()}}, ensure_ascii=False))
""")


def test_close_behind_a_held_native_send_stops_the_link_first(tmp_path):
    """close() wakes an order's native send that the front holds, so it returns within seconds,
    not at the end of the hold; the order in the send and the order and cancel queued behind it
    are answered as not sent, the trader having stopped; the script exits 0."""
    done = run_python(CLOSE_BEHIND_A_HELD_SEND, str(tmp_path))
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result['close'] < 5, result
    assert sorted(result['answers']) == ['behind', 'cancel', 'held'], result
    for name, (after, got) in result['answers'].items():
        assert after < 5, (name, result)
        what = '撤单' if name == 'cancel' else '报单'
        assert isinstance(got, str) and (' -%s:交易接口已停止,请求未发送,nRequestID:' % what) in got, (name, got)
    assert result['sent'] == 1, result  # the resting order alone reached the front


SCRIPTS = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scenarios'))


@pytest.mark.parametrize('where', ['main', 'other'])
def test_close_answers_every_request_left_waiting_on_reqqueue(where):
    """With the link down, four orders and a cancel put on Reqqueue wait there (the dispatcher
    holding the first for the next login); close(), from the strategy's thread or from another,
    answers each of the five once, as the trader having stopped, within 2 s, and leaves nothing in
    the strategy's channel. Run as a strategy would (scenarios/requests_left_at_close.py runs it
    many times)."""
    done = subprocess.run([sys.executable, os.path.join(SCRIPTS, 'requests_left_at_close.py'), '--where', where],
                          capture_output=True, text=True, timeout=300)
    line = [ln for ln in done.stdout.splitlines() if ln.startswith(where + ':')]
    assert done.returncode == 0 and line, done.stdout[-2000:] + done.stderr[-2000:]
    assert line[-1].startswith(where + ': 5 of 5 answered, the last '), line


# A script whose answer channel is a Python object: its put, on the trader's thread, reads the
# script's standard output (a file) as the ready signal comes. The login's console lines (the
# completion line last) must be out by then, so that rows the script prints from the signal on
# are never cut by them. It prints what the file ended with at each signal.
READY_AFTER_THE_CONSOLE_LINES = SCRIPT_WITH_A_FRONT + textwrap.dedent("""
    import queue
    out_path = sys.argv[2]
    seen = []

    class Answers:
        def __init__(self):
            self.q = queue.Queue()

        def put(self, item):
            if item is True:
                with open(out_path, encoding='utf-8', errors='replace') as f:
                    text = f.read()
                seen.append(text.rstrip('\\n').rsplit('\\r', 1)[-1].rsplit('\\n', 1)[-1][26:])
            self.q.put(item)

        def get(self, timeout):
            return self.q.get(timeout=timeout)

    ans = Answers()
    trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, flowfile=sys.argv[1])
    assert ans.get(60) is True
    front.drop_connections(0x1001, 'trade')            # and a second login: the API reconnects
    assert ans.get(60) is True
    trader.close()
    front.stop()
    print('SEEN', json.dumps(seen, ensure_ascii=False), flush=True)
""")


def test_the_login_console_lines_are_out_before_the_ready_signal(tmp_path):
    """At each ready signal (the first login and the one after a drop) standard output already
    ends with the login's completion line: nothing of the login is written after it."""
    out = tmp_path / 'out.txt'
    with open(out, 'w') as f:
        done = subprocess.run([sys.executable, '-c', READY_AFTER_THE_CONSOLE_LINES, str(tmp_path), str(out)],
                              stdout=f, stderr=subprocess.PIPE, text=True, timeout=120)
    text = out.read_text(encoding='utf-8', errors='replace')
    assert done.returncode == 0, text[-2000:] + done.stderr[-2000:]
    seen = json.loads(text.rsplit('SEEN ', 1)[1])
    assert seen == [' -初始化完成', ' -初始化完成'], seen


# A script whose rtn_queue is a channel of its own whose put raises once the trader is ready: the
# order it places makes a notice, the put raises and the trader stops. Then it makes each call of
# argv[2] (a JSON list) and prints, per call, its answer and the log lines the call wrote.
CALLS_AFTER_A_FAILING_CHANNEL = SCRIPT_WITH_A_FRONT + textwrap.dedent("""
    import datetime, os
    armed = []

    class Failing:
        def put(self, item):
            if armed:
                raise RuntimeError('the strategy channel broke')

    ans = mirachannel.ThreadChan()
    t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans, 'rtn_queue': Failing()},
                          flowfile=sys.argv[1])
    assert ans.get(timeout=60) is True
    armed.append(True)
    t.insert_order(order('rb2705', 'SHFE', price=front.quote('rb2705')['AskPrice1']))
    wait_for(lambda: not t.exception.is_alive())
    log = os.path.join(t._logfile, datetime.date.today().isoformat() + '.txt')

    def log_size():
        return os.path.getsize(log)

    results = []
    for call in json.loads(sys.argv[2]):
        start = log_size()
        answer = eval(call)
        with open(log, encoding='utf-8') as f:
            f.seek(start)
            written = [line[26:] for line in f.read().splitlines() if line.strip()]
        results.append([call, answer, written])
    t.close()
    front.stop()
    print(json.dumps(results, ensure_ascii=False))
""")

STOPPED_TRADER_CALLS = [
    # no quote of it cached: the depth query
    ("t.get_quote({'InstrumentID': 'm2705-C-2900'})", None, ' -查询合约行情快照:交易接口已停止,请求未发送,参数:{'),
    ("t.get_market_data({'InstrumentID': 'rb2705'})", None, ' -查询合约行情快照:交易接口已停止,请求未发送,参数:{'),
    ("t.get_account_ctp({})", None, ' -查询资金账户:交易接口已停止,请求未发送,参数:{'),
    ("t.get_position_ctp('rb2705')", None, ' -查询合约rb2705持仓:交易接口已停止,请求未发送'),
    ("t.get_symbol_marginrate('m2705-C-2900')", MARGIN_DEFAULTS, ' -查询合约m2705-C-2900保证金率:交易接口已停止,请求未发送'),
    ("t.get_option_marginrate('m2705-C-2900', 30, 3000, '1')", OPTION_MARGIN_DEFAULTS,
     ' -查询期权m2705-C-2900保证金:交易接口已停止,请求未发送'),
]


def test_calls_after_a_failing_notify_channel_stopped_the_trader_are_answered_as_stopped(tmp_path):
    """A live trader whose Notify channel's put raises stops; a query or a rate look-up made after
    that answers as before (None, or the zero record) but says the trader stopped and the request
    was not sent, never that it timed out or that the network should be checked."""
    calls = [row[0] for row in STOPPED_TRADER_CALLS]
    done = run_python(CALLS_AFTER_A_FAILING_CHANNEL, str(tmp_path), json.dumps(calls))
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    results = json.loads(done.stdout.strip().splitlines()[-1])
    assert [r[0] for r in results] == calls
    for (call, answer, line), (_, got, written) in zip(STOPPED_TRADER_CALLS, results):
        assert got == answer, (call, got)
        assert [w for w in written if '请检查网络' in w or '超时' in w] == [], (call, written)
        assert [w for w in written if w.startswith(line)] != [], (call, written)



# A Notify channel of the strategy's own whose put raises on every trade notice once the trader is
# ready (the order, position and account notices go in): a fill whose notice cannot be put is
# booked all the same and logged with its key, and the trader goes on. Two buys of rb2705 at the
# ask, one after the other: both are sent and filled, the shipped world's 3 long lots of earlier
# days become 5, 2 of them today's, and the log names each fill the channel refused.
def test_a_trade_notice_channel_that_raises_leaves_the_trader_running(front, make_trader):
    armed = []

    class Failing:
        def put(self, item):
            if armed and 'trade' in item:
                raise RuntimeError('the strategy channel broke')

    ans = mirachannel.ThreadChan()
    t = make_trader(front.trade_address, Notify={'ans_queue': ans, 'rtn_queue': Failing()})
    assert ready(ans)
    armed.append(True)
    orders = []
    for lots_today in (1, 2):
        answer = t.insert_order({
            'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': front.quote('rb2705')['AskPrice1'],
            'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'avoid_self_trade': False,
            'advanced': None, 'OrderMemo': 'buy%d' % lots_today})
        assert isinstance(answer, dict), answer
        orders += list(answer)
        assert eventually(lambda: t.get_position('rb2705')['pos_long_today'] == lots_today)
    position = t.get_position('rb2705')
    assert (position['pos_long'], position['pos_long_today']) == (5, 2)
    assert t.exception.is_alive()

    def fills():
        return sorted(tr['trade_id'] for o in orders for tr in t.get_trade_of_order(o))
    assert eventually(lambda: len(fills()) == 2), fills()
    refused = re.findall(r' -成交处理出错:.*?RuntimeError: the strategy channel broke,成交:(\S+)', read_log(t), re.S)
    assert sorted(refused) == fills(), refused

# A subclass whose OnRspUserLogin override closes the trader (before or after handing the answer
# on); the script waits for the ready signal without a time-out of its own (the test's bounds it)
# and prints what came.
CLOSE_IN_LOGIN = textwrap.dedent("""
    import sys
    import futgate
    from stratafold import mirachannel

    address, folder, when = sys.argv[1:4]

    class Trader(futgate.TraderApi):
        def OnRspUserLogin(self, pRspUserLogin, pRspInfo, nRequestID, bIsLast):
            if when == 'after':
                super().OnRspUserLogin(pRspUserLogin, pRspInfo, nRequestID, bIsLast)
            self.close()

    ans = mirachannel.ThreadChan()
    trader = Trader('9999', '100001', 'sim-100001-pass', AppID='simfront_client_1.0',
                    AuthCode='SF0000000000SIM1', TradeFrontAddr=address, Notify={'ans_queue': ans},
                    flowfile=folder)
    print('signal', repr(ans.get()), flush=True)
    trader.close()
    print('done', flush=True)
""")


@pytest.mark.parametrize('when', ['before', 'after'])
def test_a_close_in_a_login_override_sends_the_end_signal(front, tmp_path, when):
    """The trader stops before its ready signal: the owner's get() on the answer channel ends
    with the end signal False (the one a refused login sends), and the script exits 0."""
    done = run_python(CLOSE_IN_LOGIN, front.trade_address, str(tmp_path), when)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    assert 'signal False\n' in done.stdout and 'done' in done.stdout, done.stdout[-2000:]
    assert done.stdout.count('交易接口释放') == 1


# ------------------------------------------------------------------ close() on the trader's own threads

# A script whose own code calls close() on one of the trader's threads, then closes the trader
# itself and leaves. `where`:
#   rtn_queue put         a plain channel's put (Notify['rtn_queue']) on the first trade notice,
#                         called by the trade-return worker;
#   ans_queue put         a plain channel's put (Notify['ans_queue']) on the answer to an
#                         operation put on Reqqueue, called by the dispatcher;
#   OnRtnTrade override   a subclass's OnRtnTrade, called on the native API's thread.
# It writes how long each close() took, and when it was done, to took.json.
CLOSE_INSIDE = textwrap.dedent('''
    import json, os, queue, sys, threading, time
    import futgate
    from stratafold import mirachannel
    address, folder, where, ready_file = sys.argv[1:5]
    trader, armed, closed, took = None, threading.Event(), threading.Event(), {}

    def close_here():
        t0 = time.monotonic()
        trader.close()
        took['inside'] = time.monotonic() - t0
        closed.set()

    class Channel:
        """A channel of the script's own: put, and get for the script."""
        def __init__(self, closes_on):
            self.items, self.closes_on = queue.Queue(), closes_on
        def put(self, item):
            self.items.put(item)
            if armed.is_set() and not closed.is_set() and isinstance(item, dict) and self.closes_on in item:
                close_here()
        def get(self, timeout=None):
            return self.items.get(timeout=timeout)

    class Trader(futgate.TraderApi):
        def OnRtnTrade(self, pTrade):
            super().OnRtnTrade(pTrade)
            if armed.is_set() and not closed.is_set():
                close_here()

    ans, rtn, req = Channel('x'), Channel('trade'), mirachannel.ThreadChan()
    cls = Trader if where == 'OnRtnTrade override' else futgate.TraderApi
    trader = cls('9999', '100001', 'sim-100001-pass', AppID='simfront_client_1.0', AuthCode='SF0000000000SIM1',
                 TradeFrontAddr=address, Reqqueue=req, Notify={'ans_queue': ans, 'rtn_queue': rtn},
                 flowfile=folder)
    assert ans.get(timeout=60) is True
    armed.set()
    if where == 'ans_queue put':
        req.put({'reqfuncname': 'get_account', 'ReqID': 'x'})
    else:
        open(ready_file, 'w').close()  # the test makes the trade now
    assert closed.wait(60), 'the close() inside never came'
    t0 = time.monotonic()
    trader.close()
    took['script'] = time.monotonic() - t0
    took['done'] = time.time()
    with open(os.path.join(folder, 'took.json'), 'w') as f:
        json.dump(took, f)
''')


@pytest.mark.parametrize('where', ['rtn_queue put', 'ans_queue put', 'OnRtnTrade override'])
def test_close_called_on_one_of_the_traders_threads_asks_for_the_stop(front, tmp_path, where):
    """Such a close() returns at once (it would wait for its own thread); the script's close()
    after it and the exit end within seconds, status 0, the native API released once."""
    ready_file = tmp_path / 'ready'
    child = subprocess.Popen([sys.executable, '-c', CLOSE_INSIDE, front.trade_address, str(tmp_path), where,
                              str(ready_file)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if where != 'ans_queue put':
            assert eventually(lambda: ready_file.exists() or child.poll() is not None, 60)
            assert front.inject_fill('rb2705', '0', '0', [(1, 0)])
        out, err = child.communicate(timeout=120)
        ended = time.time()
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    check_closed_in_time(child.returncode, out, err, ended, tmp_path)
    assert out.count('交易接口释放') == 1, out


def _strategy_process(req, ans, out):
    """A strategy in another process: waits for the ready signal, asks two operations over
    the cross-process channels and reports what came back."""
    ready_signal = ans.get(timeout=60)
    req.put({'reqfuncname': '_get_trading_day', 'ReqID': 'td'})
    req.put({'reqfuncname': 'get_account', 'ReqID': 'acc'})
    out.put([ready_signal] + [ans.get(timeout=30) for _ in range(2)])


def test_a_strategy_in_a_spawned_process_drives_the_trader_over_process_channels(front, make_trader):
    import multiprocessing as mp
    ctx = mp.get_context('spawn')
    req, ans, out = mirachannel.ProcessChan(), mirachannel.ProcessChan(), mirachannel.ProcessChan()
    p = ctx.Process(target=_strategy_process, args=(req, ans, out))
    p.start()
    try:
        t = make_trader(front.trade_address, Reqqueue=req, Notify={'ans_queue': ans})
        got = out.get(timeout=120)
        p.join(30)
    finally:
        if p.is_alive():
            p.kill()
    assert p.exitcode == 0
    assert got[0] is True
    assert got[1] == {'td': t.TradingDay, 'return': True}
    assert list(got[2]) == ['acc', 'return'] and got[2]['return'] is True
