"""futgate.MdApi, the live market-data gateway, against the simulated front on 127.0.0.1."""
import ast
import datetime as dt
import json
import math
import os
import queue
import socket
import textwrap
import time

import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim

from helpers import check_closed_in_time, eventually, read_log, run_python

PRESET = next(label for label, p in futgate.BrokerID_Account.items() if len(p['MdFrontAddr']) == 1)
# A user of the shipped world: the market-data front lets in its broker's users (any password).
WORLD_USER = '100001'


def next_quote(chan, instrument_id, timeout=20.0):
    """The next quote of instrument_id on chan (quotes of other ids are skipped)."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError('no quote of %s' % instrument_id)
        try:
            q = chan.get(timeout=left)
        except queue.Empty:
            continue
        if q['InstrumentID'] == instrument_id:
            return q


@pytest.fixture
def make_api(tmp_path):
    """Builds gateways on tmp_path; every one is closed after the test."""
    made = []

    def make(front_addr, **kw):
        kw.setdefault('AuthCode', '0' * 16)
        kw.setdefault('flowfile', str(tmp_path))
        api = futgate.MdApi(kw.pop('BrokerID', '9999'), kw.pop('UserID', WORLD_USER),
                            kw.pop('Password', 'pw-secret'), MdFrontAddr=front_addr, **kw)
        made.append(api)
        return api
    yield make
    for api in made:
        api.close()


@pytest.fixture
def chans():
    return dict(quote=mirachannel.ThreadChan(), sub=mirachannel.ThreadChan(), ans=queue.Queue())


def wired(make_api, front, chans, **kw):
    api = make_api(front.md_address, quote_queue=chans['quote'], Subscribequeue=chans['sub'],
                   Notify={'ans_queue': chans['ans']}, **kw)
    assert chans['ans'].get(timeout=20) is True
    return api


@pytest.fixture
def preset_front(tmp_path_factory):
    """A simulated front of the preset's broker (the shipped world under the preset's broker id)."""
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front']['BrokerID'] = futgate.BrokerID_Account[PRESET]['BrokerID']
    path = tmp_path_factory.mktemp('world') / 'world.json'
    path.write_text(json.dumps(w, ensure_ascii=False), encoding='utf-8')
    front = sim.SimFront(str(path), tick_ms=0)
    front.start()
    try:
        yield front
    finally:
        front.stop()


# ------------------------------------------------------------------ construction

def test_preset_label_attributes_folders_and_ready_signal(preset_front, make_api, tmp_path, capfd):
    simfront = preset_front
    preset = futgate.BrokerID_Account[PRESET]
    quotes, subs, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    notify = {'ans_queue': ans}
    api = make_api(simfront.md_address, BrokerID=PRESET, AuthCode='', quote_queue=quotes,
                   Subscribequeue=subs, Notify=notify, s='night', ProductionMode=None,
                   unknown_option=1)
    assert ans.get(timeout=20) is True
    out = capfd.readouterr().out
    sep = os.sep
    assert api._BrokerID == preset['BrokerID']
    assert api._UserID == WORLD_USER
    assert api._AppID == 'FLNY_axjnb_4.2'
    assert api._MdFrontAddr == simfront.md_address
    assert isinstance(api.lat, float) and api.lat > 0
    assert api._logfile == sep.join([str(tmp_path), 'logs', PRESET, WORLD_USER, 'Md', 'night'])
    assert api.flowTrader == sep.join([str(tmp_path), 'flows', preset['BrokerID'], WORLD_USER,
                                       'FlowMd', 'night'])
    assert api._flowfile == str(tmp_path) and api._s == 'night'
    assert os.path.isdir(api._logfile) and os.path.isdir(api.flowTrader)
    assert api._quote_queue is quotes and api._Subscribequeue is subs and api._Notify is notify
    assert api._FTDmaxsize == {'Session': 6, 'ReqQry': 1, 'OrderInsert': 6, 'OrderAction': 6}
    assert api._nReason == futgate.disconnectedreason
    assert api.blsProductionMode is None
    assert api._is_login and not api.Disconnected
    assert api._nRequestID == 1
    assert api.TradingDay == simfront.world()['trading_day']
    assert api._Quote == {} and api._UnsubQuote == set()
    assert [t.name.split('-')[0] for t in api.threads] == ['_SubscribeMarketData', 'MD_whilereq']
    assert all(t.is_alive() for t in api.threads)
    assert '行情API版本:' in out
    assert ' -行情地址连接成功,网络完成3次握手最低延时: %.3f ms\n\n' % api.lat in out
    assert '请求登录行情账户' not in out  # sent fine: logged, not printed
    log = read_log(api)
    assert log.count(' -请求登录行情账户:发送成功\n') == 1 and log.count(' -行情登录成功\n') == 1
    # no secret anywhere it could be seen
    for text in (repr(api), repr(vars(api)), log, out):
        assert 'pw-secret' not in text and preset['AuthCode'] not in text


def blocked_front():
    """A socket that answers the probe's connect and then takes no further connection: its
    queue of one is filled by the probe, so the API never gets in."""
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(0)
    return listener, 'tcp://127.0.0.1:%d' % listener.getsockname()[1]


def test_defaults_and_trading_day_before_login(make_api):
    first, addr1 = blocked_front()
    second, addr2 = blocked_front()
    try:
        api = make_api(addr1)
        assert not hasattr(api, 'TradingDay')
        assert api._Notify == {} and api._quote_queue is None and api._Subscribequeue is None
        assert api.blsProductionMode is True and not api._is_login
        other = make_api(addr2, s='b')
        assert other._Notify is not api._Notify and other._FTDmaxsize is not api._FTDmaxsize
        assert api._logfile.endswith(os.sep.join(['logs', '9999', WORLD_USER, 'Md', '']))
        assert api.flowTrader.endswith(os.sep.join(['flows', '9999', WORLD_USER, 'FlowMd', '']))
    finally:
        first.close()
        second.close()


def test_default_flowfile_is_the_module_folder(simfront):
    api = futgate.MdApi('9999', 'u-default-flow', 'pw', AuthCode='0' * 16,
                        MdFrontAddr=simfront.md_address)
    try:
        libs = os.path.dirname(os.path.abspath(futgate.__file__))
        assert api._flowfile == libs
        assert api._logfile.startswith(os.path.join(libs, 'logs', '9999', 'u-default-flow'))
    finally:
        api.close()
        import shutil
        shutil.rmtree(os.path.join(libs, 'logs', '9999', 'u-default-flow'), ignore_errors=True)
        shutil.rmtree(os.path.join(libs, 'flows', '9999', 'u-default-flow'), ignore_errors=True)


@pytest.mark.parametrize('kw', [dict(BrokerID='../up'), dict(UserID='a/b'), dict(UserID='..'),
                                dict(s='..'), dict(s='x/../../y'), dict(BrokerID='a\\b')])
def test_path_segments_that_leave_their_folder_are_refused(make_api, tmp_path, kw):
    with pytest.raises(ValueError, match='separator'):
        make_api('tcp://127.0.0.1:1', **kw)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize('kw, error', [
    (dict(BrokerID='nolabel', AuthCode=''), KeyError),                # AuthCode of no preset
    (dict(BrokerID='nolabel', front=''), KeyError),                   # front list of no preset
    (dict(front='ssl://127.0.0.1:1'), ValueError),                    # malformed address
    (dict(front='tcp://127.0.0.1:1'), RuntimeError),                  # nothing listens
    (dict(quote_queue=object()), TypeError),                          # no put
    (dict(Subscribequeue=[]), TypeError),                             # no get
])
def test_refused_construction(make_api, kw, error, capfd):
    listener, addr = blocked_front()
    try:
        with pytest.raises(error):
            make_api(kw.pop('front', addr), **kw)
    finally:
        listener.close()
    assert '行情地址连接失败' not in capfd.readouterr().out  # printed only for a preset list


# ------------------------------------------------------------------ channels and intake

@pytest.mark.parametrize('quote_kind', ['ThreadChan', 'ProcessChan', 'queue.Queue'])
@pytest.mark.parametrize('sub_kind', ['ThreadChan', 'queue.Queue'])
def test_any_channel_kind_carries_requests_and_quotes(simfront, make_api, quote_kind, sub_kind):
    kinds = {'ThreadChan': mirachannel.ThreadChan, 'ProcessChan': mirachannel.ProcessChan,
             'queue.Queue': queue.Queue}
    chans = dict(quote=kinds[quote_kind](), sub=kinds[sub_kind](), ans=queue.Queue())
    api = wired(make_api, simfront, chans)
    chans['sub'].put({'Subscribe': ['rb2705']})
    q = next_quote(chans['quote'], 'rb2705')
    assert list(q) == sorted(q) and 'reserve1' not in q
    assert isinstance(q['Volume'], int) and isinstance(q['LastPrice'], float)
    assert api._Quote['rb2705']['UpdateTime'] == q['UpdateTime']
    chans['sub'].put('exception')  # the owner's stop token ends the subscription thread
    assert eventually(lambda: not api.CheckSubscribeMarketData.is_alive())


def test_repeats_dropped_untraded_prices_blanked_unsubscribed_ids_stop(simfront, make_api, chans):
    api = wired(make_api, simfront, chans)
    chans['sub'].put({'Subscribe': ['rb2705', 'au2706']})
    next_quote(chans['quote'], 'rb2705')
    next_quote(chans['quote'], 'au2706')
    book = {f'{side}Volume{n}': 3 for side in ('Bid', 'Ask') for n in range(1, 6)}
    simfront.push_depth('rb2705', LastPrice=3450.0, Volume=8, UpdateTime='10:00:00', **book)  # limits 3102, 3498
    assert next_quote(chans['quote'], 'rb2705')['LastPrice'] == 3450.0
    simfront.push_depth('rb2705', UpdateTime='10:00:01')                 # same 22 fields: dropped
    simfront.push_depth('rb2705', Volume=0, AskVolume2=0, BidVolume2=5)  # changed
    q = next_quote(chans['quote'], 'rb2705')
    assert q['Volume'] == 0 and q['AskVolume2'] == 0
    for key in ('LastPrice', 'AveragePrice', 'OpenPrice', 'ClosePrice', 'HighestPrice',
                'LowestPrice', 'Turnover', 'AskPrice2'):
        assert math.isnan(q[key]), key
    assert not math.isnan(q['BidPrice2'])
    # the repeat never reached the channel: the changed quote came right after the first
    assert chans['quote'].empty()

    chans['sub'].put({'UnSubscribe': ['rb2705'], 'ReqID': 9})
    assert eventually(lambda: simfront.received('UnSubscribeMarketData') == 1)
    assert eventually(lambda: 'rb2705' not in api._Quote)
    assert api._UnsubQuote == {'rb2705'}
    simfront.push_depth('rb2705', LastPrice=3600.0)
    simfront.push_depth('au2706', LastPrice=simfront.quote('au2706')['LastPrice'] + 1)
    assert chans['quote'].get(timeout=20)['InstrumentID'] == 'au2706'
    assert eventually(lambda: "'ReqID': 9, 'reqfunc': 'ReqQry', 'product': ''}\n" in read_log(api))


def test_450_ids_go_as_three_native_calls_one_per_gate_slot(simfront, make_api, chans):
    api = wired(make_api, simfront, chans)
    ids = ['zz%04d' % i for i in range(450)]
    chans['sub'].put({'Subscribe': ids})
    assert eventually(lambda: simfront.received('SubscribeMarketData') == 3)
    assert eventually(lambda: len([l for l in read_log(api).splitlines()
                                   if ' -订阅行情:发送成功' in l]) == 3)
    lines = [l for l in read_log(api).splitlines() if ' -订阅行情:发送成功' in l]
    for line, batch in zip(lines, (ids[:200], ids[200:400], ids[400:])):
        assert "{'InstrumentIDList': %r, 'reqfunc': 'ReqQry', 'product': ''}" % batch in line
    stamps = [dt.datetime.fromisoformat(l[:26]) for l in lines]
    assert all((b - a).total_seconds() >= 0.999 for a, b in zip(stamps, stamps[1:]))
    assert api._nRequestID == 1 + 3


def test_a_subscription_behind_10000_repeated_requests_is_quoted_in_the_next_slots(simfront, make_api, chans):
    """Requests waiting on the channel merge into one set of differences from what the front was
    asked for: ids the front never quotes, asked for 10,000 times, go out once per call (named
    again after a call, an id still without a quote is asked for again), and a good subscription
    queued behind them is quoted within the next gate slots (it once waited one slot per queued
    request). An id subscribed and unsubscribed before it went out is never sent."""
    api = wired(make_api, simfront, chans)
    for i in range(10000):
        chans['sub'].put({'Subscribe': ['junk%02d' % (i % 100)]})
    chans['sub'].put({'Subscribe': ['au2706']})
    chans['sub'].put({'Subscribe': ['rb2705']})
    chans['sub'].put({'UnSubscribe': ['au2706']})
    next_quote(chans['quote'], 'rb2705', timeout=30)

    def calls():
        return [ast.literal_eval(line.split(',参数:', 1)[1])['InstrumentIDList']
                for line in read_log(api).splitlines() if ' -订阅行情:发送成功,参数:' in line]
    assert eventually(lambda: len({i for c in calls() for i in c}) >= 101)
    time.sleep(1.2)  # a gate slot more: nothing else goes out
    sent = calls()
    assert sorted({i for c in sent for i in c}) == sorted(['junk%02d' % i for i in range(100)] + ['rb2705'])
    assert all(len(set(c)) == len(c) for c in sent)
    assert sum(c.count('rb2705') for c in sent) == 1
    assert simfront.received('SubscribeMarketData') <= 3  # a slot cut while the requests still came in
    assert simfront.received('UnSubscribeMarketData') == 0
    assert 'au2706' not in api._Quote and api._UnsubQuote == {'au2706'}


def test_direct_calls_send_at_once_and_log(simfront, make_api, chans):
    api = wired(make_api, simfront, chans)
    api.SubscribeMarketData(['rb2705', 'au2706'])
    assert eventually(lambda: simfront.received('SubscribeMarketData') == 1)
    next_quote(chans['quote'], 'au2706')
    api.UnSubscribeMarketData(['au2706'])  # waits for the next gate slot
    assert eventually(lambda: simfront.received('UnSubscribeMarketData') == 1)
    log = read_log(api)
    assert " -订阅行情,合约:['rb2705', 'au2706']-发送成功\n-----" in log
    assert " -退订行情,合约:['au2706']-发送成功\n-----" in log
    assert api._nRequestID == 3
    with pytest.raises(TypeError):
        api.SubscribeMarketData('rb2705')


def test_front_restart_resubscribes_every_wanted_instrument(simfront, make_api, chans, fast_api):
    api = wired(make_api, simfront, chans)
    chans['sub'].put({'Subscribe': ['rb2705', 'au2706']})
    next_quote(chans['quote'], 'rb2705')
    next_quote(chans['quote'], 'au2706')
    simfront.answer_never('SubscribeMarketData', count=1)  # sc2703's subscription is swallowed
    chans['sub'].put({'Subscribe': ['sc2703']})
    assert eventually(lambda: simfront.received('SubscribeMarketData') == 2)
    time.sleep(0.2)
    assert 'sc2703' not in api._Quote

    simfront.stop()
    assert eventually(lambda: api.Disconnected)
    assert not api._is_login
    simfront.clear_scripts()
    simfront.start()
    assert chans['ans'].get(timeout=20) is True
    next_quote(chans['quote'], 'sc2703')
    simfront.tick()
    seen = set()
    assert eventually(lambda: seen.update(_drain_ids(chans['quote'])) or
                      seen == {'rb2705', 'au2706', 'sc2703'})
    log = read_log(api)
    assert log.count(' -行情连接失败,错误原因:') == 1
    assert log.count(' -行情连接失败,错误原因:4097-网络读失败\n') == 1
    assert log.count(' -行情登录成功\n') == 2
    assert api._exception_queue.empty()



# A refused login between two sessions, run as a user would: a gateway in a process of its own
# against a front in that process. rb2705 and au2706 quote; m2705 is put while the gate holds the
# next send (one a second); the front refuses the next login and the connection drops twice; on
# the ready signal the strategy puts sc2703. Every id must reach the front once, after the login
# that succeeded, and quote. Prints one line: RESULT ok, or RESULT and what went wrong.
REFUSED_LOGIN_SCRIPT = textwrap.dedent(r"""
    import datetime as dt, os, queue, sys, tempfile, threading, time
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim

    def eventually(pred, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if pred():
                return True
            time.sleep(0.002)
        return pred()

    sim.set_api_settings(reconnect_ms=100, connect_timeout_ms=500)
    front = sim.SimFront(tick_ms=0).start()
    sub, quotes, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan(), queue.Queue()
    api = futgate.MdApi('9999', '100001', 'pw', AuthCode='0' * 16, MdFrontAddr=front.md_address,
                        Subscribequeue=sub, quote_queue=quotes, Notify={'ans_queue': ans},
                        flowfile=tempfile.mkdtemp())
    seen = {}

    def quoted(ids, limit):
        end = time.monotonic() + limit
        while not set(ids) <= set(seen) and time.monotonic() < end:
            try:
                q = quotes.get(timeout=0.05)
            except queue.Empty:
                continue
            seen[q['InstrumentID']] = q['LastPrice']
        return set(ids) <= set(seen)

    # The gate held shut (its window kept full) from before m2705 is put until the refused login
    # has reached the front: m2705's slot opens only on the connection whose login is refused,
    # however long the steps before took.
    slot = {'reqfunc': 'ReqQry', 'product': ''}
    gate, refused_seen = api._TimeFrequency, threading.Event()

    def shut():
        for _ in range(api._FTDmaxsize['ReqQry']):
            gate.add_reqtime(slot)

    def keep_shut():
        while not refused_seen.wait(0.3):
            shut()

    faults = []
    assert ans.get(timeout=20) is True
    sub.put({'Subscribe': ['rb2705', 'au2706']})
    assert quoted(['rb2705', 'au2706'], 10)
    shut()
    keeper = threading.Thread(target=keep_shut, daemon=True)
    keeper.start()
    sub.put({'Subscribe': ['m2705']})  # taken, then waits at the gate
    assert eventually(lambda: 'm2705' in api._core.wanted, 5)
    front.reset_counts()
    front.answer_error('MdReqUserLogin', 3, 'CTP:不合法的登录', count=1)
    front.drop_connections(0x1001, 'md')
    assert eventually(lambda: front.received('MdReqUserLogin') == 1, 20)
    refused_seen.set()
    keeper.join(5)
    # The connection whose login was refused stays until the gate's slot has opened.
    assert eventually(lambda: api._TimeFrequency.enable_reqtime(slot), 5)
    if eventually(lambda: front.received('SubscribeMarketData') > 0, 0.5):
        faults.append('a subscription reached the connection whose login was refused')
    front.drop_connections(0x1001, 'md')
    assert ans.get(timeout=20) is True
    sub.put({'Subscribe': ['sc2703']})  # the strategy's, on the ready signal
    ids = ['rb2705', 'au2706', 'm2705', 'sc2703']
    assert eventually(lambda: front.logged_in_count('md') == 1, 20)
    seen.clear()
    end = time.monotonic() + 5
    while not set(ids) <= set(seen) and time.monotonic() < end:
        for i in ids:
            if i not in seen:
                front.push_depth(i, LastPrice=front.quote(i)['LastPrice'] + 1)
        quoted(ids, 0.2)
    missing = sorted(set(ids) - set(seen))
    if missing:
        faults.append('no quote of %s' % missing)
    # A send's line is written once the native call has returned, and the front may answer and
    # quote before that: the lines of the sends the quotes came from are waited for, not taken
    # as written already. An id no send after the login names is still missing at the deadline.
    read = {}

    def logged_after_login():
        with open(os.path.join(api._logfile, dt.date.today().isoformat() + '.txt'), encoding='utf-8') as f:
            read['log'] = f.read()
        after = read['log'][read['log'].rindex(' -行情登录成功'):]
        read['sent'] = [line for line in after.split('\n') if ' -订阅行情:发送成功' in line]
        return all(any("'%s'" % i in line for line in read['sent']) for i in ids)

    eventually(logged_after_login, 5)
    log, sent = read['log'], read['sent']
    if '行情订阅失败' in log:
        faults.append('refused: ' + log[log.index('行情订阅失败'):].split('\n')[0])
    for i in ids:
        n = sum(line.count("'%s'" % i) for line in sent)
        if n != 1:
            faults.append('%s sent %d times after the login' % (i, n))
    api.close()
    front.stop()
    print('RESULT', 'ok' if not faults else '; '.join(faults), flush=True)
""")


def run_refused_login(console, tmp_path):
    """Runs REFUSED_LOGIN_SCRIPT in a fresh interpreter with its standard output a file
    (block-buffered) or a pipe read by this process with PYTHONUNBUFFERED set; the RESULT line."""
    import subprocess
    import sys
    env = dict(os.environ)
    env.pop('PYTHONUNBUFFERED', None)
    if console == 'unbuffered':
        env['PYTHONUNBUFFERED'] = '1'
        r = subprocess.run([sys.executable, '-c', REFUSED_LOGIN_SCRIPT], capture_output=True,
                           text=True, timeout=120, env=env)
        out = r.stdout
    else:
        path = tmp_path / 'console.txt'
        with open(path, 'w') as f:
            r = subprocess.run([sys.executable, '-c', REFUSED_LOGIN_SCRIPT], stdout=f,
                               stderr=subprocess.PIPE, text=True, timeout=120, env=env)
        out = path.read_text(encoding='utf-8')
    assert r.returncode == 0, r.stderr
    return [line for line in out.split('\n') if line.startswith('RESULT')][-1]


@pytest.mark.parametrize('console', ['buffered', 'unbuffered'])
def test_a_refused_login_between_sessions_leaves_every_subscription_to_the_next_login(console, tmp_path):
    assert run_refused_login(console, tmp_path) == 'RESULT ok'


def _drain_ids(chan):
    ids = []
    while not chan.empty():
        ids.append(chan.get()['InstrumentID'])
    return ids


def test_no_front_within_the_timeout_then_a_normal_login(make_api, chans, settings, fast_api):
    settings.connect_timeout_s = 0.3
    listener, addr = blocked_front()
    port = listener.getsockname()[1]
    api = make_api(addr, quote_queue=chans['quote'],
                   Notify={'ans_queue': chans['ans']})
    report = api._exception_queue.get(timeout=20)
    assert report.startswith('Exception in thread MD_init_notify-')
    assert report.endswith(' -行情连接超时,请检查网络\n')
    assert not api._is_login
    listener.close()
    front = sim.SimFront(md_port=port).start()
    try:
        assert chans['ans'].get(timeout=20) is True
        log = read_log(api)
        assert log.count(' -行情连接超时,请检查网络\n') == 1
        assert log.index(' -行情连接超时') < log.index(' -请求登录行情账户:发送成功')
    finally:
        api.close()
        front.stop()


# ------------------------------------------------------------------ reply router, blanking, close

def test_req_back_routes_by_flag(simfront, make_api):
    ans, rtn = queue.Queue(), mirachannel.ThreadChan()
    api = make_api(simfront.md_address, Notify={'ans_queue': ans, 'rtn_queue': rtn})
    assert ans.get(timeout=20) is True
    api.ReqBack({'a': [1, 2.5]}, True)
    api.ReqBack('b', False)
    assert rtn.get(timeout=5) == {'a': [1, 2.5]} and ans.get(timeout=5) == 'b'
    bare = make_api(simfront.md_address, Notify={'rtn_queue': rtn})
    assert eventually(lambda: bare._is_login)
    bare.ReqBack('c', False)  # no ans_queue: nothing anywhere
    assert rtn.empty()


NO_TRADE = ['LastPrice', 'AveragePrice', 'OpenPrice', 'ClosePrice', 'HighestPrice',
            'LowestPrice', 'Turnover']


@pytest.mark.parametrize('change, blanked', [
    ({}, []),
    ({'Volume': 0}, NO_TRADE),
    ({'Volume': 0.0}, NO_TRADE),
    ({'Volume': False}, NO_TRADE),
    ({'Volume': '0'}, []),                                    # a text is no number
    ({'AskVolume2': 0, 'BidVolume2': 5}, ['AskPrice2']),
    ({'BidVolume5': 0, 'AskVolume1': 0.0}, ['BidPrice5', 'AskPrice1']),
])
def test_volume_zero_blanks_in_place(make_api, change, blanked):
    listener, addr = blocked_front()
    api = make_api(addr)
    listener.close()
    quote = {'InstrumentID': 'x', 'Volume': 5, **{k: 1.5 for k in NO_TRADE}}
    for n in range(1, 6):
        quote.update({f'BidPrice{n}': 1.0, f'AskPrice{n}': 2.0, f'BidVolume{n}': 1,
                      f'AskVolume{n}': 1})
    quote.update(change)
    before = dict(quote)
    assert api._volume_zero(quote) is quote
    for key, value in quote.items():
        if key in blanked:
            assert math.isnan(value), key
        else:
            assert value == before[key] and type(value) is type(before[key]), key


def test_close_stops_all_four_threads(simfront, make_api, chans):
    api = wired(make_api, simfront, chans)
    workers = [api.init_queue, api.exception, api.CheckSubscribeMarketData, api.sendreqqry]
    api.Release()
    api._Join()  # returns at once after Release
    api.close()
    assert not any(w.is_alive() for w in workers)
    api.close()


def test_a_process_with_an_open_gateway_exits_normally(tmp_path):
    code = textwrap.dedent('''
        import queue, time
        import futgate
        from stratafold.simfront import SimFront
        front = SimFront(tick_ms=5).start()
        sub, quotes = queue.Queue(), queue.Queue()
        api = futgate.MdApi('9999', '100001', 'pw', AuthCode='0' * 16, MdFrontAddr=front.md_address,
                            Subscribequeue=sub, quote_queue=quotes, flowfile=%r)
        sub.put({'Subscribe': ['rb2705', 'au2706']})
        quotes.get(timeout=20)
        print('ticking', flush=True)
    ''' % str(tmp_path))
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert 'ticking' in r.stdout
    assert 'leaked' not in r.stderr and 'Exception' not in r.stderr


# A script whose own code calls close() on the gateway's native API thread on the first quote:
# in a plain quote channel's put, or in a subclass's OnRtnDepthMarketData. Then its own close()
# and the exit.
CLOSE_INSIDE = textwrap.dedent('''
    import json, os, queue, sys, threading, time
    import futgate
    from stratafold.simfront import SimFront
    folder, where = sys.argv[1:3]
    front = SimFront(tick_ms=5).start()
    api, closed, took = None, threading.Event(), {}

    def close_here():
        t0 = time.monotonic()
        api.close()
        took['inside'] = time.monotonic() - t0
        closed.set()

    class Quotes:
        def put(self, item):
            if where == 'quote_queue put' and not closed.is_set():
                close_here()

    class Md(futgate.MdApi):
        def OnRtnDepthMarketData(self, pDepthMarketData):
            super().OnRtnDepthMarketData(pDepthMarketData)
            if not closed.is_set():
                close_here()

    sub = queue.Queue()
    cls = Md if where == 'OnRtnDepthMarketData override' else futgate.MdApi
    api = cls('9999', '100001', 'pw', AuthCode='0' * 16, MdFrontAddr=front.md_address, Subscribequeue=sub,
              quote_queue=Quotes(), flowfile=folder)
    sub.put({'Subscribe': ['rb2705']})
    assert closed.wait(60), 'the close() inside never came'
    t0 = time.monotonic()
    api.close()
    took['script'] = time.monotonic() - t0
    front.stop()
    took['done'] = time.time()
    with open(os.path.join(folder, 'took.json'), 'w') as f:
        json.dump(took, f)
''')


@pytest.mark.parametrize('where', ['quote_queue put', 'OnRtnDepthMarketData override'])
def test_close_called_on_the_gateways_own_thread_returns_and_the_script_ends(tmp_path, where):
    r = run_python(CLOSE_INSIDE, str(tmp_path), where)
    ended = time.time()
    check_closed_in_time(r.returncode, r.stdout, r.stderr, ended, tmp_path)


def test_pushed_prices_are_whole_ticks_as_the_exchange_writes_them(simfront, make_api, chans):
    """The front's price process writes prices as exact tick multiples (3979.6, not
    3979.6000000000004), so a strategy's tick check on a quoted price passes."""
    from decimal import Decimal
    wired(make_api, simfront, chans)
    instruments = {i['InstrumentID']: i['PriceTick'] for i in simfront.world()['instruments']
                   if '&' not in i['InstrumentID']}
    chans['sub'].put({'Subscribe': list(instruments)})
    assert eventually(lambda: simfront.received('SubscribeMarketData') >= 1)
    simfront.tick(30)
    seen = set()
    while len(seen) < len(instruments):
        q = chans['quote'].get(timeout=20)
        seen.add(q['InstrumentID'])
        tick = Decimal(repr(instruments[q['InstrumentID']]))
        for key in ['LastPrice'] + [f'{s}Price{n}' for s in ('Bid', 'Ask') for n in range(1, 6)]:
            if not math.isnan(q[key]):
                assert Decimal(repr(q[key])) % tick == 0, (q['InstrumentID'], key, q[key])
