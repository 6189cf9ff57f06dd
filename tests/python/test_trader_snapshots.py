"""The snapshot thread against the simulated front: fills of an order rewrite trade.csv and
positiondetailtrade.csv from the books (the trades kept last per lot and sorted by date-time, the
lots by their numeric ids), and the files are what polars writes for the rebuilt twins."""
import os

import polars as pl
import pytest

import futgate
from stratafold import mirachannel
from helpers import eventually, quick_world, still_front

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'data', 'simworld_orders.json')


@pytest.fixture
def front(tmp_path):
    yield from still_front(quick_world(tmp_path, WORLD))


@pytest.fixture
def trader(front, tmp_path):
    ans = mirachannel.ThreadChan()
    t = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                          AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                          _FTDmaxsize=dict(FAST), Notify={'ans_queue': ans},
                          flowfile=str(tmp_path / 'trader'))
    try:
        assert ans.get(timeout=60) is True
        yield t
    finally:
        t.close()


def text(t, name):
    with open(os.path.join(t._logfile, name), encoding='utf-8', newline='') as f:
        return f.read()


def test_fills_rewrite_the_trade_and_lot_snapshots(front, trader):
    t = trader
    lots_before = len(t._PositionDetailDict)
    ask = front.quote('rb2705')['AskPrice1']
    sys_id = front.inject_external_order('rb2705', direction='0', offset='0', price=ask, volume=2, fill=True)
    assert sys_id
    new_trades = lambda: [r for r in t._TradeDict.values() if r['OrderSysID'] == sys_id]  # noqa: E731
    assert eventually(lambda: new_trades() and len(t._PositionDetailDict) > lots_before)

    def files_hold_the_books():
        try:
            trades = pl.read_csv(os.path.join(t._logfile, 'trade.csv'), infer_schema_length=0)
            lots = pl.read_csv(os.path.join(t._logfile, 'positiondetailtrade.csv'), infer_schema_length=0)
        except Exception:
            return False
        return (set(r['TradeID'] for r in new_trades()) <= set(trades['TradeID'].to_list())
                and lots.height == len(t._PositionDetailDict))
    assert eventually(files_hold_the_books)
    assert eventually(lambda: text(t, 'trade.csv') == t._TradeData.write_csv(null_value=''))
    assert eventually(lambda: text(t, 'positiondetailtrade.csv') ==
                      t._PositionDetailData.write_csv(null_value=''))
    # One row per (InstrumentID, Direction, TradeID), sorted by date-time; lots by their ids.
    trades = t._TradeData
    assert trades.height == trades.unique(subset=['InstrumentID', 'Direction', 'TradeID']).height
    stamps = [r['TradeDate'] + ' ' + r['TradeTime'] for r in trades.to_dicts()]
    assert stamps == sorted(stamps)
    lots = t._PositionDetailData
    assert not any(c.endswith('_num') for c in lots.columns)
    keys = [(int(r['OpenDate']), int(str(r['TradeID']).replace(' ', ''))) for r in lots.to_dicts()]
    assert keys == sorted(keys)
