"""The live trader's books against the simulated front, read from Python: the books as dicts, the
frame twins as polars DataFrames, the CSV snapshot files read back with polars, the instrument
cache, a reconnection, and an error answer that stops the initialisation."""
import math
import os

import polars as pl
import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim
from helpers import eventually, quick_world, read_log, still_front

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
# The reader options of the instrument cache.
TEXT_COLUMNS = ["CombinationType", "InstLifePhase", "ProductClass", "OptionsType", "PosiDirection",
                "PositionDate", "CreateDate", "OpenDate", "ExpireDate", "StartDelivDate", "EndDelivDate",
                "PositionType", "PositionDateType", "MaxMarginSideAlgorithm", "InstrumentID",
                "ExchangeInstID"]


def read_cache(path):
    return pl.read_csv(path, null_values='null', infer_schema_length=100000,
                       schema_overrides={c: pl.String for c in TEXT_COLUMNS})


def same(a, b):
    """Equality with NaN equal to NaN."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


@pytest.fixture
def front(tmp_path):
    """The shipped world with a quick query limit, so an initialisation takes well under a
    second."""
    yield from still_front(quick_world(tmp_path))


@pytest.fixture
def make_trader(tmp_path):
    made = []

    def make(front, **kw):
        ans = mirachannel.ThreadChan()
        rtn = mirachannel.ThreadChan()
        kw.setdefault('Notify', {'ans_queue': ans, 'rtn_queue': rtn})
        kw.setdefault('flowfile', str(tmp_path / 'trader'))
        t = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                              AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                              _FTDmaxsize=dict(FAST), **kw)
        made.append(t)
        return t, kw['Notify'].get('ans_queue'), kw['Notify'].get('rtn_queue')
    yield make
    for t in made:
        t.close()


def ready(ans, timeout=60.0):
    return ans.get(timeout=timeout) is True


def drain(chan):
    out = []
    while True:
        try:
            out.append(chan.get(timeout=0.3))
        except Exception:
            return out


# ------------------------------------------------------------------ books and files

def test_books_frames_and_files_after_the_initialisation(front, make_trader):
    t, ans, rtn = make_trader(front)
    assert ready(ans)
    w = front.world()

    # The books hold exactly the front's records.
    assert set(t._ProductPropertyDict) == {i['InstrumentID'] for i in w['instruments']}
    assert set(t._OrderDict) == {'%s_%s_%s' % (o['FrontID'], o['SessionID'], o['OrderRef'])
                                 for o in w['orders']}
    assert set(t._TradeDict) == {'%s_%s_%s' % (x['ExchangeID'], x['OrderSysID'], x['TradeID'])
                                 for x in w['trades']}
    lots = {d['InstrumentID'] + d['OpenDate'] + d['Direction'] + d['TradeID']
            + ('0' if d['TradeType'] in ('#', '', '\x00') else d['TradeType'])
            for d in w['position_details']}
    assert set(t._PositionDetailDict) == lots
    assert set(t._PositionCombineDetailDict) == {
        c['ComTradeID'] + c['OpenDate'] + str(c['LegID']) + c['TradeID'] for c in w['combine_details']}
    assert t._PositionDict and all(k == v['InstrumentID'] + v['PosiDirection'] + v['PositionDate']
                                   for k, v in t._PositionDict.items())
    account = t._AccountDict
    assert account['PreBalance'] == w['account']['PreBalance']
    assert account['static_balance'] == account['PreBalance'] + account['Deposit'] - account['Withdraw']

    # Notices of the initialisation.
    kinds = set()
    for notice in drain(rtn):
        kinds |= set(notice) - {'return'}
    assert {'instruments', 'order', 'trade', 'account'} <= kinds

    # Frame twins are polars frames of the books.
    frames = {'ProductPropertyData': t._ProductPropertyDict, 'OrderData': t._OrderDict,
              'TradeData': t._TradeDict, 'PositionData': t._PositionDict,
              'PositionDetailData': t._PositionDetailDict,
              'PositionCombineDetailData': t._PositionCombineDetailDict}
    for name, book in frames.items():
        df = getattr(t, '_' + name)
        assert isinstance(df, pl.DataFrame), name
        assert df.height == len(book), name
    assert isinstance(t._AccountData, pl.DataFrame) and t._AccountData.height == 1
    assert 'trades_list' in t._OrderData.columns

    # The files are what polars writes for the twins: columns in the answers' member order, the
    # sort orders, null cells as empty fields, floats as polars writes them.
    folder = t._logfile

    def text(name):
        with open(os.path.join(folder, name), encoding='utf-8', newline='') as f:
            return f.read()
    assert text('order.csv') == t._OrderData.drop('trades_list').write_csv(null_value='')
    assert text('trade.csv') == t._TradeData.write_csv(null_value='')
    assert text('positiondetail.csv') == t._PositionDetailData.write_csv(null_value='')
    assert text('positions.csv') == t._PositionData.write_csv(null_value='')
    assert text('positioncombine.csv') == t._PositionCombineDetailData.write_csv(null_value='')
    assert text('ProductProperty.csv') == t._ProductPropertyData.write_csv(null_value='')

    detail = pl.read_csv(os.path.join(folder, 'positiondetail.csv'))
    first = next(iter(t._PositionDetailDict.values()))
    assert detail.columns == list(first)
    assert detail.columns == sorted(detail.columns)  # the answer's members, in name order
    keys = [(int(r['OpenDate']), int(str(r['TradeID']).replace(' ', ''))) for r in detail.to_dicts()]
    assert keys == sorted(keys)
    trades = pl.read_csv(os.path.join(folder, 'trade.csv'), schema_overrides={'TradeDate': pl.String})
    stamps = [r['TradeDate'] + ' ' + r['TradeTime'] for r in trades.to_dicts()]
    assert stamps == sorted(stamps)
    orders = pl.read_csv(os.path.join(folder, 'order.csv'))
    assert 'trades_list' not in orders.columns
    assert orders['order_id'].to_list() == list(t._OrderDict)
    assert orders.schema['LimitPrice'] == pl.Float64 and orders.schema['VolumeTraded'] == pl.Int64


def test_the_instrument_cache_reads_back_as_polars_reads_it(front, make_trader):
    t, ans, _ = make_trader(front)
    assert ready(ans)
    path = os.path.join(t._logfile, 'ProductProperty.csv')
    t.close()
    # A second trader on the same folder takes the fresh file instead of asking the front.
    t2, ans2, _ = make_trader(front)
    assert ready(ans2)
    assert front.received('ReqQryInstrument') == 1
    theirs = {row['InstrumentID']: row for row in read_cache(path).to_dicts()}
    ours = t2._ProductPropertyDict
    assert list(ours) == list(theirs)
    for iid, row in theirs.items():
        # The rates merged by the second initialisation come after the file's columns.
        got = {k: ours[iid][k] for k in row}
        assert same(got, row), iid
    assert t2._ProductPropertyData.columns == read_cache(path).columns
    # Text columns stay text, digits of other columns read as numbers.
    assert ours['rb2705']['ProductClass'] == '1' and ours['rb2705']['ExpireDate'] == '20270517'
    assert isinstance(ours['rb2705']['expire_rest_days'], int)


def test_reconnection_reruns_the_chain_without_the_instruments(front, make_trader, capfd):
    t, ans, _ = make_trader(front)
    assert ready(ans)
    front.stop()
    assert eventually(lambda: t.Disconnected)
    front.start()
    assert ready(ans)  # the second ready signal
    assert front.received('ReqQryInstrument') == 1
    # The closing line follows the ready signal.
    assert eventually(lambda: read_log(t).count(' -初始化完成\n') == 2)
    assert capfd.readouterr().out.count(' -初始化完成\n') == 2
    # The second order answer links the orders to the trades the first one brought.
    filled = [o for o in t._OrderDict.values() if o['VolumeTraded'] > 0]
    assert filled and all(o['trades_list'] and isinstance(o['trade_price'], float) for o in filled)


def test_an_error_answer_to_the_account_is_logged_and_reaches_the_owner(front, make_trader, capfd):
    front.answer_error('ReqQryTradingAccount', 31, 'CTP:资金账户不存在', count=1)
    qv = mirachannel.ThreadChan()
    t, ans, _ = make_trader(front, QVexception_queue=qv)
    assert qv.get(timeout=60) == 'exception'
    out = capfd.readouterr().out
    assert '查询账户资金失败,错误信息:CTP:资金账户不存在' in out
    assert ' -初始化无法完成:OnRspQryTradingAccount' in read_log(t)
    assert ans.get(timeout=10) is False  # no ready signal: the end one
    t.close()


# ------------------------------------------------------------------ malformed operations

def test_an_unhashable_ReqID_is_refused_under_None(front, make_trader):
    """An answer keyed by a list or a dict made the owner's channel raise on get."""
    req = mirachannel.ThreadChan()
    t, ans, _ = make_trader(front, Reqqueue=req)
    assert ready(ans)
    for bad in ([1, 2], {'a': 1}, {3}):
        req.put({'reqfuncname': 'get_account', 'ReqID': bad})
        answer = ans.get(timeout=10)
        assert list(answer) == [None, 'return'], answer
        assert ' -操作请求无法执行:' in answer[None]
    req.put({'reqfuncname': 'get_account', 'ReqID': (1, 'k')})
    assert isinstance(ans.get(timeout=10)[(1, 'k')], dict)
