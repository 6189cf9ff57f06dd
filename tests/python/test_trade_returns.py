"""Trade returns end to end on the simulated front: fills injected at the front reach the
trader's trade book once; a fill whose order has not come is logged and parked and finishes when
its order is booked; a replay of the private topic pushes no trade twice; the front's new
scripting calls (inject_fill, release_order_returns, drop_after_returns) from Python."""
import time

import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim
from stratafold.libs import thosttraderapi as tdapi
from helpers import eventually, quick_world, read_log, still_front

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}


@pytest.fixture
def front(tmp_path):
    yield from still_front(quick_world(tmp_path))


def make_trader(front, tmp_path, rtn, ans, topic=tdapi.THOST_TERT_QUICK):
    t = futgate.TraderApi(
        '9999', '100001', PASSWORD, AppID='simfront_client_1.0', AuthCode='SF0000000000SIM1',
        TradeFrontAddr=front.trade_address, _FTDmaxsize=dict(FAST), PrivateTopic=topic,
        Notify={'ans_queue': ans, 'rtn_queue': rtn}, flowfile=str(tmp_path / 'trader'))
    assert ans.get(timeout=60) is True
    return t


def drain(chan, wait=0.3):
    got = []
    while True:
        try:
            got.append(chan.get(timeout=wait))
        except Exception:
            return got


def trade_keys(world):
    return ['%s_%s_%s' % (t['ExchangeID'], t['OrderSysID'], t['TradeID']) for t in world['trades']]


def test_inject_fill_books_one_trade_per_listed_volume(front):
    before = len(front.world()['trades'])
    sysid = front.inject_fill('rb2705', '0', '0', [(1, 0), (2, 0)])
    assert sysid
    w = front.world()
    mine = [t for t in w['trades'] if t['OrderSysID'] == sysid]
    assert [t['Volume'] for t in mine] == [1, 2]
    assert len(w['trades']) == before + 2
    # A close the lots cannot cover is refused and changes nothing.
    assert front.inject_fill('IF2701', '1', '3', [(5, 0)]) == ''
    assert len(front.world()['trades']) == before + 2
    # A combination: one trade of TradeType '4' on each leg.
    sysid = front.inject_fill('SP m2705&m2709', '0', '0', [(1, 0)])
    legs = [t for t in front.world()['trades'] if t['OrderSysID'] == sysid]
    assert sorted(t['InstrumentID'] for t in legs) == ['m2705', 'm2709']
    assert {t['TradeType'] for t in legs} == {'4'}
    assert front.release_order_returns() == 0


def test_parked_fill_finishes_once_after_reconnect_and_replay(front, tmp_path, settings):
    """The order of a fill is withheld: the trade is booked, logged and parked; the front drops
    the trader right after the trade; the trader comes back with the private topic restarted,
    its start-up order answer books the order and the parked fill finishes; the replayed trade
    is a duplicate. The trade is pushed exactly once and the thread keeps going."""
    settings.reply_timeout_s = 0.3
    rtn, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = make_trader(front, tmp_path, rtn, ans, topic=tdapi.THOST_TERT_RESTART)
    try:
        drain(rtn)
        sysid = front.inject_fill('rb2705', '0', '0', [(1, 0)], withhold_orders=True)
        key = [k for k in trade_keys(front.world()) if ('_%s_' % sysid) in k][0]
        assert eventually(lambda: key in t._TradeDict, 10)
        assert eventually(lambda: ' -成交未找到对应委托,已暂存:' + key in read_log(t), 10)
        front.release_order_returns()   # kept in the topic; the drop comes before the trader reads them
        front.drop_connections(0x1001, 'trade')
        assert ans.get(timeout=60) is True
        pushed = drain(rtn, 1.0)
        trades = [n['trade'] for n in pushed if 'trade' in n and len(n['trade']) == 1]
        assert [list(x) for x in trades].count([key]) == 1
        # A later fill is processed as usual: the thread is alive.
        front.inject_fill('au2706', '0', '0', [(1, 0)])
        assert eventually(lambda: len(t._TradeDict) == len(front.world()['trades']), 10)
    finally:
        t.close()


def test_drop_after_returns_cuts_between_two_trades(front, tmp_path, fast_api):
    rtn, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = make_trader(front, tmp_path, rtn, ans, topic=tdapi.THOST_TERT_RESUME)
    try:
        front.drop_after_returns(2, 0x1001)  # the order return, then the first trade
        front.inject_fill('m2705', '0', '0', [(1, 0), (1, 0)])
        assert ans.get(timeout=60) is True  # dropped, reconnected, initialised again
        keys = trade_keys(front.world())
        assert eventually(lambda: sorted(t._TradeDict) == sorted(keys), 10)
    finally:
        t.close()


def lot_key(d):
    t = d['TradeType']
    return d['InstrumentID'] + d['OpenDate'] + d['Direction'] + d['TradeID'] + ('0' if t in ('#', '', '\0') else t)


def front_lots(front):
    return {lot_key(d): d['Volume'] for d in front.world()['position_details']}


def trader_lots(t):
    return {k: v['Volume'] for k, v in t._PositionDetailDict.items()}


def test_fills_on_every_exchange_leave_lots_equal_to_the_fronts(front, tmp_path):
    """Opens and closes on the six exchanges, an option and a combination: after each fill the
    trader's lots equal the front's by key and volume, and the fill's position is pushed before
    its trade."""
    rtn, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = make_trader(front, tmp_path, rtn, ans)
    try:
        drain(rtn)
        assert eventually(lambda: trader_lots(t) == front_lots(front), 10)
        fills = [('rb2705', '0', '0', [(2, 0)]), ('rb2705', '1', '4', [(1, 0)]),
                 ('sc2703', '1', '1', [(1, 0)]), ('m2705', '0', '1', [(2, 0)]),
                 ('SR705', '1', '1', [(1, 0)]), ('IF2701', '1', '3', [(1, 0)]),
                 ('si2705', '0', '1', [(1, 0)]), ('m2705-C-2900', '1', '0', [(1, 0)]),
                 ('SP m2705&m2709', '0', '0', [(1, 0)])]
        for instrument, direction, offset, volumes in fills:
            n = len(t._TradeDict)
            sysid = front.inject_fill(instrument, direction, offset, volumes)
            assert sysid, instrument
            mine = [k for k in trade_keys(front.world()) if ('_%s_' % sysid) in k]
            assert eventually(lambda: len(t._TradeDict) == n + len(mine), 10), instrument
            assert eventually(lambda: trader_lots(t) == front_lots(front), 10), instrument
        pushed = drain(rtn)
        trades = [n for n in pushed if 'trade' in n and len(n['trade']) == 1]
        assert len(trades) == len(set(k for n in trades for k in n['trade']))
        first_trade = next(i for i, n in enumerate(pushed) if 'trade' in n and len(n['trade']) == 1)
        assert any('pos' in n and 'rb2705' in n['pos'] for n in pushed[:first_trade])
    finally:
        t.close()


def test_opening_fill_lot_reaches_positiondetailtrade_csv(front, tmp_path):
    """The fill's "trade" token makes the snapshot writer rewrite the lot file: the new lot is in
    it, read back with polars."""
    import os
    import polars as pl
    rtn, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = make_trader(front, tmp_path, rtn, ans)
    try:
        sysid = front.inject_fill('rb2705', '0', '0', [(2, 0)])
        trade = [x for x in front.world()['trades'] if x['OrderSysID'] == sysid][0]
        path = os.path.join(t._logfile, 'positiondetailtrade.csv')

        def lot_in_file():
            if not os.path.isfile(path):
                return False
            df = pl.read_csv(path, infer_schema_length=0)  # every column as text
            rows = df.filter((pl.col('InstrumentID') == 'rb2705') &
                             (pl.col('TradeID').str.strip_chars() == trade['TradeID'].strip()))
            return rows.height == 1 and rows['Volume'][0] == '2'
        assert eventually(lot_in_file, 10)
    finally:
        t.close()


def test_a_fill_is_in_the_position_whenever_its_trade_is_seen(front, tmp_path):
    """200 fills of rb2705, by turns a buy that opens and a sell that closes it today: the moment
    get_trade_of_order (or get_symbol_trade) first shows an order's trade, get_position holds its
    lot (pos_long one above, then back at, the long lots held before)."""
    rtn, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = futgate.TraderApi(
        '9999', '100001', PASSWORD, AppID='simfront_client_1.0', AuthCode='SF0000000000SIM1',
        TradeFrontAddr=front.trade_address, _FTDmaxsize=dict(FAST, OrderInsert=100, order_exe=100, ex_order_exe=100),
        Notify={'ans_queue': ans, 'rtn_queue': rtn}, flowfile=str(tmp_path / 'trader'))
    try:
        assert ans.get(timeout=60) is True
        base = t.get_position('rb2705')['pos_long']
        seen, wrong = [], []
        for n in range(200):
            opening = n % 2 == 0
            quote = front.quote('rb2705')
            got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1,
                                  'LimitPrice': quote['AskPrice1'] if opening else quote['BidPrice1'],
                                  'Direction': 'Buy' if opening else 'Sell',
                                  'Offset': 'Open' if opening else 'CloseToday', 'avoid_self_trade': False,
                                  'HedgeFlag': '1', 'advanced': None, 'OrderMemo': 'seen'})
            assert isinstance(got, dict), got
            (oid,) = got
            symbol_trades = len(t.get_symbol_trade('rb2705'))
            expected = base + 1 if opening else base
            end = time.monotonic() + 10
            while True:
                # Looked at in this order: a trade seen first, then the position read after it.
                by_order = bool(t.get_trade_of_order(oid))
                by_symbol = len(t.get_symbol_trade('rb2705')) > symbol_trades
                if by_order or by_symbol:
                    held = t.get_position('rb2705')['pos_long']
                    seen.append(n)
                    if held != expected:
                        wrong.append((n, 'by order' if by_order else 'by symbol', held, expected))
                    if by_order:
                        break
                assert time.monotonic() < end, ('no trade of order %d within 10 s' % n)
            # The next order's close needs this one's lot.
            assert eventually(lambda: t.get_position('rb2705')['pos_long'] == expected, 10)
        assert len(set(seen)) == 200
        assert wrong == []
    finally:
        t.close()
