"""The simulated front as a user first meets it: its shipped world, the arguments it hands a
gateway, its world file read back and refused when malformed, its numbering file refused when it
is another world's, holds ids no field can carry or is in use, and the futgate-simfront command;
then its books against the live trader's: random trading by each order road, DCE closes, resting
closes on SHFE, and a trading day settled."""
import contextlib
import csv
import functools
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import threading

import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim

from helpers import eventually, quick_world, still_front, trader_on


# ------------------------------------------------------------------ connect_args on the shipped world

@pytest.mark.parametrize('md', [False, True], ids=['trader', 'md'])
def test_gateway_with_connect_args_is_ready_within_3_s(tmp_path, md):
    # The shipped world and SimFront's defaults as they are: no rate of the world rewritten.
    with sim.SimFront() as front:
        args = front.connect_args(md=md)
        assert args['MdFrontAddr' if md else 'TradeFrontAddr'] == (
            front.md_address if md else front.trade_address)
        answers = mirachannel.ThreadChan()
        cls = futgate.MdApi if md else futgate.TraderApi
        api = cls(**args, Notify={'ans_queue': answers}, flowfile=str(tmp_path))
        try:
            assert answers.get(timeout=3.0) is True
            if not md:
                assert api.get_account()['AccountID'] == args['UserID']
        finally:
            api.close()


# A first live strategy waits for the market to move: SimFront() streams its subscribed
# instruments as futgate-simfront does (a still front gave one snapshot, then nothing).
def test_a_strategy_on_the_defaults_receives_a_stream_of_quotes(tmp_path):
    with sim.SimFront() as front:
        subscriptions, quotes = mirachannel.ThreadChan(), mirachannel.ThreadChan()
        answers = mirachannel.ThreadChan()
        md = futgate.MdApi(**front.connect_args(md=True), Subscribequeue=subscriptions, quote_queue=quotes,
                           Notify={'ans_queue': answers}, flowfile=str(tmp_path))
        try:
            assert answers.get(timeout=30) is True
            subscriptions.put({'Subscribe': ['rb2705']})
            seen = []
            while len(seen) < 4:  # the snapshot, then three pushes of the stream
                quote = quotes.get(timeout=30)  # a hang-catcher: pushes come every 500 ms
                if quote['InstrumentID'] == 'rb2705':
                    seen.append(quote['UpdateTime'] + '.%03d' % quote['UpdateMillisec'])
            assert seen == sorted(seen) and len(set(seen)) == 4, seen
        finally:
            md.close()


def test_connect_args_follow_the_world_file(tmp_path):
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update(BrokerID='8888', AppID='my_app_1.0', AuthCode='A1B2C3D4E5F6G7H8')
    w['investor']['users'] = [{'UserID': 'u7', 'Password': 'pw-7'}]
    path = tmp_path / 'world.json'
    path.write_text(json.dumps(w, ensure_ascii=False), encoding='utf-8')
    front = sim.SimFront(str(path), trade_port=0, md_port=0)
    with front:
        assert front.connect_args() == {
            'BrokerID': '8888', 'UserID': 'u7', 'Password': 'pw-7', 'AppID': 'my_app_1.0',
            'AuthCode': 'A1B2C3D4E5F6G7H8', 'TradeFrontAddr': front.trade_address}
        assert front.connect_args(md=True)['MdFrontAddr'] == front.md_address


# ------------------------------------------------------------------ the world file

def test_world_reads_the_same_from_any_json_layout(tmp_path):
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    path = tmp_path / 'world.json'
    path.write_text(json.dumps(w, ensure_ascii=True, indent=3), encoding='utf-8')
    assert sim.SimFront(str(path)).world() == sim.SimFront().world()


@pytest.mark.parametrize('text,line', [
    ('{\n "trading_day": "20261214",\n "front": {"BrokerID": "9999",}\n}', 3),
    ('{"trading_day": "20261214"\n "front": {}}', 2),
    ('', 1),
])
def test_malformed_world_names_file_and_line(tmp_path, text, line):
    path = tmp_path / 'broken world.json'
    path.write_text(text, encoding='utf-8')
    with pytest.raises(Exception) as e:
        sim.SimFront(str(path))
    message = str(e.value)
    assert str(path) in message and 'line %d' % line in message, message


# ------------------------------------------------------------------ futgate-simfront

OPTIONS = {'--data': None, '--host': '127.0.0.1', '--trade-port': '0', '--md-port': '0',
           '--seed': '1', '--tick-ms': '500', '--trading-day': "''", '--heartbeat-ms': '5000',
           '--heartbeat-timeout-ms': '30000', '--grow-instruments': '0', '--grow-orders': '0',
           '--grow-held': '0', '--numbering-file': "''", '--renumber-each-day': 'False',
           '--stop-on-eof': 'False', '--record': 'None', '--days': '2', '--steps': '240',
           '--instruments': "''"}


def console_command():
    """futgate-simfront as pip installed it (the environment's scripts folder first on PATH), or
    None when the package runs from a staging folder."""
    path = os.pathsep.join([sysconfig.get_path('scripts'), os.environ.get('PATH', '')])
    return shutil.which('futgate-simfront', path=path), path


# The two ways a user starts the front from a shell, and the entry point the installed command
# calls (which a staging folder, without the installed command, still runs).
STARTS = ['futgate-simfront', 'python -m stratafold.simfront', 'main()']


def command_line(start):
    """The command that starts the front `start`'s way and the environment to run it in; skips
    the installed command where the package runs from a staging folder."""
    if start == 'futgate-simfront':
        command, path = console_command()
        if command is None:
            pytest.skip('futgate-simfront is installed by pip install, not by the staging build')
        return [command], dict(os.environ, PATH=path)
    if start == 'main()':
        return [sys.executable, '-c', MAIN], None
    return [sys.executable, '-m', 'stratafold.simfront'], None


@pytest.mark.parametrize('start', STARTS)
def test_console_command_help_lists_every_option_with_its_default(start):
    command, env = command_line(start)
    r = subprocess.run([*command, '--help'], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith('usage: futgate-simfront '), r.stdout
    options = r.stdout.split('options:', 1)[1].split('\n')
    text = ' '.join(' '.join(line for line in options if '--help' not in line).split())
    found = dict(re.findall(r'(--[a-z-]+)(?: [A-Z_]+)? .*?\(default: (.*?)\)', text))
    assert sorted(found) == sorted(OPTIONS)
    for option, default in OPTIONS.items():
        assert default is None or found[option].startswith(default), (option, found[option])


# The entry point itself, in a child interpreter (it replaces its process with the front).
MAIN = 'import sys; from stratafold.simfront import main; main(sys.argv[1:])'


def run_until_ready(*args, command=(sys.executable, '-c', MAIN), env=None):
    """Runs the command until it says it is ready, then ends it by closing its standard input."""
    p = subprocess.Popen([*command, '--stop-on-eof', '--tick-ms', '0', *args],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert p.stdout.readline().startswith('ready trade_port=')
    finally:
        p.stdin.close()
        assert p.wait(timeout=60) == 0


def test_console_command_parses_and_runs_the_front(tmp_path):
    r = subprocess.run([sys.executable, '-c', MAIN, '--trade-port', 'x'], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 2 and '--trade-port' in r.stderr
    run_until_ready()


def test_console_command_keeps_its_numbering_file_and_refuses_another_worlds(tmp_path):
    numbering = tmp_path / 'numbering.json'
    run_until_ready('--numbering-file', str(numbering))
    kept = json.loads(numbering.read_text(encoding='utf-8'))
    assert (kept['BrokerID'], kept['InvestorID']) == ('9999', '100001')
    assert kept['OrderSysID'] == 2000008 and kept['TradeID'] == 3000803

    # The same file under a world of another broker and investor: refused, saying why.
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front']['BrokerID'] = '8888'
    w['investor']['InvestorID'] = '100077'
    other = tmp_path / 'other world.json'
    other.write_text(json.dumps(w), encoding='utf-8')
    r = subprocess.run([sys.executable, '-c', MAIN, '--data', str(other), '--tick-ms', '0',
                        '--numbering-file', str(numbering)],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and r.stdout == ''
    assert ('kept for broker 9999 / investor 100001, not for this world\'s broker 8888 / investor '
            '100077') in r.stderr, r.stderr
    assert json.loads(numbering.read_text(encoding='utf-8')) == kept


# The shipped world's day is 20261214; its numbering file then goes on at OrderSysID 2000008 and
# TradeID 3000803. Started for 20261215 on a copy of it, the front carries that numbering on, or
# with --renumber-each-day starts the day's numbers at 100001 and keeps none of the earlier trades.
@pytest.mark.parametrize('start', STARTS)
def test_console_command_renumbers_a_later_day_when_told(tmp_path, start):
    command, env = command_line(start)
    numbering = tmp_path / 'numbering.json'
    run_until_ready('--numbering-file', str(numbering), command=command, env=env)
    kept = json.loads(numbering.read_text(encoding='utf-8'))
    assert (kept['TradingDay'], kept['OrderSysID'], kept['TradeID']) == ('20261214', 2000008, 3000803)
    assert kept['trades'] != []
    renumbered = tmp_path / 'renumbered.json'
    shutil.copyfile(numbering, renumbered)
    run_until_ready('--numbering-file', str(numbering), '--trading-day', '20261215', command=command,
                    env=env)
    run_until_ready('--numbering-file', str(renumbered), '--trading-day', '20261215',
                    '--renumber-each-day', command=command, env=env)
    carried = json.loads(numbering.read_text(encoding='utf-8'))
    assert (carried['TradingDay'], carried['OrderSysID'], carried['TradeID']) == ('20261215', 2000008, 3000803)
    assert carried['trades'] == kept['trades']
    afresh = json.loads(renumbered.read_text(encoding='utf-8'))
    assert (afresh['TradingDay'], afresh['OrderSysID'], afresh['TradeID']) == ('20261215', 100001, 100001)
    assert afresh['trades'] == []


NUMBERS = {'BrokerID': '9999', 'InvestorID': '100001', 'OrderSysID': 9000001, 'TradeID': 9000001,
           'SequenceNo': 5}


@pytest.mark.parametrize('changes,says', [
    ({'BrokerID': '8888', 'InvestorID': '100077'},
     "kept for broker 8888 / investor 100077, not for this world's broker 9999 / investor 100001"),
    ({'TradeID': -5}, 'TradeID must be a whole number from 1 to 100000000000, not -5'),
    ({'OrderSysID': 0}, 'OrderSysID must be a whole number from 1 to 100000000000, not 0'),
    ({'TradeID': 1e30}, 'TradeID must be a whole number from 1 to 100000000000'),
    ({'SequenceNo': 2 ** 62},
     'SequenceNo must be a whole number from 1 to 2147483647, not 4611686018427387904'),
    ({'OrderSysID': '12'}, 'OrderSysID must be a whole number from 1 to 100000000000, not "12"'),
], ids=['another world', 'negative', 'zero', 'huge float', 'beyond the field', 'text'])
@pytest.mark.parametrize('in_subprocess', [False, True], ids=['in-process', 'subprocess'])
def test_a_refused_numbering_file_is_reported_with_the_fronts_reason(tmp_path, in_subprocess,
                                                                     changes, says):
    numbering = tmp_path / 'numbering.json'
    text = json.dumps(dict(NUMBERS, **changes))
    numbering.write_text(text, encoding='utf-8')
    with pytest.raises((RuntimeError, ValueError)) as e:
        sim.SimFront(numbering_file=str(numbering), subprocess=in_subprocess).start().stop()
    message = str(e.value)
    assert says in message and str(numbering) in message, message
    if in_subprocess:
        assert message.startswith('futgate-simfront did not start (exit status 1): '), message
    assert numbering.read_text(encoding='utf-8') == text


# A path holding a NUL: what the system calls see ends at the NUL (the world read from the
# file before it, a lock made at the numbering file's cut name), so it is refused at once.
@pytest.mark.parametrize('parameter', ['data_file', 'numbering_file'])
@pytest.mark.parametrize('in_subprocess', [False, True], ids=['in-process', 'subprocess'])
def test_a_path_holding_a_nul_is_refused_at_construction(tmp_path, in_subprocess, parameter):
    paths = {'data_file': sim.default_data_file(), 'numbering_file': str(tmp_path / 'numbering.json')}
    paths[parameter] += '\x00.tail'
    made = None
    try:
        with pytest.raises(ValueError) as e:
            made = sim.SimFront(tick_ms=0, subprocess=in_subprocess, **paths)
    finally:
        if made is not None:
            made.stop()
    assert str(e.value) == parameter + ' may not hold a NUL character (it names a file)'
    assert os.listdir(tmp_path) == []


def test_a_subprocess_front_that_cannot_read_its_world_says_so(tmp_path):
    missing = tmp_path / 'no world.json'
    with pytest.raises(RuntimeError) as e:
        sim.SimFront(str(missing), subprocess=True).start()
    assert 'cannot read %s' % missing in str(e.value), str(e.value)


# ------------------------------------------------------------------ the front's books against the trader's

def _differential():
    """The randomized comparison of scenarios/simfront_books_differential.py, whose helpers the
    tables below share."""
    import importlib
    scripts = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scenarios')
    sys.path.insert(0, os.path.abspath(scripts))
    try:
        return importlib.import_module('simfront_books_differential')
    finally:
        sys.path.pop(0)


diff = _differential()


@pytest.mark.parametrize('seed', [3, 11])
@pytest.mark.parametrize('road', diff.ROADS)
def test_random_trading_leaves_the_traders_books_equal_to_the_fronts(tmp_path, fast_api, road, seed):
    found, log = diff.run_seed(seed, 40, road, str(tmp_path))
    assert found == [], '\n'.join(found + ['steps:'] + log)


# Now and then the trading link drops mid-burst: between a fill's order return and its trade
# return (the return held across the loss, the rest of the order filled while the trader is
# away), or after both, or within a tick's returns; the trader logs in again and trades on.
# After every 10th step the link drops while the new login waits for one of its answers (held
# back, each kind in turn, the account's first), with a fill made meanwhile: another session's spread open every
# second time, else the trader's own resting order or another session's open; every second such
# drop the link drops again while the next login waits, with another fill. At each ready signal
# the trader's trades and lots, spreads included, are the front's.
@pytest.mark.parametrize('seed', [1, 2, 7])
@pytest.mark.parametrize('road', ['direct', 'queue'])
def test_random_trading_across_link_drops_leaves_the_traders_books_equal_to_the_fronts(tmp_path, fast_api, road,
                                                                                        seed):
    counts = {}
    found, log = diff.run_seed(seed, 60, road, str(tmp_path), counts, drops=True, login_drop_every=10)
    assert found == [], '\n'.join(found + ['steps:'] + log)
    # 6 drops during a login (after steps 10, 20, ..., 60), 3 of them dropped again mid-login; a
    # fill during each of the 9 logins, 6 of them spreads (fills 0, 2, 4, 6 of the turns).
    assert (counts['drops during a login'], counts['second drops during a login'], counts['fills during a login'],
            counts['spread fills during a login']) == (6, 3, 9, 6), counts
    assert counts['link drops'] >= 9, log
    # The logins whose account answer was held (after steps 10 and 40) ask their rows and lots
    # again for the fill made after their lots answer, when it lands before the held answer is
    # let go (on a loaded machine the fill may come only after it, and then needs no asking: the
    # books above are right either way). No login asks more than twice.
    asked = sum(text.count('初始化期间有新成交') for text in _trader_logs(tmp_path))
    assert asked <= 2 * counts['link drops'], asked


def test_random_trading_over_three_days_with_a_restart_leaves_both_sides_equal(tmp_path, fast_api):
    # Each day the trader is started again halfway and its rebuilt books compared; the front is
    # started again on its numbering file for each next day: settled at the day's last prices,
    # with the balance it ended the day on, spread and option lots held over, and the new
    # trader's books equal to it.
    counts = {}
    found, log = diff.run_seed(5, 40, 'both', str(tmp_path), counts, days=3, restart=True)
    assert found == [], '\n'.join(found + ['steps:'] + log)
    # Books that agree say little unless the days traded what the comparison is for: spreads and
    # options, bought and sold, beside the futures (seed 5 trades each of them).
    assert counts['spread lots traded'] > 0 and counts['option lots traded'] > 0, counts


def _no_lots(w):
    w['position_details'] = []
    w['combine_details'] = []


# A depth answer travels on the trading link, a quote on the market-data link: the answer the front
# built before its last quote may come after that quote. The trader keeps the later quote (the
# market-data gateway never sends it again), so a fill's lot is valued where the front marks it.
# Here the front answers the trader's depth query with its quote of before the last push (3980.0,
# 1,000 lots traded; the last push 3981.0, 1,010 lots), then fills a second long lot at 3981.0:
# both lots valued at 3981.0, (3981.0 - 3980.0) x 300 + 0 = 300. At the earlier quote the trader
# would read (3980.0 - 3980.0) x 300 + (3980.0 - 3981.0) x 300 = -300.
def test_a_depth_answer_older_than_the_last_quote_leaves_the_trader_on_the_last_quote(tmp_path):
    s = diff.Session(str(tmp_path), seed=5, edit=_no_lots)
    t, iid = s.trader, 'IF2701'
    try:
        s.ready()

        def push(price, volume):
            s.front.push_depth(iid, LastPrice=price, Volume=volume, AskPrice1=price, AskVolume1=5,
                               BidPrice1=round(price - 0.2, 6), BidVolume1=5)
            assert diff.wait_for(lambda: diff.quotes_arrived(s), 30), (t._Quote[iid], s.front.quote(iid))

        def buy_one(price):
            answer = s.insert('direct', diff.request_of(iid, 'CFFEX', 'Buy', 'Open', 1, price, 'FAK'))
            assert isinstance(answer, dict), answer
            assert diff.wait_for(lambda: diff.settled(s), 30), diff.differences(s)

        push(3980.0, 1000)
        earlier = s.front.quote(iid)
        buy_one(3980.0)
        push(3981.0, 1010)
        s.front.answer_with('ReqQryDepthMarketData', [earlier])
        asked = s.front.received('ReqQryDepthMarketData')
        t.sendreq('ReqQryDepthMarketData', {'InstrumentID': iid, 'no_back': True})
        assert diff.wait_for(lambda: s.front.received('ReqQryDepthMarketData') > asked, 30)
        # The fill's returns follow the depth answer on the trading link: once the lot is booked,
        # the answer has been taken.
        buy_one(3981.0)
        tail = diff.read_log(t)[-3000:]
        assert t.get_position(iid)['pos_long'] == 2
        assert diff.close_enough(t.get_position(iid)['position_profit_long'], 300.0), (
            t.get_position(iid)['position_profit_long'], tail)
        assert (t._Quote[iid]['LastPrice'], t._Quote[iid]['Volume']) == (3981.0, 1010), tail
        assert diff.wait_for(lambda: diff.account_agrees(s), 30), (diff.differences(s), tail)
    finally:
        s.close()


def _trader_logs(folder):
    """The texts of the daily logs under `folder`."""
    texts = []
    for root, _, files in os.walk(str(folder)):
        for name in files:
            if name.endswith('.txt') and os.sep + 'logs' + os.sep in os.path.join(root, name):
                with open(os.path.join(root, name), encoding='utf-8', errors='replace') as f:
                    texts.append(f.read())
    return texts


class _Scripted(diff.random.Random):
    """A step's random choices with some fixed: `picks` maps the first member of a list the step
    chooses from (a step kind 'open', an order style 'day', a list of instruments) to the pick."""

    def __init__(self, seed, picks):
        super().__init__(seed)
        self.picks = picks

    def choices(self, population, weights=None, **options):
        first = population[0] if isinstance(population[0], str) else population[0][0]
        if first in self.picks:
            return [self.picks[first]]
        return super().choices(population, weights, **options)


# An open of the road of two threads held at its send, the other thread's tick let go; or a
# tick held as it goes out, the other thread's open let go. The step held first must be over,
# its order answered by the front or its quotes taken by the trader, before the other reaches
# the front: else the front checks the open against a market the trader has not been told of
# and refuses, for funds, an order the trader passed, which the comparison then reports.
@pytest.mark.parametrize('held', ['open', 'tick'])
def test_the_road_of_two_threads_keeps_the_market_still_while_an_open_is_checked(tmp_path, fast_api, held):
    s = diff.Session(str(tmp_path), seed=4)
    try:
        s.ready()
        events, release, reached = [], threading.Event(), threading.Event()
        real_insert, real_tick = s.insert, s.front.tick

        def insert(road, request):
            if held == 'open':
                reached.set()
                release.wait(20)
            # Sent on the quotes the front holds, or not.
            events.append(('open sent', diff.quotes_arrived(s)))
            return real_insert(road, request)

        def tick(steps):
            if held == 'tick':
                reached.set()
                release.wait(20)
            # Orders the trader sent that the front has not answered yet.
            events.append(('tick', sum(o['OrderStatus'] == 'a' for o in s.trader._OrderDict.values())))
            real_tick(steps)

        s.insert, s.front.tick = insert, tick
        open_rng = _Scripted(7, {'open': 'open', 'day': 'FOK', 'rb2705': diff.FUTURES})
        tick_rng = _Scripted(8, {'open': 'tick'})
        first, second = (open_rng, tick_rng) if held == 'open' else (tick_rng, open_rng)
        one = threading.Thread(target=diff.random_step, args=(s, first, 'direct'))
        one.start()
        assert reached.wait(20), 'the held step never reached the front'
        other = threading.Thread(target=diff.random_step, args=(s, second, 'queue'))
        other.start()
        # The other step waits for the held one: a second for it to show that it does not.
        went = diff.wait_for(lambda: len(events) > 0, 1.0)
        release.set()
        one.join(60)
        other.join(60)
        assert not one.is_alive() and not other.is_alive()
        assert not went, 'the other thread reached the front while the %s was held: %s' % (held, events)
        if held == 'open':
            assert events == [('open sent', True), ('tick', 0)]
        else:
            assert events == [('tick', 0), ('open sent', True)]
    finally:
        s.close()


def _no_combination(w):
    w['combine_details'] = []
    w['position_details'] = [d for d in w['position_details'] if d['TradeType'] != '4']


def _lots(lots, instrument, direction):
    """(TradeID, TradeType) -> (Volume, TimeFirstVolume) of one instrument's lots on one side."""
    return {(d['TradeID'].strip(), d['TradeType']): (d['Volume'], d['TimeFirstVolume'])
            for d in lots if d['InstrumentID'] == instrument and d['Direction'] == direction}


def _side(position, side):
    return (position['pos_' + side], position['pos_%s_today' % side], position['pos_%s_his' % side])


# The world holds 2 long m2705 lots of 20261210 as leg 1 of 'SP m2705&m2709' (trade 3000401,
# against 2 short m2709 lots, 3000402), last settled at 2950, and no single long m2705 lot. Buy
# Open 3 at 2945 today (a single lot), then Sell Close n at 2960: DCE takes the single lots first,
# then the combination, each lot losing Volume and TimeFirstVolume alike; a broken combination
# releases its other leg into a lot of its own (TradeType '0'). Close profit, from the world's
# 1,900: today's lots (2960 - 2945) * 10 each, the leg lot (2960 - 2950) * 10.
LEG_CASES = [
    # legs, n, m2705 long (all, today, earlier), its single lot, its leg lot, SP long,
    # m2709 short lots (leg, released), CloseProfit
    ('older', 2, (3, 1, 2), (1, 1), (2, 2), 2, {(('3000402', '4')): (2, 2)}, 2200.0),
    ('older', 3, (2, 0, 2), (0, 0), (2, 2), 2, {(('3000402', '4')): (2, 2)}, 2350.0),
    ('older', 4, (1, 0, 1), (0, 0), (1, 1), 1, {('3000402', '4'): (1, 1), ('3000402', '0'): (1, 1)}, 2450.0),
    ('none', 2, (1, 1, 0), (1, 1), None, 0, {}, 2200.0),
    ('none', 3, (0, 0, 0), (0, 0), None, 0, {}, 2350.0),
    # More than the lots: the front refuses it, nothing changes.
    ('none', 4, (3, 3, 0), (3, 3), None, 0, {}, 1900.0),
]


@pytest.mark.parametrize('legs,n,long,single,leg,spread,m2709,close_profit', LEG_CASES)
def test_a_dce_close_takes_both_counts_from_the_same_lots(tmp_path, fast_api, legs, n, long, single, leg, spread,
                                                          m2709, close_profit):
    s = diff.Session(str(tmp_path), edit=_no_combination if legs == 'none' else None)
    try:
        s.ready()
        opened = s.front.inject_fill('m2705', '0', '0', [(3, 2945.0)])
        assert opened
        closed = s.front.inject_fill('m2705', '1', '1', [(n, 2960.0)])
        assert bool(closed) == (n <= 3 or legs == 'older')
        assert diff.wait_for(lambda: diff.settled(s))
        w, t = s.front.world(), s.trader
        single_id = next(x['TradeID'].strip() for x in w['trades'] if x['OrderSysID'] == opened)
        want = {(single_id, '0'): single}
        if leg:
            want[('3000401', '4')] = leg
        for lots in (w['position_details'], list(t._PositionDetailDict.values())):
            assert _lots(lots, 'm2705', '0') == want
            assert _lots(lots, 'm2709', '1') == m2709
        assert _side(t.get_position('m2705'), 'long') == long
        assert t.get_position('SP m2705&m2709')['pos_long'] == spread
        assert diff.wait_for(lambda: diff.account_agrees(s), 30)
        assert s.front._in_process().account()['CloseProfit'] == pytest.approx(close_profit, abs=1e-6)
        assert diff.differences(s) == []
    finally:
        s.close()


def dce_order(iid, direction, offset, price, advanced=None, volume=2, memo='spread'):
    """A DCE order of `volume` lots of `iid` that may meet the front's own lots."""
    return {'InstrumentID': iid, 'ExchangeID': 'DCE', 'LimitPrice': price, 'Volume': volume,
            'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'avoid_self_trade': False,
            'advanced': advanced, 'OrderMemo': memo}


def lots_of(s, iid):
    """The trader's long and short lots of `iid`."""
    p = s.trader.get_position(iid)
    return p['pos_long'], p['pos_short']


# A spread's second leg trades on the other side: selling 'SP m2705&m2709' sells m2705 (closing
# its long lots) and buys m2709 (closing its short lots). The world holds the spread long 2 (m2705
# long 2 and m2709 short 2 as its leg lots) beside single lots m2709 long 5 and m2705 short 5.
# Each row: the orders sent first, then the spread order, and what both sides answer: booked, or
# the trader's refusal; a refused one, sent again past the trader's checks, the front refuses too.
SPREAD = 'SP m2705&m2709'
CZCE_SPREAD = 'SPD TA705&TA709'
SPREAD_CASES = [
    # why, first orders (id, direction, offset, volume, price), the spread order, the trader's refusal
    ('the spread sold back', [], ('Sell', 'Close', 2), None),
    ('today: the same lots on DCE', [], ('Sell', 'CloseToday', 2), None),
    ('more than the spread', [], ('Sell', 'Close', 3), '多头平仓数量超过可用持仓量,可用:2'),
    ('bought back against the single lots of both legs', [], ('Buy', 'Close', 1), None),
    ('more than m2705 short holds', [], ('Buy', 'CloseToday', 6), '空头平仓数量超过可用持仓量,可用:5'),
    ('the spread broken by a close of its m2709 leg', [('m2709', 'Buy', 'Close', 2, 3100.0)],
     ('Sell', 'Close', 1), '空头平仓数量超过可用持仓量,可用:0'),
    ("m2709's single lots gone, the spread intact", [('m2709', 'Sell', 'Close', 5, 2900.0)],
     ('Sell', 'Close', 1), None),
    ("m2709's single long lots gone: nothing for a spread bought back", [('m2709', 'Sell', 'Close', 5, 2900.0)],
     ('Buy', 'Close', 1), '多头平仓数量超过可用持仓量,可用:0'),
    ('opened, then closed with the older spread', [(SPREAD, 'Buy', 'Open', 1, 200.0)], ('Sell', 'CloseToday', 3), None),
    ('sold open', [], ('Sell', 'Open', 1), None),
]


@pytest.mark.parametrize('why,first,order,refusal', SPREAD_CASES, ids=[c[0] for c in SPREAD_CASES])
def test_a_spreads_legs_are_checked_on_the_sides_they_trade(tmp_path, fast_api, why, first, order, refusal):
    s = diff.Session(str(tmp_path))

    def request(iid, direction, offset, volume, price, **more):
        return dict({'InstrumentID': iid, 'ExchangeID': 'DCE', 'LimitPrice': price, 'Volume': volume,
                     'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'avoid_self_trade': False,
                     'advanced': None, 'OrderMemo': 'spread'}, **more)
    try:
        s.ready()
        for step in first:
            assert isinstance(s.trader.insert_order(request(*step)), dict), step
            assert diff.wait_for(lambda: diff.settled(s))
        direction, offset, volume = order
        price = 200.0 if direction == 'Buy' else -200.0     # marketable either way
        answer = s.trader.insert_order(request(SPREAD, direction, offset, volume, price))
        if refusal is None:
            assert isinstance(answer, dict), answer
            order_id = next(iter(answer))
            assert diff.wait_for(lambda: s.trader._OrderDict[order_id]['OrderStatus'] == '0')   # filled
        else:
            assert isinstance(answer, str) and refusal in answer, answer
            # Past the trader's checks the front refuses it as well.
            sent = s.trader.insert_order(request(SPREAD, direction, offset, volume, price, ctp_error=True))
            order_id = next(iter(sent))
            assert diff.wait_for(lambda: '平仓量超过持仓量' in s.trader._OrderDict[order_id].get('StatusMsg', ''))
        assert diff.wait_for(lambda: diff.settled(s))
        assert diff.wait_for(lambda: diff.account_agrees(s), 30)
        assert diff.differences(s) == []
    finally:
        s.close()


# A resting spread open holds the money its entry was checked against, as a broker freezes it:
# the larger of its legs' margins (leg 2 on the other side) and both legs' fees, at the legs' last
# prices (m2705 2950, m2709 3050, TA705 5000, TA709 5040). Held nowhere, its fill would take money
# the account showed as free, and an open sent meanwhile would pass on it. The trader holds the
# same in its working sums, never the spread's own price x rate (below zero for a price below
# zero); cancelled or filled, both let it go.
RESTING_SPREADS = [
    # spread, exchange, direction, volume, price (rests), frozen margin, frozen fees
    ('SP m2705&m2709', 'DCE', 'Buy', 3, -150.0, 8235.0, 9.06),      # m2709 short 3: 3*3050*10*0.09
    ('SP m2705&m2709', 'DCE', 'Sell', 1, -50.0, 2745.0, 3.02),      # m2709 long 1: 3050*10*0.09
    ('SPD TA705&TA709', 'CZCE', 'Buy', 1, -60.0, 2016.0, 6.0),      # TA709 short 1: 5040*5*0.08
    ('SPD TA705&TA709', 'CZCE', 'Sell', 2, -30.0, 4032.0, 12.0),    # TA709 long 2: 2*5040*5*0.08
]


def frozen_sums(s):
    """The front's frozen margin and fees, the trader's working sums and its account's figures."""
    front, mine = s.front._in_process().account(), s.trader.get_account()
    return {'front': (front['FrozenMargin'], front['FrozenCommission']),
            'trader': (s.trader.get_frozen_margin('', True), s.trader.get_frozen_commission('', True)),
            'account': (mine['FrozenMargin'], mine['FrozenCommission'])}


def frozen_agree(s, margin, fees):
    """Front, trader's working sums and trader's account all hold `margin` and `fees`."""
    return all(m == pytest.approx(margin, abs=1e-6) and c == pytest.approx(fees, abs=1e-6)
               for m, c in frozen_sums(s).values())


def rest_spread_open(s, spread, exchange, direction, volume, price):
    """Places a spread open that rests at the front and waits until both sides' books and accounts agree
    on it; returns its order id."""
    order_id = next(iter(s.trader.insert_order(
        {'InstrumentID': spread, 'ExchangeID': exchange, 'LimitPrice': price, 'Volume': volume,
         'Direction': direction, 'Offset': 'Open', 'HedgeFlag': '1', 'avoid_self_trade': False,
         'advanced': None, 'OrderMemo': 'rests'})))
    assert diff.wait_for(lambda: s.trader._OrderDict[order_id]['OrderStatus'] == '3')
    assert diff.wait_for(lambda: diff.settled(s)) and diff.wait_for(lambda: diff.account_agrees(s), 30)
    return order_id


@pytest.mark.parametrize('spread,exchange,direction,volume,price,margin,fees', RESTING_SPREADS)
def test_a_resting_spread_open_holds_its_legs_money(tmp_path, fast_api, spread, exchange, direction, volume, price,
                                                    margin, fees):
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        start = s.front._in_process().account()
        base_margin, base_fees = start['FrozenMargin'], start['FrozenCommission']
        assert frozen_agree(s, base_margin, base_fees), frozen_sums(s)
        request = {'InstrumentID': spread, 'ExchangeID': exchange, 'LimitPrice': price, 'Volume': volume,
                   'Direction': direction, 'Offset': 'Open', 'HedgeFlag': '1', 'avoid_self_trade': False,
                   'advanced': None, 'OrderMemo': 'rests'}
        # Resting, then cancelled.
        order_id = next(iter(s.trader.insert_order(dict(request))))
        assert diff.wait_for(lambda: s.trader._OrderDict[order_id]['OrderStatus'] == '3')
        resting = s.front._in_process().account()
        assert resting['FrozenMargin'] - base_margin == pytest.approx(margin, abs=1e-6)
        assert resting['FrozenCommission'] - base_fees == pytest.approx(fees, abs=1e-6)
        assert start['Available'] - resting['Available'] == pytest.approx(margin + fees, abs=1e-6)
        assert diff.wait_for(lambda: frozen_agree(s, base_margin + margin, base_fees + fees), 30), frozen_sums(s)
        assert diff.wait_for(lambda: diff.settled(s)) and diff.wait_for(lambda: diff.account_agrees(s), 30)
        assert diff.differences(s) == []
        s.trader.cancel_order({'order_id': order_id, 'OrderMemo': ''})
        assert diff.wait_for(lambda: s.trader._OrderDict[order_id]['OrderStatus'] == '5')
        assert s.front._in_process().account()['Available'] == pytest.approx(start['Available'], abs=1e-6)
        assert diff.wait_for(lambda: frozen_agree(s, base_margin, base_fees), 30), frozen_sums(s)
        assert diff.wait_for(lambda: diff.account_agrees(s), 30)
        assert diff.differences(s) == []
        # Resting again, then filled by a quote of the spread at its price.
        order_id = next(iter(s.trader.insert_order(dict(request))))
        assert diff.wait_for(lambda: s.trader._OrderDict[order_id]['OrderStatus'] == '3')
        assert diff.wait_for(lambda: frozen_agree(s, base_margin + margin, base_fees + fees), 30), frozen_sums(s)
        side = ('AskPrice1', 'AskVolume1') if direction == 'Buy' else ('BidPrice1', 'BidVolume1')
        s.front.push_depth(spread, **{side[0]: price, side[1]: volume + 5, 'LastPrice': price})
        assert diff.wait_for(lambda: s.trader._OrderDict[order_id]['OrderStatus'] == '0')
        assert diff.wait_for(lambda: diff.settled(s))
        assert diff.wait_for(lambda: frozen_agree(s, base_margin, base_fees), 30), frozen_sums(s)
        assert diff.wait_for(lambda: diff.account_agrees(s), 30)
        assert diff.differences(s) == []
    finally:
        s.close()


# A resting spread open's frozen money moves with its legs' quotes: the front values it at the
# legs' marks whenever asked, and the trader's account follows each leg's quote, no order event
# nor account answer in between (the periodic funds query is put out of reach). Each step pushes
# one leg's LastPrice, away from where the spread would trade; the fees are by volume and stay.
FOLLOWED_SPREADS = [
    # spread, exchange, direction, volume, price (rests), fees, [(leg, LastPrice, frozen margin)]
    ('SP m2705&m2709', 'DCE', 'Buy', 3, -150.0, 9.06,
     [('m2709', 3000.0, 8100.0),     # m2709 short 3: 3*3000*10*0.09 (m2705 long: 3*2950*10*0.09 = 7965)
      ('m2705', 3080.0, 8316.0)]),   # m2705 long 3 now the larger: 3*3080*10*0.09
    ('SPD TA705&TA709', 'CZCE', 'Sell', 2, -30.0, 12.0,
     [('TA709', 5100.0, 4080.0),     # TA709 long 2: 2*5100*5*0.08 (TA705 short: 2*5000*5*0.08 = 4000)
      ('TA705', 5200.0, 4160.0)]),   # TA705 short 2 now the larger: 2*5200*5*0.08
]


@pytest.mark.parametrize('spread,exchange,direction,volume,price,fees,steps', FOLLOWED_SPREADS)
def test_a_resting_spreads_frozen_money_follows_its_legs_quotes(tmp_path, fast_api, settings, spread, exchange,
                                                                direction, volume, price, fees, steps):
    settings.funds_query_interval_s = 3600.0
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        start = s.front._in_process().account()
        base_margin, base_fees = start['FrozenMargin'], start['FrozenCommission']
        order_id = rest_spread_open(s, spread, exchange, direction, volume, price)
        for leg, last, margin in steps:
            s.front.push_depth(leg, LastPrice=last)
            assert diff.wait_for(lambda: frozen_agree(s, base_margin + margin, base_fees + fees), 30), \
                (leg, frozen_sums(s))
            assert diff.wait_for(lambda: diff.account_agrees(s), 30), (s.front._in_process().account(),
                                                                        s.trader.get_account())
            front, mine = s.front._in_process().account(), s.trader.get_account()
            assert mine['Available'] == pytest.approx(front['Available'], abs=1e-6)
            assert s.trader._OrderDict[order_id]['OrderStatus'] == '3'
        # The front's own price process moves every leg a few steps: the account still follows.
        s.front.tick(3)
        assert diff.wait_for(lambda: diff.settled(s))
        assert diff.wait_for(lambda: diff.account_agrees(s), 30), (s.front._in_process().account(),
                                                                    s.trader.get_account())
        assert diff.wait_for(lambda: frozen_agree(s, *frozen_sums(s)['front']), 30), frozen_sums(s)
        assert diff.differences(s) == []
    finally:
        s.close()


class _QuotesHeld(diff.Session):
    """A session whose market-data gateway hands its quotes to the trader through a relay the
    test can stop (`hold`) and let go (`let_go`): the front's quote then reaches the trader after
    an account answer the front made once it had moved."""

    def connect(self):
        self.requests = mirachannel.ThreadChan(maxsize=100000)
        self.answers = mirachannel.ThreadChan()
        subscriptions = mirachannel.ThreadChan()
        self.md_quotes, quotes = mirachannel.ThreadChan(), mirachannel.ThreadChan()
        self.open_road, self.stop, self.held = threading.Event(), threading.Event(), []
        self.open_road.set()

        def relay():
            while not self.stop.is_set():
                try:
                    item = self.md_quotes.get(timeout=0.05)
                except Exception:
                    item = None
                if item is not None:
                    self.held.append(item)
                if self.open_road.is_set():
                    while self.held:
                        quotes.put(self.held.pop(0))

        self.relay = threading.Thread(target=relay, daemon=True)
        self.relay.start()
        self.md = futgate.MdApi(**self.front.connect_args(md=True), Subscribequeue=subscriptions,
                                quote_queue=self.md_quotes, flowfile=os.path.join(self.folder, 'md'))
        self.trader = futgate.TraderApi(**self.front.connect_args(), Reqqueue=self.requests,
                                        Notify={'ans_queue': self.answers}, Subscribequeue=subscriptions,
                                        quote_queue=quotes, _FTDmaxsize=dict(diff.FAST),
                                        flowfile=os.path.join(self.folder, 'trader'))
        self.answered = {}

    def hold(self):
        self.open_road.clear()

    def let_go(self):
        self.open_road.set()

    def close(self):
        super().close()
        self.stop.set()
        self.relay.join(5)


# The front's quotes and its account answers reach the trader by two roads. A resting spread
# open; the front moves one leg; the trader asks for its account and takes the answer, which
# holds the move already, before the leg's quote, which then moves the account's frozen money
# by the same amount once more. The periodic funds query is out of reach: only the trader
# asking again after that quote brings the account back to the front's (the frozen margin
# worked by hand in FOLLOWED_SPREADS).
@pytest.mark.parametrize('spread,exchange,direction,volume,price,fees,steps', FOLLOWED_SPREADS)
def test_an_account_answer_taken_before_the_leg_quote_it_holds_leaves_the_account_on_the_fronts(
        tmp_path, fast_api, settings, spread, exchange, direction, volume, price, fees, steps):
    settings.funds_query_interval_s = 3600.0
    leg, last, margin = steps[0]
    s = _QuotesHeld(str(tmp_path))
    try:
        s.ready()
        base = s.front._in_process().account()['FrozenMargin']
        order_id = rest_spread_open(s, spread, exchange, direction, volume, price)
        s.hold()
        s.front.push_depth(leg, LastPrice=last)
        assert diff.wait_for(lambda: any(q.get('InstrumentID') == leg for q in list(s.held)), 10)
        assert s.front._in_process().account()['FrozenMargin'] == pytest.approx(base + margin, abs=1e-6)
        assert s.trader.get_account_ctp({}) is not None
        assert diff.wait_for(lambda: s.trader.get_account()['FrozenMargin'] == pytest.approx(base + margin, abs=1e-6))
        s.let_go()
        assert diff.wait_for(lambda: s.trader._Quote[leg]['LastPrice'] == last)
        assert diff.wait_for(lambda: diff.account_agrees(s), 10), (s.front._in_process().account(),
                                                                    s.trader.get_account())
        assert s.trader.get_account()['FrozenMargin'] == pytest.approx(base + margin, abs=1e-6)
        assert s.trader._OrderDict[order_id]['OrderStatus'] == '3'
    finally:
        s.close()


# A spread's combination rows reach the trader only with the answer to the query its open fill
# sends. That answer held back (the front answers it late, as a busy query road would), a close
# filled straight after the open meets the spread's leg lots without their rows: the front closes
# those lots, and so must the trader, or it keeps m2705 long 2 and m2709 short 2 for good. The
# world's own spread is sold back first, so the new one's rows are the only ones.
@pytest.mark.parametrize('late_ms', [0, 1500])
def test_a_spread_closed_before_its_rows_are_known_leaves_no_lots(tmp_path, fast_api, late_ms):
    s = diff.Session(str(tmp_path))

    request = functools.partial(dce_order, SPREAD)
    lots = functools.partial(lots_of, s)
    try:
        s.ready()
        assert isinstance(s.trader.insert_order(request('Sell', 'Close', -200.0)), dict)
        assert diff.wait_for(lambda: diff.settled(s))
        if late_ms:
            s.front.answer_late('ReqQryInvestorPositionCombineDetail', late_ms)
        assert isinstance(s.trader.insert_order(request('Buy', 'Open', 200.0, 'FAK')), dict)
        # The close once the open's lots are in the trader's books (else it refuses the close).
        assert diff.wait_for(lambda: lots('m2705') == (2, 5) and lots('m2709') == (5, 2))
        assert isinstance(s.trader.insert_order(request('Sell', 'Close', -200.0, 'FOK')), dict)
        assert diff.wait_for(lambda: diff.settled(s))
        assert diff.wait_for(lambda: s.front.received('ReqQryInvestorPositionCombineDetail') >= 2)
        assert diff.wait_for(lambda: not diff.differences(s), 10 + late_ms / 1000.0), diff.differences(s)
        assert (lots('m2705'), lots('m2709'), lots(SPREAD)) == ((0, 5), (5, 0), (0, 0))
    finally:
        s.close()


# A leg closed alone breaks a spread: the front takes the spread's m2705 leg lot and moves the
# m2709 leg's lots of the same fill into a lot of their own, with margin. The spread's rows held
# back (or not), the trader pairs the two legs through the spread order's fills and does the
# same, or it keeps the m2709 lot as a leg lot without margin (CurrMargin and Available apart by
# m2709's margin of a lot). m2705 holds no long single lots, so the close takes the leg lot.
# The close's fill is summed into the account before the rows come; the rows bring the spread's
# margin into its record, and the account must take it then: the front's account answers from
# the close on are held back well past the check, so no answer of the front's can bring it.
# (Meanwhile the account may still freeze the close's fee: an order's end frees that in the
# account with the front's answer, held back here, so Available is compared with frozen fees
# added back until the answers come; then everything is compared.)
@pytest.mark.parametrize('late_ms', [0, 1500])
def test_a_leg_closed_alone_before_the_spreads_rows_are_known_breaks_it_as_the_front_does(tmp_path, fast_api,
                                                                                          late_ms):
    s = diff.Session(str(tmp_path))

    request = functools.partial(dce_order, memo='leg')
    lots = functools.partial(lots_of, s)

    def differences_but_frozen_fees():
        front, mine = s.front._in_process().account(), s.trader.get_account()
        out = [d for d in diff.differences(s) if not d.startswith('account Available:')]
        before_fees = (mine['Available'] + mine['FrozenCommission'], front['Available'] + front['FrozenCommission'])
        if not diff.close_enough(*before_fees):
            out.append('account Available + FrozenCommission: trader %.4f, front %.4f' % before_fees)
        return out
    try:
        s.ready()
        assert isinstance(s.trader.insert_order(request(SPREAD, 'Sell', 'Close', -200.0)), dict)
        assert diff.wait_for(lambda: diff.settled(s))
        if late_ms:
            s.front.answer_late('ReqQryInvestorPositionCombineDetail', late_ms)
        assert isinstance(s.trader.insert_order(request(SPREAD, 'Buy', 'Open', 200.0, 'FAK')), dict)
        assert diff.wait_for(lambda: lots('m2705') == (2, 5) and lots('m2709') == (5, 2))
        s.front.answer_late('ReqQryTradingAccount', 5000)
        low = s.front.quote('m2705')['LowerLimitPrice']
        assert isinstance(s.trader.insert_order(request('m2705', 'Sell', 'Close', low, 'FAK', 1)), dict)
        # Settled once the rows' answer is in (the spread's lots are its rows): the books, the
        # account among them, agree then, with no account answer of the front's since the close.
        assert diff.wait_for(lambda: diff.settled(s))
        assert diff.wait_for(lambda: not differences_but_frozen_fees(), 1), differences_but_frozen_fees()
        s.front.answer_normal('ReqQryTradingAccount')
        assert diff.wait_for(lambda: s.front.received('ReqQryInvestorPositionCombineDetail') >= 2)
        assert diff.wait_for(lambda: not diff.differences(s), 10 + late_ms / 1000.0), diff.differences(s)
        released = [d for d in s.trader._PositionDetailDict.values()
                    if d['InstrumentID'] == 'm2709' and d['Direction'] == '1' and d['Volume'] > 0]
        assert sorted((d['TradeType'], d['Volume'], d['Margin'] > 0) for d in released) == \
            [('0', 1, True), ('4', 1, False)]
        assert (lots('m2705'), lots('m2709')) == ((1, 5), (5, 2))
    finally:
        s.close()


# The same break with m2709 quoted off its settlement price: the m2709 short lot the break moves
# out of the leg lot (opened 20261210, settled at 3050) counts at m2709's quote from the fill on,
# (3053 - 3050) x 1 x 10 x -1 = -30, and the leg lot keeps its other lot's -30. A quote of
# another instrument (SR705) then sums the lots into the account: its PositionProfit stays the
# front's and the position records' sum, with no m2709 quote in between.
def test_a_spreads_leg_lots_released_by_a_leg_close_count_at_the_legs_quote(tmp_path, fast_api):
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        s.front.push_depth('m2709', LastPrice=3053.0)
        assert diff.wait_for(lambda: diff.quotes_arrived(s))
        low = s.front.quote('m2705')['LowerLimitPrice']
        request = {'InstrumentID': 'm2705', 'ExchangeID': 'DCE', 'LimitPrice': low, 'Volume': 1, 'Direction': 'Sell',
                   'Offset': 'Close', 'HedgeFlag': '1', 'avoid_self_trade': False, 'advanced': 'FAK',
                   'OrderMemo': 'leg'}
        assert isinstance(s.trader.insert_order(request), dict)
        assert diff.wait_for(lambda: diff.settled(s))
        m2709 = sorted((d['TradeType'], d['Volume'], d['PositionProfitByDate'])
                       for d in s.trader._PositionDetailDict.values()
                       if d['InstrumentID'] == 'm2709' and d['Direction'] == '1' and d['Volume'] > 0)
        assert m2709 == [('0', 1, -30.0), ('4', 1, -30.0)]
        sr = s.front.quote('SR705')
        s.front.push_depth('SR705', LastPrice=sr['LastPrice'] + 1, Volume=sr['Volume'] + 1)
        assert diff.wait_for(lambda: diff.quotes_arrived(s))
        assert diff.wait_for(lambda: not diff.differences(s), 5), diff.differences(s)
    finally:
        s.close()


# A spread sold back breaks itself when one leg's single lots take part of the fill: selling 2
# 'SP m2705&m2709' sells m2705's single long lot and 1 of its leg lot, and buys back m2709's 2 short
# leg lots (it holds no short single lots). The front releases the m2705 leg lot's last lot,
# partnerless, into a lot of its own with margin. The spread's rows held back, the trader pairs the
# legs through the spread order's fills and does the same, or it keeps that m2705 lot as a leg lot
# without margin (m2705's margin and CurrMargin apart by a lot's).
@pytest.mark.parametrize('late_ms', [0, 1500])
def test_a_spread_sold_back_partly_against_single_lots_before_its_rows_are_known_breaks_as_the_front_does(
        tmp_path, fast_api, late_ms):
    s = diff.Session(str(tmp_path))

    request = functools.partial(dce_order, SPREAD)
    lots = functools.partial(lots_of, s)
    try:
        s.ready()
        # The world's spread sold back, one single long m2705 lot bought.
        assert isinstance(s.trader.insert_order(request('Sell', 'Close', -200.0)), dict)
        assert s.front.inject_fill('m2705', '0', '0', [(1, 2945.0)])
        assert diff.wait_for(lambda: diff.settled(s))
        if late_ms:
            s.front.answer_late('ReqQryInvestorPositionCombineDetail', late_ms)
        assert isinstance(s.trader.insert_order(request('Buy', 'Open', 200.0, 'FAK')), dict)
        assert diff.wait_for(lambda: lots('m2705') == (3, 5) and lots('m2709') == (5, 2))
        assert isinstance(s.trader.insert_order(request('Sell', 'Close', -200.0, 'FOK')), dict)
        assert diff.wait_for(lambda: diff.settled(s))
        # Before the rows' answer (held back 1.5 s) the books already agree, and after it.
        assert diff.wait_for(lambda: not diff.differences(s), 1), diff.differences(s)
        assert diff.wait_for(lambda: s.front.received('ReqQryInvestorPositionCombineDetail') >= 2)
        assert diff.wait_for(lambda: not diff.differences(s), 10 + late_ms / 1000.0), diff.differences(s)
        held = [d for d in s.trader._PositionDetailDict.values()
                if d['InstrumentID'] == 'm2705' and d['Direction'] == '0' and d['Volume'] > 0]
        assert [(d['TradeType'], d['Volume'], d['Margin'] > 0) for d in held] == [('0', 1, True)]
        assert (lots('m2705'), lots('m2709'), lots(SPREAD)) == ((1, 5), (5, 0), (0, 0))
    finally:
        s.close()


# The world's spread (m2705 long 2, lot 3000401, against m2709 short 2, lot 3000402) is of an
# earlier day: no open fill of it is in the trader's books to pair its legs by. Buy Close 1 m2709
# (another session's; the world holds no short single m2709 lot) takes its m2709 leg and releases
# one m2705 lot with margin. That fill's order return held back, a rows answer the front made once
# it had filled comes before the trader books the fill: taken in, the close would then take the
# rows that answer had already shrunk, leaving them empty. The trader leaves it out (the rows stay
# as its books hold them) and asks the rows again once the close is booked; they come right. A
# second close of m2709 before they come (the answers held back 1.5 s) meets the spread's last
# m2709 lot: the front releases m2705's last leg lot with margin, and the trader, pairing the legs
# through its rows, does too, or it keeps that lot as a leg lot without margin (m2705's margin and
# CurrMargin 2,646 apart: 2940 x 10 x 0.09 a lot).
@pytest.mark.parametrize('second_close', [False, True])
def test_a_spread_of_an_earlier_day_closed_behind_a_rows_answer_that_ran_ahead_breaks_as_the_front_does(
        tmp_path, fast_api, second_close):
    s = diff.Session(str(tmp_path))

    def rows():
        return sorted((r['TradeID'].strip(), r['TotalAmt']) for r in s.trader._PositionCombineDetailDict.values())

    def lots(iid):
        return sorted((d['TradeID'].strip(), d['TradeType'], d['Volume'], round(d['Margin'], 6))
                      for d in s.trader._PositionDetailDict.values() if d['InstrumentID'] == iid)
    try:
        s.ready()
        closed = s.front.inject_fill('m2709', '0', '1', [(1, 3050.0)], withhold_orders=True)
        assert closed
        assert diff.wait_for(lambda: any(x['OrderSysID'].strip() == closed.strip() for x in s.trader._TradeDict.values()))
        answered = s.front.received('ReqQryInvestorPositionCombineDetail')
        s.trader.sendreq('ReqQryInvestorPositionCombineDetail', {'CombInstrumentID': SPREAD, 'no_back': True})
        assert diff.wait_for(lambda: s.front.received('ReqQryInvestorPositionCombineDetail') > answered)
        # Handled once a query sent after it is answered: left out, the rows are the books' own.
        assert s.trader.get_position_ctp('rb2705') is not None
        assert rows() == [('3000401', 2), ('3000402', 2)]
        if second_close:
            s.front.answer_late('ReqQryInvestorPositionCombineDetail', 1500)
        asked = s.front.received('ReqQryInvestorPositionCombineDetail')
        assert s.front.release_order_returns()
        assert diff.wait_for(lambda: lots('m2709') == [('3000302', '0', 5, 13725.0), ('3000402', '4', 1, 0.0)])
        if second_close:
            assert s.front.inject_fill('m2709', '0', '1', [(1, 3050.0)])
            assert diff.wait_for(lambda: lots('m2709')[-1] == ('3000402', '4', 0, 0.0))
            # Before the rows asked for again come, the lots already agree.
            assert diff.wait_for(lambda: lots('m2705')[1:] == [('3000401', '0', 2, 5292.0), ('3000401', '4', 0, 0.0)],
                                 1), lots('m2705')
        # The rows asked for again once the close was booked bring the front's.
        assert diff.wait_for(lambda: diff.settled(s), 20), diff.differences(s)
        assert diff.wait_for(lambda: not diff.differences(s), 10), diff.differences(s)
        assert s.front.received('ReqQryInvestorPositionCombineDetail') > asked
        assert rows() == ([('3000401', 0), ('3000402', 0)] if second_close else [('3000401', 1), ('3000402', 1)])
    finally:
        s.close()


# A rows answer comes in one record at a time. CZCE: the world's TA705 short single lot (sold at
# 4990) and 'SPD TA705&TA709' sold 2 (TA705 short 2 at 5000 against TA709 long 2, as leg lots).
# Buying back 1 spread takes the single TA705 lot and one TA709 leg lot, so one TA705 lot leaves
# the spread for a lot of its own (5000 x 5 x 0.08 = 2,000 margin); the rows go to 1 and 1.
# Buying back 1 more (another session's) takes that lot and the spread's last TA709 lot: the front
# releases the spread's last TA705 lot too. Its order return held back, a rows answer made after
# that fill comes with its first record (the TA705 row, emptied) at once and the rest 1.5 s later;
# the close is booked in between. Taking that record on its own, the trader met the TA709 row
# still held beside the TA705 row emptied, released nothing, and kept the lot as a leg lot without
# margin (TA705's margin and CurrMargin 2,000 apart).
def test_a_spread_closed_between_the_records_of_a_rows_answer_breaks_as_the_front_does(tmp_path, fast_api):
    s = diff.Session(str(tmp_path))
    rows_query = 'ReqQryInvestorPositionCombineDetail'

    def rows():
        return sorted(r['TotalAmt'] for r in s.trader._PositionCombineDetailDict.values()
                      if r['CombInstrumentID'] == CZCE_SPREAD)

    def short_lots(lots):
        return sorted((d['TradeType'], d['Volume'], round(d['Margin'], 6)) for d in lots
                      if d['InstrumentID'] == 'TA705' and d['Direction'] == '1')

    def leg_lots_left(iid):
        return sum(d['Volume'] for d in s.trader._PositionDetailDict.values()
                   if d['InstrumentID'] == iid and d['TradeType'] == '4')
    try:
        s.ready()
        assert s.front.inject_fill('TA705', '1', '0', [(1, 4990.0)])
        assert s.front.inject_fill(CZCE_SPREAD, '1', '0', [(2, -60.0)])
        assert diff.wait_for(lambda: diff.settled(s) and rows() == [2, 2])
        assert s.front.inject_fill(CZCE_SPREAD, '0', '1', [(1, -60.0)])
        assert diff.wait_for(lambda: diff.settled(s) and rows() == [1, 1])
        assert short_lots(s.trader._PositionDetailDict.values()) == [('0', 0, 0.0), ('0', 1, 2000.0), ('4', 1, 0.0)]
        s.front.answer_split(rows_query, 1500, 1)
        closed = s.front.inject_fill(CZCE_SPREAD, '0', '1', [(1, -60.0)], withhold_orders=True)
        assert closed
        assert diff.wait_for(lambda: any(x['OrderSysID'].strip() == closed.strip() for x in s.trader._TradeDict.values()))
        asked = s.front.received(rows_query)
        s.trader.sendreq(rows_query, {'CombInstrumentID': CZCE_SPREAD, 'no_back': True})
        assert diff.wait_for(lambda: s.front.received(rows_query) > asked)
        assert s.front.release_order_returns()
        assert diff.wait_for(lambda: leg_lots_left('TA709') == 0)
        # Before the answer's rest comes, the lots already agree with the front's.
        front_lots = short_lots(s.front.world()['position_details'])
        assert front_lots == [('0', 0, 0.0), ('0', 1, 2000.0), ('4', 0, 0.0)]
        assert short_lots(s.trader._PositionDetailDict.values()) == front_lots
        assert diff.wait_for(lambda: diff.settled(s), 20), diff.differences(s)
        assert diff.wait_for(lambda: not diff.differences(s), 10), diff.differences(s)
        assert rows() == [0, 0]
    finally:
        s.close()


# rb2705 (SHFE) holds 3 long lots of an earlier day; 2 more are bought today at 3300. A close
# resting at 3400 holds lots of its own day only: a Close yesterday's, a CloseToday today's. The
# new close, also at 3400, rests when its day's free lots cover it and is refused by the trader
# otherwise; the front books what the trader sends, so no order is refused there.
FROZEN_CASES = [
    # resting, new offset, new volume, booked (else refused by the trader)
    ('Close', 'CloseToday', 2, True),     # today's 2 are free: the resting Close holds 1 of the 3 older
    ('Close', 'Close', 2, True),          # 3 older - 1 held = 2
    ('Close', 'Close', 3, False),
    ('CloseToday', 'Close', 3, True),     # the older 3 are all free
    ('CloseToday', 'CloseToday', 1, True),
    ('CloseToday', 'CloseToday', 2, False),   # 2 today - 1 held = 1
]


@pytest.mark.parametrize('resting,offset,volume,booked', FROZEN_CASES)
def test_a_resting_close_holds_the_lots_of_its_own_day_on_shfe(tmp_path, fast_api, resting, offset, volume, booked):
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        assert s.front.inject_fill('rb2705', '0', '0', [(2, 3300.0)])
        assert diff.wait_for(lambda: diff.settled(s))      # the trader holds today's 2

        def sell(offset, volume):
            return s.trader.insert_order({
                'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': 3400.0, 'Volume': volume,
                'Direction': 'Sell', 'Offset': offset, 'HedgeFlag': '1', 'avoid_self_trade': False,
                'advanced': None, 'OrderMemo': ''})

        first = sell(resting, 1)
        assert isinstance(first, dict), first
        assert diff.wait_for(lambda: diff.settled(s))
        orders_before = len(s.front.world()['orders'])
        answer = sell(offset, volume)
        if booked:
            assert isinstance(answer, dict), answer
            (order_id, _), = answer.items()
            assert diff.wait_for(lambda: diff.settled(s) and s.trader._OrderDict[order_id]['OrderStatus'] == '3')
            assert len(s.front.world()['orders']) == orders_before + 1
        else:
            assert isinstance(answer, str) and '平' in answer, answer
            assert len(s.front.world()['orders']) == orders_before
        assert diff.differences(s) == []
    finally:
        s.close()


RESTING_LIMITS = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
                  'ex_order_exe': 10}


def _rest_rb(t):
    """A buy of 1 rb2705 at 3200, resting under the shipped world's quote; its order id."""
    got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1, 'LimitPrice': 3200.0,
                          'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'advanced': None,
                          'OrderMemo': 'late', 'avoid_self_trade': False})
    assert isinstance(got, dict), got
    (order_id,) = got
    return order_id


def _bare(w):
    """The world without lots, orders or trades, on 1,000,000 of capital."""
    w['position_details'], w['combine_details'], w['orders'], w['trades'] = [], [], [], []
    w['account'].update(PreBalance=1000000.0, PreMargin=0.0, CloseProfit=0.0, Commission=0.0, CashIn=0.0)


# Day 1 (20261214): rb2705 (multiplier 10, margin 0.09 of the price, fees 0.0001 of the money)
# bought 3 at 3300, 1 sold back today at 3310; a day order to buy 1 at 3200 rests; the day's last
# price makes the 2 lots held float. Fees 3300 * 10 * 3 * 0.0001 + 3310 * 10 * 0.0001 = 13.21;
# close profit (3310 - 3300) * 10 = 100; the resting order holds 3200 * 10 * 0.09 = 2880 of
# margin and 3.2 of fee. A floating gain is in the balance but not available; a floating loss
# is out of both. Day 2 (20261215) settles day 1 at its last price and the market opens there.
SETTLEMENT_CASES = [
    # last price, day one's PositionProfit, Balance, Available; day two's CurrMargin, Available
    (3320.0, 400.0, 1000486.79, 991263.59, 5976.0, 994510.79),    # (3320 - 3300) * 10 * 2
    (3280.0, -400.0, 999686.79, 990863.59, 5904.0, 993782.79),    # 999,686.79 - 5940 - 2880 - 3.2
]


@pytest.mark.parametrize('last,profit,balance,available,margin_two,available_two', SETTLEMENT_CASES,
                         ids=['a floating gain', 'a floating loss'])
def test_a_new_trading_day_settles_the_day_before(tmp_path, fast_api, last, profit, balance, available, margin_two,
                                                  available_two):
    numbering = str(tmp_path / 'numbering.json')
    day1, day2 = tmp_path / 'day1', tmp_path / 'day2'
    day1.mkdir()
    day2.mkdir()
    s = diff.Session(str(day1), edit=_bare, numbering_file=numbering)
    try:
        s.ready()
        assert s.front.inject_fill('rb2705', '0', '0', [(3, 3300.0)])
        assert s.front.inject_fill('rb2705', '1', '3', [(1, 3310.0)])
        assert diff.wait_for(lambda: diff.settled(s))
        resting = s.trader.insert_order({
            'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': 3200.0, 'Volume': 1, 'Direction': 'Buy',
            'Offset': 'Open', 'HedgeFlag': '1', 'avoid_self_trade': False, 'advanced': None, 'OrderMemo': ''})
        (resting_id, _), = resting.items()
        s.front.push_depth('rb2705', LastPrice=last)
        day_one = {
            'Commission': 9.9 + 3.31, 'CloseProfit': 100.0, 'PositionProfit': profit, 'Balance': balance,
            'CurrMargin': 5940.0,                            # 3300 * 10 * 2 * 0.09
            'FrozenMargin': 2880.0, 'FrozenCommission': 3.2, 'Available': available,
        }

        def shows(figures, account):
            return all(abs(account[k] - v) < 1e-6 for k, v in figures.items())

        assert diff.wait_for(lambda: shows(day_one, s.front._in_process().account()) and
                             shows(day_one, s.trader.get_account()), 30), \
            (s.front._in_process().account(), s.trader.get_account())
    finally:
        s.close()

    s = diff.Session(str(day2), edit=_bare, numbering_file=numbering, trading_day='20261215')
    try:
        s.ready()
        day_two = {
            'PreBalance': balance, 'PreMargin': 5940.0, 'CloseProfit': 0.0, 'Commission': 0.0,
            'PositionProfit': 0.0,                           # the market opens at the settlement price
            'Balance': balance,
            'CurrMargin': margin_two,                        # last * 10 * 2 * 0.09
            'FrozenMargin': 0.0, 'FrozenCommission': 0.0,    # the day order has expired
            'Available': available_two,                      # Balance - CurrMargin
        }
        assert diff.wait_for(lambda: shows(day_two, s.front._in_process().account()) and
                             shows(day_two, s.trader.get_account()), 30), \
            (s.front._in_process().account(), s.trader.get_account())
        assert s.front.quote('rb2705')['PreSettlementPrice'] == last
        w = s.front.world()
        assert [(d['OpenDate'], d['Volume'], d['LastSettlementPrice'], d['Margin']) for d in w['position_details']] == \
            [('20261214', 2, last, margin_two)]
        position = s.trader.get_position('rb2705')
        assert (_side(position, 'long'), position['position_price_long']) == ((2, 0, 2), last)
        # Day 1's expired order is day 1's: not in day 2's books, kept with that day's records.
        assert resting_id not in s.trader._OrderDict
        with open(os.path.join(s.trader._logfile, 'order_20261214.csv'), encoding='utf-8-sig') as f:
            kept = {row['order_id']: row['OrderStatus'] for row in csv.DictReader(f)}
        assert kept[resting_id] == '5'
        assert [o['OrderStatus'] for o in w['orders']] == ['0', '0', '5']
        assert diff.differences(s) == []
    finally:
        s.close()


# rb2705 (multiplier 10, fees 0.0001 of the money) filled on a bare world of 1,000,000: each fill's
# fee is booked to the cent, as a broker and the trader book it, and every figure the fees move
# (Commission, Balance, Available, the numbering file's account, the next day's PreBalance)
# moves by the booked fees. The last price stays where the fills leave it, so the lots float by
# (last - price) * 10 a lot, whole money.
FEE_CASES = [
    # fills (lots, price) of one order each; booked Commission
    ([(1, 3301.0)], 3.30),              # 3.301
    ([(1, 3307.0)], 3.31),              # 3.307
    ([(1, 3303.0)] * 4, 13.20),         # 4 x 3.30; 13.212 unrounded would book 13.21
    ([(2, 3301.0), (1, 3307.0)], 9.91),  # 6.602 -> 6.60 and 3.307 -> 3.31
]


@pytest.mark.parametrize('fills,commission', FEE_CASES, ids=['down', 'up', 'each-fill', 'mixed'])
def test_the_front_books_each_fills_fee_to_the_cent(tmp_path, fills, commission):
    world = json.loads(open(sim.default_data_file(), encoding='utf-8').read())
    _bare(world)
    data = tmp_path / 'world.json'
    data.write_text(json.dumps(world), encoding='utf-8')
    numbering = str(tmp_path / 'numbering.json')
    front = sim.SimFront(str(data), tick_ms=0, numbering_file=numbering)
    front.start()
    try:
        for volume, price in fills:
            assert front.inject_fill('rb2705', '0', '0', [(volume, price)])
        a = front._in_process().account()
        last = front.quote('rb2705')['LastPrice']
        floating = sum((last - price) * 10 * volume for volume, price in fills)
        assert a['Commission'] == pytest.approx(commission, abs=1e-9)
        assert a['Balance'] == pytest.approx(1000000.0 + floating - commission, abs=1e-6)
        assert a['Available'] == pytest.approx(a['Balance'] - max(floating, 0.0) - a['CurrMargin'], abs=1e-6)
        kept = json.loads(open(numbering, encoding='utf-8').read())['account']
        assert kept['Commission'] == pytest.approx(commission, abs=1e-9)
        front.next_trading_day('20261215')
        assert front._in_process().account()['PreBalance'] == pytest.approx(1000000.0 + floating - commission, abs=1e-6)
    finally:
        front.stop()


@contextlib.contextmanager
def _resting_trader(tmp_path):
    """A still front and a trader logged in on it at RESTING_LIMITS; (front, trader, its ready signals)."""
    fronts = still_front(quick_world(tmp_path))
    front = next(fronts)
    t, ans, _ = trader_on(front, tmp_path / 'trader', RESTING_LIMITS)
    try:
        assert ans.get(timeout=60) is True
        yield front, t, ans
    finally:
        t.close()
        fronts.close()


def _front_numbers(front):
    """The orders the front has booked: order_id -> its OrderSysID."""
    return {'%s_%s_%s' % (o['FrontID'], o['SessionID'], o['OrderRef'].strip()): int(o['OrderSysID'])
            for o in front.world()['orders']}


# A front reads its socket in order and takes every request it received, whatever becomes of the
# link afterwards. Under a late answer, two resting orders are received on the trader's link,
# which ends before their time comes; a third goes out on the trader's next link. All three are
# booked at the front (the first two's answers are lost with their link).
def test_a_late_answer_takes_the_orders_of_a_link_that_ended_meanwhile(tmp_path):
    with _resting_trader(tmp_path) as (front, t, _):
        front.answer_late('ReqOrderInsert', 2000, 3)
        first = _rest_rb(t)
        assert eventually(lambda: front.received('ReqOrderInsert') == 1, 10)
        second = _rest_rb(t)
        assert eventually(lambda: front.received('ReqOrderInsert') == 2, 10)
        session = t._SessionID
        assert front.drop_connections(0x1001, 'trade') == 1
        assert eventually(lambda: t._is_login and t._SessionID != session, 30), t._SessionID
        third = _rest_rb(t)
        assert eventually(lambda: {first, second, third} <= set(_front_numbers(front)), 15), (
            first, second, third, _front_numbers(front))


def test_a_links_requests_are_taken_in_order_behind_one_held_back(tmp_path):
    # A front reads its socket in order: the first order is held back 1.5 s, the second (not
    # held) comes behind it on the same link and waits its turn, so the front numbers the first
    # before the second, as it would a logout sent after them.
    with _resting_trader(tmp_path) as (front, t, _):
        front.answer_late('ReqOrderInsert', 1500, 1)
        first = _rest_rb(t)
        assert eventually(lambda: front.received('ReqOrderInsert') == 1, 10)
        second = _rest_rb(t)
        assert eventually(lambda: {first, second} <= set(_front_numbers(front)), 15), (
            first, second, _front_numbers(front))
        numbers = _front_numbers(front)
        assert numbers[first] < numbers[second], numbers
        assert eventually(lambda: t._OrderDict[second]['OrderStatus'] == '3', 10), t._OrderDict[second]
        assert t._OrderDict[first]['OrderStatus'] == '3', t._OrderDict[first]


def test_requests_held_back_alike_are_taken_in_the_order_they_came(tmp_path):
    # Two orders each held back 1 s, and a third (not held) behind them on the same link: the
    # second's wait is decided as it comes, so the third never overtakes it (as a logout sent
    # after orders in flight never overtakes them).
    with _resting_trader(tmp_path) as (front, t, _):
        front.answer_late('ReqOrderInsert', 1000, 2)
        first = _rest_rb(t)
        assert eventually(lambda: front.received('ReqOrderInsert') == 1, 10)
        second = _rest_rb(t)
        third = _rest_rb(t)
        assert eventually(lambda: {first, second, third} <= set(_front_numbers(front)), 15), (
            first, second, third, _front_numbers(front))
        numbers = _front_numbers(front)
        assert numbers[first] < numbers[second] < numbers[third], numbers


def test_an_order_held_back_on_a_link_that_drops_is_booked_before_the_next_login_is_answered(tmp_path):
    # The front takes a user's requests in the order it received them, across links: an order
    # received on a link that then drops is booked before the session that follows logs in, so
    # the login's order answer lists it and the trader's ready signal finds it resting, never
    # failed as lost on the way.
    with _resting_trader(tmp_path) as (front, t, ans):
        session = t._SessionID
        front.answer_late('ReqOrderInsert', 1500, 1)
        held = _rest_rb(t)
        assert eventually(lambda: front.received('ReqOrderInsert') == 1, 10)
        assert front.drop_connections(0x1001, 'trade') == 1
        assert ans.get(timeout=60) is True
        assert t._SessionID != session
        assert t._OrderDict[held]['OrderStatus'] == '3', t._OrderDict[held]


@pytest.mark.parametrize('target', ['absent.json', 'present.json'], ids=['dangling', 'to-a-file'])
def test_a_link_planted_at_the_lock_files_name_is_refused_never_followed(tmp_path, target):
    # FILE.lock is the front's own file: a link there (one whose target does not exist yet, or a
    # file outside the folder) is refused, and its target is neither created nor opened.
    folder, outside = tmp_path / 'kept', tmp_path / 'outside'
    folder.mkdir()
    outside.mkdir()
    if target == 'present.json':
        (outside / target).write_text('untouched', encoding='utf-8')
    numbering = str(folder / 'numbering.json')
    os.symlink(str(outside / target), numbering + '.lock')
    with pytest.raises(ValueError) as e:
        sim.SimFront(tick_ms=0, numbering_file=numbering)
    assert str(e.value) == ('cannot lock the numbering file %s: %s.lock is a symbolic link'
                            % (numbering, numbering))
    assert sorted(os.listdir(outside)) == ([] if target == 'absent.json' else ['present.json'])
    if target == 'present.json':
        assert (outside / target).read_text(encoding='utf-8') == 'untouched'
    assert sorted(os.listdir(folder)) == ['numbering.json.lock']
    assert not os.path.exists(numbering)


def test_a_numbering_file_in_use_is_refused_until_its_front_stops(tmp_path):
    numbering = str(tmp_path / 'numbering.json')
    first = sim.SimFront(tick_ms=0, numbering_file=numbering)
    first.start()
    with pytest.raises(ValueError) as e:
        sim.SimFront(tick_ms=0, numbering_file=numbering)
    assert str(e.value) == ('the numbering file %s is in use by another front (it holds %s.lock)'
                            % (numbering, numbering))
    first.stop()
    with sim.SimFront(tick_ms=0, numbering_file=numbering) as second:
        # The first one, started again, finds its file taken.
        with pytest.raises(ValueError):
            first.start()
        assert second.running
