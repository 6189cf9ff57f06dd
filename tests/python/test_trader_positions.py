"""Positions, the quote engine and the account view against the simulated front: a trader and an
MdApi share quote_queue and Subscribequeue; the trader's pushes and quotes share one channel, so
the order of its notices shows. Spreads that trade while the trader logs in again count as the
front's from the ready signal on."""
import json
import math
import queue
import time

import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim
from helpers import eventually, quick_world, read_log, script_module, still_front

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
COMB = 'SP m2705&m2709'


def same(a, b):
    """Equality with NaN equal to NaN, dicts compared in key order."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


@pytest.fixture
def front(tmp_path):
    yield from still_front(quick_world(tmp_path))


class Rig:
    def __init__(self, front, tmp_path):
        self.front = front
        self.ans = mirachannel.ThreadChan()
        self.out = mirachannel.ThreadChan()  # rtn_queue and quote_queue: one channel, one order
        self.md_copy = mirachannel.ThreadChan()
        self.quotes = mirachannel.ThreadChan()
        self.subs = mirachannel.ThreadChan()
        self.md_ans = mirachannel.ThreadChan()
        self.trader = futgate.TraderApi(
            '9999', '100001', PASSWORD, AppID='simfront_client_1.0', AuthCode='SF0000000000SIM1',
            TradeFrontAddr=front.trade_address, _FTDmaxsize=dict(FAST),
            Notify={'ans_queue': self.ans, 'rtn_queue': self.out, 'quote_queue': self.out},
            MarketDataqueue=[self.md_copy], Subscribequeue=self.subs, quote_queue=self.quotes,
            flowfile=str(tmp_path / 'trader'))
        assert self.ans.get(timeout=60) is True
        self.md = futgate.MdApi('9999', '100001', 'pw', AuthCode='0' * 16, MdFrontAddr=front.md_address,
                                quote_queue=self.quotes, Subscribequeue=self.subs,
                                Notify={'ans_queue': self.md_ans}, flowfile=str(tmp_path / 'md'))
        assert self.md_ans.get(timeout=30) is True

    def close(self):
        self.md.close()
        self.trader.close()

    def drain(self, chan, wait=0.3):
        got = []
        while True:
            try:
                got.append(chan.get(timeout=wait))
            except Exception:
                return got

    def take_until(self, chan, done, limit=30.0):
        """The items of chan until done(items so far) holds, waited for up to `limit` seconds,
        then whatever follows them until the channel is quiet (so that a surplus shows)."""
        got, end = [], time.monotonic() + limit
        while not (got and done(got)):
            left = end - time.monotonic()
            assert left > 0, got
            try:
                got.append(chan.get(timeout=left))
            except queue.Empty:
                pass
        return got + self.drain(chan)

    def subscribe(self, *ids):
        """Subscribes the ids and waits until their first quotes went through the trader."""
        self.subs.put({'Subscribe': list(ids)})
        assert eventually(lambda: all(i in self.md._Quote for i in ids), 10)
        assert eventually(lambda: all(i in self.trader._Quote for i in ids), 10)
        self.drain(self.out)
        self.drain(self.md_copy)

    def tick(self, instrument_id, until=None, **members):
        """Pushes a depth change and returns the notices it made: those up to the quote notice of
        `until` (the pushed instrument by default), which ends them, and any that follow."""
        self.front.push_depth(instrument_id, **members)
        return self.take_until(self.out, lambda got: quote_of(got[-1]) == (until or instrument_id))


@pytest.fixture
def rig(front, tmp_path):
    r = Rig(front, tmp_path)
    r.drain(r.out)
    yield r
    r.close()


def quote_of(notice):
    """The instrument of a quote notice; None for another notice."""
    return notice['quote']['InstrumentID'] if 'quote' in notice else None


def kinds(notices):
    return [next(k for k in n if k != 'return') for n in notices]


def test_ready_book_holds_every_held_instrument_as_built_fresh(rig):
    t = rig.trader
    book = t._Position
    held = {row['InstrumentID'] for row in t._PositionDict.values()}
    assert held and held <= set(book)
    assert COMB in book and book[COMB]['ins_class'] == 'COMB'
    for iid in held:
        assert same(book[iid], t._get_position(iid, False)), iid
    # The DCE lot of Volume 2 and TimeFirstVolume 2 counts 2 lots, opened on an earlier day.
    i2705 = t.get_position('i2705', False, True)
    assert (i2705['pos_long'], i2705['pos_long_his']) == (2, 2)
    # A snapshot: changing it changes nothing in the trader.
    snap = t.get_position('rb2705')
    snap['pos_long'] = -1
    assert t.get_position('rb2705')['pos_long'] != -1


def test_held_tick_revalues_position_and_account_in_order(rig):
    t = rig.trader
    rig.subscribe('rb2705')
    rig.drain(rig.out)
    q = rig.md._Quote['rb2705']
    price = q['PreSettlementPrice'] + 7.0
    notices = rig.tick('rb2705', LastPrice=price, Volume=q['Volume'] + 5)
    assert kinds(notices) == ['pos', 'account', 'quote']
    pos = notices[0]['pos']['rb2705']
    rec = t._get_position('rb2705', False)
    for k in ('float_profit_long', 'position_profit_long', 'float_profit_short', 'position_profit_short'):
        assert same(pos[k], rec[k]), k
    a = notices[1]['account']
    details = t._PositionDetailDict
    instruments = t._ProductPropertyDict
    position_profit = sum(d['PositionProfitByDate'] for d in details.values()
                          if d['Volume'] > 0 and instruments[d['InstrumentID']]['OptionsType'] not in ('1', '2'))
    assert a['PositionProfit'] == pytest.approx(position_profit, rel=1e-12, abs=1e-6)
    balance = a['static_balance'] + a['PositionProfit'] + a['CloseProfit'] + a['CashIn'] - a['Commission']
    assert a['Balance'] == pytest.approx(balance, rel=1e-12)
    assert a['Available'] == pytest.approx(
        a['Balance'] - max(a['PositionProfit'], 0.0) - a['CurrMargin'] - a['FrozenMargin']
        - a['FrozenCommission'] - a['FrozenCash'] - a['DeliveryMargin'], rel=1e-12)
    assert a['risk_ratio'] == pytest.approx(a['CurrMargin'] / a['Balance'], rel=1e-12)
    quote = notices[2]['quote']
    assert quote['LastPrice'] == price and quote['ins_class'] == 'FUTURE' and quote['price_decs'] == 1
    assert quote['TradingDay'] == t.TradingDay
    assert [c['LastPrice'] for c in rig.take_until(rig.md_copy, len)] == [price]


def test_unheld_tick_only_quotes_and_a_repeat_does_nothing(rig):
    rig.subscribe('TA705')
    rig.drain(rig.out)
    rig.drain(rig.md_copy)
    q = rig.md._Quote['TA705']
    notices = rig.tick('TA705', LastPrice=q['PreSettlementPrice'] + 2.0, Volume=q['Volume'] + 1)
    assert kinds(notices) == ['quote']
    copies = rig.take_until(rig.md_copy, len)
    assert len(copies) == 1 and copies[0]['InstrumentID'] == 'TA705'
    # The same quote again, straight onto the quote channel: nothing at all.
    rig.quotes.put(copies[0])
    assert rig.drain(rig.out) == [] and rig.drain(rig.md_copy) == []
    # Bad items are dropped and the engine goes on.
    for bad in ('text', {'LastPrice': 1.0}, dict(copies[0], LastPrice='x')):
        rig.quotes.put(bad)
    notices = rig.tick('TA705', LastPrice=q['PreSettlementPrice'] + 4.0, Volume=q['Volume'] + 2)
    assert kinds(notices) == ['quote']


def test_leg_tick_refreshes_the_cached_combination(rig):
    rig.subscribe(COMB, 'm2705', 'm2709')
    rig.drain(rig.out)
    q1, q2 = rig.md._Quote['m2705'], rig.md._Quote['m2709']
    rig.tick(COMB, Volume=rig.md._Quote[COMB]['Volume'] + 1)
    new1 = q1['PreSettlementPrice'] + 3.0
    notices = rig.tick('m2705', until=COMB, LastPrice=new1, Volume=q1['Volume'] + 1)
    # The held combination (2 lots long at -100, multiplier 10) is valued again at once at its
    # legs' last prices: its record's notice follows the leg's.
    assert kinds(notices) == ['pos', 'pos', 'account', 'quote', 'quote']
    assert list(notices[0]['pos']) == ['m2705']
    held = notices[1]['pos'][COMB]
    assert held['position_profit_long'] == pytest.approx((new1 - q2['LastPrice'] + 100) * 2 * 10)
    assert notices[3]['quote']['InstrumentID'] == 'm2705'
    comb = notices[4]['quote']
    assert comb['InstrumentID'] == COMB
    assert comb['LastPrice'] == pytest.approx(new1 - q2['LastPrice'])
    copies = rig.take_until(rig.md_copy, lambda got: got[-1]['InstrumentID'] == 'm2705')
    assert [c['InstrumentID'] for c in copies][-1] == 'm2705'


def test_engine_body_runs_on_a_python_thread_beside_the_worker(rig):
    """_NewQuote is the engine's loop: run on a Python thread (without the GIL) it takes quotes
    off quote_queue as the trader's own worker does, and ends at a stop token."""
    import threading
    rig.subscribe('TA705', 'rb2705')
    rig.drain(rig.out)
    rig.drain(rig.md_copy)
    body = threading.Thread(target=rig.trader._NewQuote)
    body.start()
    try:
        base = {i: dict(rig.md._Quote[i]) for i in ('TA705', 'rb2705')}
        sent = []
        for n in range(1, 41):  # each a change, whichever of the two loops takes it
            iid = ('TA705', 'rb2705')[n % 2]
            q = dict(base[iid], LastPrice=base[iid]['PreSettlementPrice'] + n % 7, Volume=base[iid]['Volume'] + n)
            rig.quotes.put(q)
            sent.append((iid, q['Volume']))
        notices = rig.take_until(rig.out, lambda got: sum('quote' in n for n in got) == len(sent))
        got = sorted((n['quote']['InstrumentID'], n['quote']['Volume']) for n in notices if 'quote' in n)
        assert got == sorted(sent)
        assert len(rig.take_until(rig.md_copy, lambda got: len(got) == len(sent))) == len(sent)
    finally:
        # One token ends one loop; a second ends the other when the worker took the first.
        rig.quotes.put('exception')
        body.join(2.0)
        if body.is_alive():
            rig.quotes.put('exception')
            body.join(5.0)
    assert not body.is_alive()


def test_funds_queries_keep_their_interval(rig, settings):
    settings.funds_query_interval_s = 0.3
    rig.subscribe('TA705')
    rig.front.reset_counts()
    q = rig.md._Quote['TA705']
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < 1.5:
        n += 1
        rig.front.push_depth('TA705', LastPrice=q['PreSettlementPrice'] + n % 7, Volume=q['Volume'] + n)
        time.sleep(0.01)
    # An item the engine drops, put after the last quote: once its line is logged, every quote
    # was taken and any query it asked for queued. get_position_ctp's query, queued behind those
    # on the one query road, is answered only after they reached the front.
    assert eventually(lambda: rig.trader._Quote['TA705']['Volume'] == q['Volume'] + n)
    rig.quotes.put('end of the ticks')
    assert eventually(lambda: 'end of the ticks' in read_log(rig.trader))
    elapsed = time.monotonic() - start
    assert rig.trader.get_position_ctp('rb2705')['InstrumentID'] == 'rb2705'
    sent = rig.front.received('ReqQryTradingAccount')
    assert 1 <= sent <= elapsed / 0.3 + 1
    rig.front.reset_counts()
    time.sleep(1.0)  # nothing accepted: nothing asked
    assert rig.front.received('ReqQryTradingAccount') == 0


def test_position_ctp_and_combination_operations(rig):
    t = rig.trader
    rec = t.get_position_ctp('rb2705')
    assert rec['InstrumentID'] == 'rb2705'
    rig.front.answer_error('ReqQryInvestorPositionDetail', 90, 'scripted')
    assert t.get_position_ctp('rb2705') is None
    assert ' -查询合约rb2705持仓超时,请检查网络' in read_log(t)
    rig.front.clear_scripts()
    assert t.get_position('nosuch') == {}
    assert ' -不支持的合约持仓nosuch' in read_log(t)
    assert t.get_comb_position('') == {}
    assert t.get_comb_position('rb2705') == {}
    comb = t.get_comb_position(COMB, True, False)
    assert list(comb) == list(t._Position[COMB])[:38] and comb['pos_long'] == 2

    def quote(volume):
        q = {'Volume': volume, 'LastPrice': 1.0, 'AveragePrice': 1.0, 'OpenPrice': 1.0, 'ClosePrice': 1.0,
             'HighestPrice': 1.0, 'LowestPrice': 1.0, 'Turnover': 1.0}
        for n in range(1, 6):
            q.update({'BidPrice%d' % n: 1.0, 'BidVolume%d' % n: n - 1, 'AskPrice%d' % n: 2.0, 'AskVolume%d' % n: 1})
        return q
    d = quote(0)
    assert t._volume_zero(d) is d and math.isnan(d['LastPrice']) and math.isnan(d['BidPrice1'])
    assert d['BidPrice2'] == 1.0
    # With trades the day's prices stay; a level without volume is still blanked.
    d = t._volume_zero(quote(5))
    assert d['LastPrice'] == d['Turnover'] == 1.0 and math.isnan(d['BidPrice1']) and d['AskPrice1'] == 2.0


def test_instrument_and_option_lookups_with_polars(rig):
    import datetime as dt
    import polars as pl
    t = rig.trader
    chains = t.get_symbol_option('m2705', 'CALL')
    assert chains and all(isinstance(c, pl.DataFrame) for c in chains)
    chain = chains[0]
    assert chain.columns[0] == 'row_index' and chain.schema['row_index'] == pl.UInt32
    assert chain.schema['ExpireDate'] == pl.Date
    assert chain['row_index'].to_list() == list(range(chain.height))
    assert chain['StrikePrice'].to_list() == sorted(chain['StrikePrice'].to_list())
    strikes = chain['StrikePrice'].to_list()
    level = t.get_option(strikes[0] - 1.0, 0, chain)
    assert level['option'] == chain['InstrumentID'][0] and isinstance(level['ExpireDate'], dt.date)
    assert math.isnan(level['spread'])
    # A frame made in Python, dates and row index included, reaches the core and comes back.
    own = pl.DataFrame({'row_index': pl.Series([0, 1, 2, 3], dtype=pl.UInt32),
                        'InstrumentID': ['a', 'b', 'c', 'd'], 'OptionsType': ['1'] * 4,
                        'StrikePrice': [5000.0, 5100.0, 5200.0, 5300.0], 'expire_rest_days': [30] * 4,
                        'ExpireDate': [dt.date(2027, 4, 10)] * 4})
    assert t.get_option(5160, 1, own) == {'option': 'b', 'strike_price': 5100.0, 'expire_rest_days': 30,
                                           'ExpireDate': dt.date(2027, 4, 10), 'spread': 100.0}
    assert t.get_option(5160, 3, own) is None
    puts = t.get_symbols_info('m', '', 'Option', 'PUT', 0, 4000)
    assert isinstance(puts, pl.DataFrame) and puts.height >= 1
    assert set(puts['OptionsType'].to_list()) == {'2'}
    assert t.get_symbols_info().height == len(t._ProductPropertyDict)
    assert t.get_symbol_info('rb2705')['InstrumentID'] == 'rb2705'
    assert t.get_symbol_info('nosuch') == {}
    assert [r['InstrumentID'] for r in t.get_symbol_info(['rb2705', 'nosuch'])] == ['rb2705']
    assert t.get_symbol_info('rb2705', False).height == 1
    assert t.is_multiple_of_decimal(3805.2, 0.2) and not t.is_multiple_of_decimal(3805.3, 0.2)
    assert not t.is_multiple_of_decimal(0.1 + 0.2, 0.1) and not t.is_multiple_of_decimal(1, 0)


@pytest.mark.parametrize('answers', ['ThreadChan', 'ProcessChan'])
def test_get_option_through_the_operation_channel_answers_the_frames_date(front, tmp_path, answers):
    """get_option asked on Reqqueue answers ExpireDate as the chain frame holds it, a date, as the
    direct call does (it once came as its text), on a channel of this process or one that crosses
    processes."""
    import datetime as dt
    import polars as pl
    req, ans = mirachannel.ThreadChan(), getattr(mirachannel, answers)()
    t = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0', AuthCode='SF0000000000SIM1',
                          TradeFrontAddr=front.trade_address, _FTDmaxsize=dict(FAST), Reqqueue=req,
                          Notify={'ans_queue': ans}, flowfile=str(tmp_path / 'trader'))
    try:
        assert ans.get(timeout=60) is True
        chain = t.get_symbol_option('m2705', 'CALL')[0]
        assert chain.schema['ExpireDate'] == pl.Date
        price = chain['StrikePrice'][0] - 1.0
        direct = t.get_option(price, 0, chain)
        req.put({'reqfuncname': 'get_option', 'ReqID': 'level', 'underlying_price': price, 'price_level': 0,
                 'group_option': chain})
        answer = ans.get(timeout=30)
        level = answer['level']
        assert type(level['ExpireDate']) is dt.date and level['ExpireDate'] == chain['ExpireDate'][-1]
        assert same(level, direct)
    finally:
        t.close()


def test_quotes_pass_while_python_holds_the_gil(tmp_path):
    """The road from the front's push to the quote notice needs no GIL: while one Python thread
    keeps the GIL for a second, quotes still reach the notice channel."""
    import sys
    import threading
    front = sim.SimFront(quick_world(tmp_path), tick_ms=1, grow_instruments=60)
    front.start()
    rig = None
    try:
        rig = Rig(front, tmp_path)
        ids = [i for i in rig.trader._ProductPropertyDict if i.startswith('zz')][:60]
        rig.subs.put({'Subscribe': ids})
        assert eventually(lambda: rig.out.qsize() > 1000, 20)
        counts = {}

        def hog():
            end = time.monotonic() + 1.0
            before = rig.out.qsize()
            while time.monotonic() < end:
                pass
            counts['passed'] = rig.out.qsize() - before

        saved = sys.getswitchinterval()
        sys.setswitchinterval(5.0)
        try:
            t = threading.Thread(target=hog)
            t.start()
            t.join()
        finally:
            sys.setswitchinterval(saved)
        assert counts['passed'] >= 10000, counts
    finally:
        if rig is not None:
            rig.close()
        front.stop()


def test_grown_world_with_held_positions(tmp_path):
    """2,000 generated instruments and about 500 held positions (futures, options, combinations
    through their legs' lots and rows): after the ready signal the position book holds every
    held instrument, each as a fresh build gives it."""
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update({'QryFreq': 500, 'FTDPkgFreq': 500})
    path = tmp_path / 'world.json'
    path.write_text(json.dumps(w, ensure_ascii=False), encoding='utf-8')
    front = sim.SimFront(str(path), tick_ms=0, grow_instruments=2000, grow_held=500)
    front.start()
    ans = mirachannel.ThreadChan()
    t = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                          AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                          _FTDmaxsize=dict(FAST), Notify={'ans_queue': ans},
                          flowfile=str(tmp_path / 'trader'))
    try:
        assert ans.get(timeout=120) is True
        book = t._Position
        held = {row['InstrumentID'] for row in t._PositionDict.values()}
        assert len(held) >= 500 and held <= set(book)
        combs = [i for i in held if '&' in i]
        options = [i for i in held if book[i]['ins_class'] in ('CALL', 'PUT')]
        assert len(combs) >= 40 and len(options) >= 40
        assert all(book[c]['pos_long'] == 2 for c in combs)
        assert all(len(book[o]) == 40 for o in options)
        for iid in sorted(held)[::25] + combs[:3]:
            assert same(book[iid], t._get_position(iid, False)), iid
        # Made without a quote channel: the engine's body has nothing to run on.
        with pytest.raises(RuntimeError, match='quote channel'):
            t._NewQuote()
    finally:
        t.close()
        front.stop()


spreads_across = script_module('spreads_across_a_reconnect')


# The link drops, or every connection ends; while the trader logs in again its resting spread
# orders fill between the combination rows answer and the lots answer. From the ready signal
# on, its spread counts are the front's, and a close of every spread held is not refused by its
# own check.
@pytest.mark.parametrize('how', spreads_across.HOW)
def test_spreads_filled_during_a_login_count_as_the_fronts_from_the_ready_signal(tmp_path, fast_api, how):
    assert spreads_across.one_round(str(tmp_path), how) == []
