"""The position record by separate sums (_get_position3) against the simulated front on the world
data/simworld_frames.json, after the ready signal: every instrument of the world compared key by
key (order, int against float, NaN) with the figures worked by hand from the world's lots, rows,
rates and the quotes pushed before the trader starts."""
import json
import math
import os

import pytest

import futgate
from stratafold import mirachannel
from helpers import quick_world, same, still_front

WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'data', 'simworld_frames.json')
PASSWORD = 'sim-100001-pass'
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
NAN = float('nan')

# The quotes the trader's first depth snapshots carry: last prices inside the limits (y2705,
# i2705), at the lower limit (si2705 9120), above the upper limit (rb2705 3500 > 3465); the spread
# legs' first levels.
QUOTES = {
    'y2705': {'LastPrice': 204.0},
    'rb2705': {'LastPrice': 3500.0},
    'si2705': {'LastPrice': 9120.0},
    'i2705': {'LastPrice': 776.5},
    'm2705-C-100': {'LastPrice': 6.0},
    'm2705': {'LastPrice': 105.0, 'BidPrice1': 105.0, 'AskPrice1': 106.0},
    'm2709': {'LastPrice': 93.0, 'BidPrice1': 93.0, 'AskPrice1': 94.0},
    'c2705': {'LastPrice': 102.0},
    'a2705': {'LastPrice': 4005.0},
    'a2709': {'LastPrice': 3895.0},
}


def load_world():
    with open(WORLD, encoding='utf-8') as f:
        return json.load(f)


def open_trader(front, tmp_path):
    ans = mirachannel.ThreadChan()
    trader = futgate.TraderApi(
        '9999', '100001', PASSWORD, AppID='simfront_client_1.0', AuthCode='SF0000000000SIM1',
        TradeFrontAddr=front.trade_address, _FTDmaxsize=dict(FAST), Notify={'ans_queue': ans},
        flowfile=str(tmp_path / 'trader'))
    assert ans.get(timeout=60) is True
    return trader


@pytest.fixture(scope='module')
def world_trader(tmp_path_factory):
    tmp = tmp_path_factory.mktemp('sums')
    gen = still_front(quick_world(tmp, WORLD))
    front = next(gen)
    for iid, members in QUOTES.items():
        front.push_depth(iid, **members)
    trader = open_trader(front, tmp)
    yield trader
    trader.close()
    next(gen, None)


def rates(world, iid):
    """The record's margin-rate fields and fee rates as the front's product rates give them."""
    ins = next(i for i in world['instruments'] if i['InstrumentID'] == iid)
    m = next(r for r in world['margin_rates'] if r['InstrumentID'] == ins['ProductID'])
    c = next(r for r in world['commission_rates'] if r['InstrumentID'] == ins['ProductID'])
    if m['LongMarginRatioByMoney'] != 0 or m['LongMarginRatioByVolume'] != 0:
        chosen = [m['LongMarginRatioByMoney'], m['ShortMarginRatioByMoney'], m['LongMarginRatioByVolume'],
                  m['ShortMarginRatioByVolume']]
    else:
        chosen = [ins['LongMarginRatio'], ins['ShortMarginRatio'], 0.0, 0.0]
    fee_keys = ['OpenRatioByMoney', 'OpenRatioByVolume', 'CloseRatioByMoney', 'CloseRatioByVolume',
                'CloseTodayRatioByMoney', 'CloseTodayRatioByVolume']
    return chosen, {k: c[k] for k in fee_keys}, ins['ExchangeID']


def record(world, iid, rate_source=None, **figures):
    """The 38-key record of a future (or of a combination through its first leg) with the
    starting values, `figures` set over them."""
    chosen, fees, exchange = rates(world, rate_source or iid)
    r = {'pos_long': 0, 'pos_long_today': 0, 'pos_long_his': 0, 'open_price_long': NAN,
         'position_price_long': NAN, 'long_frozen_today': 0, 'long_frozen_his': 0, 'pos_short': 0,
         'pos_short_today': 0, 'pos_short_his': 0, 'open_price_short': NAN, 'position_price_short': NAN,
         'short_frozen_today': 0, 'short_frozen_his': 0, 'position_profit_long': NAN,
         'float_profit_long': NAN, 'position_profit_short': NAN, 'float_profit_short': NAN,
         'margin': 0.0, 'exch_margin': 0.0, 'margin_long': 0.0, 'margin_short': 0.0}
    r.update(zip(['margin_rate_long', 'margin_rate_short', 'margin_volume_long', 'margin_volume_short'], chosen))
    r.update({'instrument_id': iid, 'exchange_id': exchange, 'InstrumentID': iid, 'ExchangeID': exchange,
              'ins_class': 'FUTURE', 'strike_price': NAN})
    r.update(fees)
    for k, v in figures.items():
        assert k in r, k
        r[k] = v
    return r


def expected(world):
    """Every instrument's record, worked by hand from the world (trading day 20261214)."""
    W = world
    return {
        # DCE counts TimeFirstVolume: long 2 of today at 202 and 5 older at 195 (settled 198), short
        # 1 older at 205 (settled 198); marked at LastPrice 204, inside 190..210.
        'y2705': record(W, 'y2705', pos_long=7, pos_long_today=2, pos_long_his=5,
                        open_price_long=(2 * 202.0 + 5 * 195.0) / 7, position_price_long=(2 * 202.0 + 5 * 198.0) / 7,
                        pos_short=1, pos_short_his=1, open_price_short=205.0, position_price_short=198.0,
                        position_profit_long=(204.0 - 1394.0 / 7) * 7 * 10, float_profit_long=(204.0 - 197.0) * 7 * 10,
                        position_profit_short=(198.0 - 204.0) * 1 * 10, float_profit_short=(205.0 - 204.0) * 1 * 10,
                        margin=320.0 + 800.0 + 160.0, exch_margin=240.0 + 600.0 + 120.0, margin_long=1120.0,
                        margin_short=160.0),
        # SHFE counts Volume; LastPrice 3500 lies above 3465: marked at PreSettlementPrice 3300.
        # Its margin rates are all 0, so the instrument's ratios 0.07 and 0.09 are taken.
        'rb2705': record(W, 'rb2705', pos_long=2, pos_long_his=2, open_price_long=3280.0,
                         position_price_long=3290.0, pos_short=1, pos_short_today=1, open_price_short=3310.0,
                         position_price_short=3310.0, position_profit_long=(3300.0 - 3290.0) * 2 * 10,
                         float_profit_long=(3300.0 - 3280.0) * 2 * 10, position_profit_short=(3310.0 - 3300.0) * 10,
                         float_profit_short=(3310.0 - 3300.0) * 10, margin=4606.0 + 2317.0,
                         exch_margin=3948.0 + 1986.0, margin_long=4606.0, margin_short=2317.0),
        # GFEX counts TimeFirstVolume (2 of 3); LastPrice at the lower limit 9120 is the mark; the
        # per-lot rates (long by money 0) are taken.
        'si2705': record(W, 'si2705', pos_short=2, pos_short_his=2, open_price_short=9500.0,
                         position_price_short=9550.0, position_profit_short=(9550.0 - 9120.0) * 2 * 5,
                         float_profit_short=(9500.0 - 9120.0) * 2 * 5, margin=4000.0, exch_margin=3000.0,
                         margin_short=4000.0),
        # A closed long lot (count 0) beside a held short one: the long side keeps its starts.
        'i2705': record(W, 'i2705', pos_short=2, pos_short_his=2, open_price_short=790.0,
                        position_price_short=785.0, position_profit_short=(785.0 - 776.5) * 2 * 100,
                        float_profit_short=(790.0 - 776.5) * 2 * 100, margin=0.0 + 17270.0, exch_margin=12560.0,
                        margin_short=17270.0),
        # Volume 0, TimeFirstVolume 1: held by the DCE count but never quoted; marked at the lot's
        # LastSettlementPrice 4120.
        'jd2705': record(W, 'jd2705', pos_long=1, pos_long_his=1, open_price_long=4100.0,
                         position_price_long=4120.0, position_profit_long=(4120.0 - 4120.0) * 10,
                         float_profit_long=(4120.0 - 4100.0) * 10),
        # The spreads' legs on their own: the combination lots carry the leg ids.
        'm2705': record(W, 'm2705', pos_long=2, pos_long_his=2, open_price_long=100.0, position_price_long=101.0,
                        position_profit_long=(105.0 - 101.0) * 2 * 10, float_profit_long=(105.0 - 100.0) * 2 * 10),
        'm2709': record(W, 'm2709', pos_short=2, pos_short_his=2, open_price_short=90.0, position_price_short=92.0,
                        position_profit_short=(92.0 - 93.0) * 2 * 10, float_profit_short=(90.0 - 93.0) * 2 * 10),
        'c2705': record(W, 'c2705', pos_long=2, pos_long_today=2, open_price_long=100.0, position_price_long=100.0,
                        position_profit_long=(102.0 - 100.0) * 2 * 10, float_profit_long=(102.0 - 100.0) * 2 * 10),
        # No Volume, so never quoted: marked at the lot's LastSettlementPrice 91.
        'c2709': record(W, 'c2709', pos_short=2, pos_short_today=2, open_price_short=90.0,
                        position_price_short=90.0, position_profit_short=(90.0 - 91.0) * 2 * 10,
                        float_profit_short=(90.0 - 91.0) * 2 * 10),
        'a2705': record(W, 'a2705', pos_long=1, pos_long_his=1, open_price_long=4000.0, position_price_long=4010.0,
                        position_profit_long=(4005.0 - 4010.0) * 10, float_profit_long=(4005.0 - 4000.0) * 10,
                        margin=400.0, exch_margin=320.0, margin_long=400.0),
        'a2709': record(W, 'a2709', pos_short=1, pos_short_his=1, open_price_short=3900.0,
                        position_price_short=3890.0, position_profit_short=(3890.0 - 3895.0) * 10,
                        float_profit_short=(3900.0 - 3895.0) * 10, margin=390.0, exch_margin=312.0,
                        margin_short=390.0),
        # Opened before today, legs at 100 and 90 settled at 101 and 92: open (200 - 180) / 2,
        # holding (202 - 184) / 2; long mark 105 - 94 = 11. Leg 2's row adds its margin 0.0.
        'SP m2705&m2709': record(W, 'SP m2705&m2709', 'm2705', pos_long=2, pos_long_his=2, open_price_long=10.0,
                                 position_price_long=9.0, position_profit_long=(11 - 9.0) * 2 * 10,
                                 float_profit_long=(11 - 10.0) * 2 * 10, margin=360.0, exch_margin=280.0,
                                 margin_long=360.0),
        # Opened today at 100 and 90; leg 2 is not quoted, so no mark.
        'SP c2705&c2709': record(W, 'SP c2705&c2709', 'c2705', pos_long=2, pos_long_today=2, open_price_long=10.0,
                                 position_price_long=10.0, margin=200.0, exch_margin=150.0, margin_long=200.0),
        # Its rows stand on ordinary lots only: nothing is copied.
        'SP a2705&a2709': record(W, 'SP a2705&a2709', 'a2705'),
    }


def check(got, want):
    assert list(got) == list(want)
    for k in want:
        assert same(got[k], want[k]), (k, got[k], want[k])


def test_every_instrument_of_the_world(world_trader):
    world = load_world()
    want = expected(world)
    ids = {i['InstrumentID'] for i in world['instruments']} - {'m2705-C-100'}
    assert set(want) == ids
    for iid, rec in want.items():
        got = world_trader._get_position3(iid)
        assert len(got) == 38, iid
        check(got, rec)


def test_call_option_has_forty_keys(world_trader):
    world = load_world()
    got = world_trader._get_position3('m2705-C-100', block=True)
    rate = next(r for r in world['option_comm_rates'] if r['InstrumentID'] == 'm_o')
    want = record(world, 'm2705', pos_long=2, pos_long_his=2, open_price_long=5.5, position_price_long=4.0,
                  position_profit_long=(6.0 - 4.0) * 2 * 10, float_profit_long=(6.0 - 5.5) * 2 * 10)
    want.update({'instrument_id': 'm2705-C-100', 'InstrumentID': 'm2705-C-100', 'ins_class': 'CALL',
                 'strike_price': 100.0, 'margin_rate_long': 0, 'margin_rate_short': 0,
                 'margin_volume_long': 0.0, 'margin_volume_short': 0.0})
    want.update({k: rate[k] for k in list(want)[32:]})
    want.update({'StrikeRatioByMoney': rate['StrikeRatioByMoney'], 'StrikeRatioByVolume': rate['StrikeRatioByVolume']})
    assert len(got) == 40
    check(got, want)


def test_snapshot_is_the_callers(world_trader):
    a = world_trader._get_position3('y2705', False)
    a['pos_long'] = -1
    assert world_trader._get_position3('y2705', False)['pos_long'] == 7
    with pytest.raises(KeyError):
        world_trader._get_position3('zz2705')
    with pytest.raises(ValueError):
        world_trader._get_position3('SP y2705&m2705&m2709')


def test_empty_book_record(tmp_path):
    def no_lots(w):
        w['position_details'] = []
        w['combine_details'] = []
    gen = still_front(quick_world(tmp_path, WORLD, no_lots))
    front = next(gen)
    try:
        trader = open_trader(front, tmp_path)
        try:
            world = load_world()
            for iid, source in (('y2705', None), ('SP m2705&m2709', 'm2705')):
                check(trader._get_position3(iid), record(world, iid, source))
        finally:
            trader.close()
    finally:
        next(gen, None)
