"""TraderBackTestApi end to end over the shipped sample (real threads, real files, real polars): a
strategy thread drives the trader through Reqqueue and its Notify channels; then the edges of its
construction, its attributes and what it does not do."""
import datetime as dt
import inspect
import json
import os
import subprocess
import sys
import textwrap
import threading

import polars as pl
import pytest

import futgate
from stratafold import mirachannel, mirastruct
from stratafold.backtest import BackTest, QuoteSource, load_backtest_data

from helpers import eventually, kind_of, replay_with_orders

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')


@pytest.fixture(scope='module')
def sample():
    return load_backtest_data(SAMPLE)


def chans():
    return {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}


def order(quote, exchange, direction, offset, volume=1, memo=''):
    return {'reqfuncname': 'insert_order', 'InstrumentID': quote['InstrumentID'], 'ExchangeID': exchange,
            'LimitPrice': quote['AskPrice1'] if direction == 'Buy' else quote['BidPrice1'],
            'Volume': volume, 'Direction': direction, 'Offset': offset, 'HedgeFlag': '1',
            'avoid_self_trade': False, 'advanced': None, 'OrderMemo': memo, '_signal_quote': quote}


# ------------------------------------------------------------------ a strategy over the sample

def test_a_strategy_thread_drives_the_trader_over_the_sample(sample, tmp_path):
    bt = BackTest(**sample)
    notify = chans()
    req = mirachannel.ThreadChan()
    seen = {}

    def strategy():
        ans, rtn = notify['ans_queue'], notify['rtn_queue']
        seen['ready'] = ans.get(timeout=20)
        seen['start'] = [rtn.get(timeout=5) for _ in range(3)]
        answers = {}

        def ask(n, request):
            req.put(dict(request, ReqID=n))
            got = ans.get(timeout=20)
            answers[n] = got
            return got[n]

        rb = ask(1, {'reqfuncname': 'get_quote', 'InstrumentID': 'rb2705'})
        m = ask(2, {'reqfuncname': 'get_quote', 'InstrumentID': 'm2705'})
        seen['quote'] = rb
        seen['fill1'] = ask(3, order(rb, 'SHFE', 'Buy', 'Open', memo='open rb'))
        seen['fill1_notices'] = [rtn.get(timeout=5) for _ in range(4)]
        # Far more than the account can carry: refused, yet numbered.
        seen['refusal'] = ask(4, order(m, 'DCE', 'Buy', 'Open', volume=100000))
        seen['fill2'] = ask(5, order(m, 'DCE', 'Buy', 'Open', memo='open m'))
        seen['fill3'] = ask(6, order(rb, 'SHFE', 'Sell', 'CloseToday', memo='close rb'))
        seen['later'] = ask(7, {'reqfuncname': 'get_symbol_info', 'InstrumentID': 'rb2705'})
        seen['answers'] = answers
        req.put('exception')

    thread = threading.Thread(target=strategy)
    thread.start()
    trader = futgate.TraderBackTestApi('9999', '100001', 'secret', bt, Reqqueue=req, Notify=notify,
                                       flowfile=str(tmp_path))
    try:
        thread.join(60)
        assert not thread.is_alive()
        # Ready, after the three notices of the construction, in order.
        assert seen['ready'] is True
        instruments, pos, account = seen['start']
        assert instruments == {'instruments': set(sample['symbol_infos']), 'return': True}
        assert list(pos['pos']) == list(sample['symbol_infos'])
        assert account['account']['Balance'] == account['account']['Available'] == sample['balance']
        # The snapshot from the first row of the instrument's frame.
        assert seen['quote']['InstrumentID'] == 'rb2705' and seen['quote']['ins_class'] == 'FUTURE'
        # A fill: the answer {order_id: order}, then pos, account, order and trade.
        (oid, filled), = seen['fill1'].items()
        assert filled['OrderStatus'] == '0' and filled['VolumeTraded'] == 1
        assert [next(iter(n)) for n in seen['fill1_notices']] == ['pos', 'account', 'order', 'trade']
        assert seen['fill1_notices'][2]['order'][oid]['InstrumentID'] == 'rb2705'
        assert isinstance(seen['refusal'], str) and '报单' in seen['refusal']
        assert isinstance(seen['fill2'], dict) and isinstance(seen['fill3'], dict)
        assert seen['later']['InstrumentID'] == 'rb2705' and seen['later']['ExchangeID'] == 'SHFE'
        # The fourth order entry (the refusal counted), on SHFE.
        assert 'SHFE_4_4_4' in trader._TradeDict
        assert trader._OrderRef == trader._nRequestID == 4
        assert trader._Position['rb2705']['pos_long'] == 0
        assert len(trader._result_data) == 4
        # order.csv, read back by polars, is the order book less trades_list.
        path = os.path.join(trader._logfile, 'order.csv')
        books = list(trader._OrderDict.values())
        assert len(books) == 3
        expected = pl.DataFrame(books, infer_schema_length=None).drop('trades_list')
        assert eventually(lambda: os.path.exists(path) and len(pl.read_csv(path)) == 3)
        written = pl.read_csv(path, schema=expected.schema)
        assert written.equals(expected)
        # The ids given never reach the folders.
        assert trader._logfile == os.path.join(str(tmp_path), 'logs', '')
        assert '9999' not in trader.flowTrader and trader._BrokerID == trader._Password == ''
    finally:
        trader.close()


# ------------------------------------------------------------------ money held over the sample

# Worked by hand from quotes/m2705-C-2900.csv and instruments.json: multiplier 10, 1.0 of fee a
# lot; a sold lot's margin is the greater of premium + FixedMargin (2655) and MiniMargin (1327.5).
# The strategy orders at the LastPrice of the call's 1st to 5th quotes, 87.0, 86.5, 87.0, 87.0,
# 86.5; the last quote is 83.0. Capital 2,000,000.
#   Sold, 1 + 4 x 500: the funds check charges each sale its whole margin and fee; a filled lot
#   holds its margin less the premium received (a broker credits the premium), 2655 a lot, less
#   a floating loss. 1 lot at 87.0: 3525 charged, 2655 held, 1 of fee. At 86.5 it gains 5:
#   Available 2,000,000 - 1 - 2655 = 1,997,344, and 500 at 86.5 (500 x 3520 + 500 = 1,760,500)
#   fill: 501 x 2655 = 1,330,155 held, 501 of fees, Available 669,344, the broker's too:
#   2,000,000 + 433,370 of premium - 501 - 1,763,525 of margin. At 87.0 the 500 lose 2,500, which
#   lowers Balance and what the side holds alike: Available stays 669,344, and the third order
#   (500 x 3525 + 500 = 1,763,000) is refused, as are the rest. At 83.0 the lots gain
#   (87 - 83) x 10 + (86.5 - 83) x 5000 = 17,540: Balance 2,017,039, Available 2,017,039 - 17,540
#   - 1,330,155 = 669,344.
#   Sold, 1 + 500 + 189 at 87.0 (189 x 3526 = 666,414 fits in 669,344, as it would live; holding
#   the premium twice left 233,474 for it): 690 x 2655 = 1,831,950 held, 690 of fees; at 83.0 a
#   gain of 25,100 on 597,800 of premium: Balance 2,024,410, Available 2,024,410 - 25,100 -
#   1,831,950 = 167,360, the broker's: 2,000,000 + 597,800 - 690 - 2,429,750 of margin.
#   Bought, 1 + 4 x 1000: premiums 870 + 865,000 + 870,000 = 1,735,870 and 2001 of fees, then the
#   fourth (871,000) finds 262,129 and is refused. Available is the cash left, 2,000,000 -
#   1,735,870 - 2001 = 262,129, while the lots are held; at 83.0 they are worth 2001 x 830 =
#   1,660,830 (what they hold back), a loss of 75,040: Balance 1,922,959.
# rb2705 (multiplier 10, margin ratio 0.09, 3.3 a lot) bought at its first quote, 3300.0, and held
# to 3306.0: margin 2970, Balance 2,000,000 + 60 - 3.3 = 2,000,056.7, Available 1,997,026.7.
CALL = 'm2705-C-2900'
MONEY = [
    ('sold call lots', [(CALL, 1, 'Sell', 'Open', 1)] + [(CALL, n, 'Sell', 'Open', 500) for n in (2, 3, 4, 5)],
     [True, True, False, False, False], CALL, {'pos_short': 501, 'margin_short': 1330155.0, 'margin': 1330155.0},
     {'CurrMargin': 1330155.0, 'Commission': 501.0, 'PositionProfit': 17540.0, 'Balance': 2017039.0,
      'Available': 669344.0}),
    ('a sale the live check passes', [(CALL, 1, 'Sell', 'Open', 1), (CALL, 2, 'Sell', 'Open', 500),
                                      (CALL, 3, 'Sell', 'Open', 189)],
     [True, True, True], CALL, {'pos_short': 690, 'margin_short': 1831950.0, 'margin': 1831950.0},
     {'CurrMargin': 1831950.0, 'Commission': 690.0, 'PositionProfit': 25100.0, 'Balance': 2024410.0,
      'Available': 167360.0}),
    ('bought call lots', [(CALL, 1, 'Buy', 'Open', 1)] + [(CALL, n, 'Buy', 'Open', 1000) for n in (2, 3, 4, 5)],
     [True, True, True, False, False], CALL, {'pos_long': 2001, 'margin_long': 1660830.0, 'margin': 1660830.0},
     {'CurrMargin': 1660830.0, 'Commission': 2001.0, 'PositionProfit': -75040.0, 'Balance': 1922959.0,
      'Available': 262129.0}),
    ('a future, as before', [('rb2705', 1, 'Buy', 'Open', 1)], [True], 'rb2705',
     {'pos_long': 1, 'margin_long': 2970.0, 'margin': 2970.0},
     {'CurrMargin': 2970.0, 'Commission': 3.3, 'PositionProfit': 60.0, 'Balance': 2000056.7,
      'Available': 1997026.7}),
]


@pytest.mark.parametrize('name, plan, filled, iid, position, account', MONEY, ids=[c[0] for c in MONEY])
def test_open_lots_hold_the_money_their_funds_check_charged(sample, tmp_path, name, plan, filled, iid, position,
                                                            account):
    seen = replay_with_orders(BackTest(**sample, result_file=str(tmp_path)), tmp_path, plan)
    assert [isinstance(a, dict) for a in seen['answers']] == filled, seen['answers']
    assert all('可用资金不足' in a for a in seen['answers'] if isinstance(a, str))
    for key, want in position.items():
        assert seen['positions'][iid][key] == pytest.approx(want, rel=0, abs=1e-6), key
    for key, want in account.items():
        assert seen['account'][key] == pytest.approx(want, rel=0, abs=1e-6), key
    # Never below 0, never NaN, from the first notice to the last result row.
    figures = seen['accounts'] + [(r['Balance'], r['Available']) for r in seen['rows']]
    assert all(b == b and a == a and a >= -1e-6 for b, a in figures), figures


# ------------------------------------------------------------------ construction

def instrument(fields=None, **more):
    base = {'ExchangeID': 'SHFE', 'ProductClass': '1', 'OptionsType': '', 'VolumeMultiple': 10,
            'PriceTick': 1.0, 'StrikePrice': 0.0, 'OpenRatioByMoney': 0.1, 'OpenRatioByVolume': 3.0}
    base.update(fields or {})
    base.update(more)
    return base


@pytest.mark.parametrize('symbol_infos, notify, quote_queue, threads', [
    # No instruments: the notices carry an empty set and an empty map.
    ({}, True, False, ['reqoperation', 'savedata']),
    # Notify left out: construction succeeds and nothing is sent.
    ({'rb2705': instrument()}, False, False, ['reqoperation', 'savedata']),
    ({'rb2705': instrument()}, True, True, ['newquote', 'testquote', 'reqoperation', 'savedata']),
])
def test_edges_of_construction(tmp_path, symbol_infos, notify, quote_queue, threads):
    channels = chans()
    extra = {'Notify': channels} if notify else {}
    if quote_queue:
        extra['quote_queue'] = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', BackTest(symbol_infos=symbol_infos, balance=5000),
                                       flowfile=str(tmp_path), no_such_keyword=1, **extra)
    try:
        assert [repr(w).split()[1] for w in trader.threads] == threads
        assert trader.sendreqqry.name.startswith('TD_whilereq')
        assert trader._is_login
        if not notify:
            assert channels['rtn_queue'].empty() and channels['ans_queue'].empty()
        elif not symbol_infos:
            assert channels['rtn_queue'].get(timeout=5) == {'instruments': set(), 'return': True}
            assert channels['rtn_queue'].get(timeout=5) == {'pos': {}, 'return': True}
        if quote_queue:
            # The replay ends once its rows are sent (none here); the engine runs on.
            assert trader.newquote.is_alive() and trader.testquote is not None
        else:
            with pytest.raises(AttributeError):
                trader.testquote
    finally:
        trader.close()
    assert not any(w.is_alive() for w in trader.threads)


@pytest.mark.parametrize('notify', [
    {'ans_queue': 'chan', 'quote_queue': 'chan'},
    {'ans_queue': 'chan', 'rtn_queue': None, 'quote_queue': 'chan'},
    {'quote_queue': 'chan'},
], ids=['rtn_queue left out', 'rtn_queue None', 'quote_queue alone'])
def test_a_quote_channel_without_a_return_channel_is_refused_saying_why(sample, tmp_path, notify):
    # Quote notices and the end notice go to the quote channel only beside a return channel: given
    # alone, a get on it without a time-out would wait for ever. Refused before anything starts.
    notify = {k: mirachannel.ThreadChan() if v else v for k, v in notify.items()}
    with pytest.raises(ValueError) as refused:
        futgate.TraderBackTestApi('', '', '', BackTest(**sample), Notify=notify,
                                  quote_queue=mirachannel.ThreadChan(), flowfile=str(tmp_path))
    assert "Notify['quote_queue'] is given without Notify['rtn_queue']" in str(refused.value)
    assert 'wait for ever' in str(refused.value)
    assert all(c is None or c.empty() for c in notify.values())
    # The pair, or a return channel alone, is taken; the quote channel then ends with the end notice.
    notify = chans()
    trader = futgate.TraderBackTestApi('', '', '', BackTest(**sample), Notify=notify,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=str(tmp_path / 'pair'))
    try:
        while True:
            n = notify['quote_queue'].get(timeout=60)
            if 'backtestfinished' in n:
                break
        assert n == {'backtestfinished': 'backtestfinished', 'return': True}
    finally:
        trader.close()


def test_the_gateways_take_quote_dfs_without_reading_a_row(sample, tmp_path, monkeypatch):
    # quote_dfs is a list of views: the constructors keep it, and no row is made until someone
    # reads one (the replay reads the store itself).
    read = []
    for name in ('__getitem__', '__iter__'):
        monkeypatch.setattr(QuoteSource, name, lambda self, *a, name=name: read.append(name))
    bt = BackTest(**sample)
    trader = futgate.TraderBackTestApi('', '', '', bt, flowfile=str(tmp_path))
    try:
        md = futgate.MdBackTestApi(bt, flowfile=str(tmp_path))
        assert [type(s) for s in trader.quote_dfs] == [QuoteSource] * len(sample['data_dfs'])
        assert [type(s) for s in md.quote_dfs] == [QuoteSource] * len(sample['data_dfs'])
    finally:
        trader.close()
    assert read == []


def test_the_data_model_after_construction(tmp_path):
    infos = {'rb2705': instrument(InstrumentID='not the key'), 'au2706': instrument(PriceTick=0.02)}
    replay = pl.DataFrame({'InstrumentID': ['rb2705'], 'TradingDay': ['20261214'],
                           'datetime': [dt.datetime(2026, 12, 14, 9)], 'LastPrice': [3300.0]})
    bt = BackTest(symbol_infos=infos, balance=20000, quote_dfs=[replay])
    trader = futgate.TraderBackTestApi('b', 'u', 'p', bt, AppID='a', AuthCode='c', TradeFrontAddr='tcp://x:1',
                                       s='run1', flowfile=str(tmp_path))
    try:
        # The key wins over an InstrumentID field of another value.
        assert trader._ProductPropertyDict['rb2705']['InstrumentID'] == 'rb2705'
        assert list(trader._Position) == ['rb2705', 'au2706']
        assert trader._Position['rb2705']['margin_rate_long'] == 0.1
        account = trader._AccountDict
        assert isinstance(account, mirastruct.Account)
        assert account['Balance'] == account['Available'] == account['PreBalance'] == 20000
        assert account['risk_ratio'] == account['float_profit'] == 0.0
        first, = trader._result_data
        assert first['ctp_datetime'] is None and first['win'] is None and first['profit'] is None
        assert first['PreBalance'] == first['Balance'] == first['Available'] == 20000
        assert 'OrderSysID' in first
        assert trader.backtest is bt
        assert len(trader.quote_dfs) == 1 and list(trader.quote_dfs[0]) == replay.to_dicts()
        assert (trader._BrokerID, trader._UserID, trader._Password, trader._AppID, trader._AuthCode,
                trader._TradeFrontAddr) == ('',) * 6
        assert trader._logfile == os.path.join(str(tmp_path), 'logs', 'run1')
        assert trader.flowTrader == os.path.join(str(tmp_path), 'flows', 'FlowTrader', 'run1')
        assert os.path.isdir(trader.flowTrader)
        assert trader._nRequestID == trader._OrderRef == trader._OrderActionRef == 0
        assert trader._FrontID is None and trader._SessionID is None and trader._is_bIsLast is True
        assert trader._OrderDict == {} and trader._Quote == {} and trader._UnsubQuote == set()
        assert trader._ProductPropertyData.is_empty() and len(trader._reqoperfunc) == 17
        # sendreq and _Join do nothing.
        kw = {'InstrumentID': 'rb2705'}
        assert trader.sendreq('ReqQryOrder', kw) is None and kw == {'InstrumentID': 'rb2705'}
        assert trader._Join() is None and trader._nRequestID == 0
        # A trade answer handed to the idle dispatcher with an empty pRspInfo (success, as None or
        # ErrorID 0 are) is booked; the session it names has no numbers: "None_None".
        trader.to_dict({'ExchangeID': 'SHFE', 'OrderSysID': '7', 'TradeID': '9', 'InstrumentID': 'rb2705',
                        'TradeType': '0', 'TradeDate': '20240305', 'TradeTime': '09:30:05', 'Volume': 1,
                        'Price': 3500.0, 'Direction': '0', 'OffsetFlag': '0'}, {}, 0, True, 'OnRspQryTrade')
        assert eventually(lambda: 'SHFE_7_9' in trader._TradeDict)
        assert trader._TradeDict['SHFE_7_9']['FrontID_SessionID'] == 'None_None'
        # The rate look-ups read the record.
        assert list(trader.get_symbol_commission('rb2705').values()) == [0, 3.0, 0, 3.0, 0, 3.0]
        assert trader.get_quote({'InstrumentID': 'au2706'})['InstrumentID'] == 'au2706'
        account = trader.get_account()
        assert type(account) is mirastruct.Account
        assert account['Balance'] == 20000
    finally:
        trader.close()


@pytest.mark.parametrize('fields, s, error', [
    (instrument(OptionsType='1', FixedMargin=10.0), '', 'OpenRatioByMoney'),
    (instrument(OptionsType=2, OpenRatioByMoney=0.0), '', 'FixedMargin'),
    (instrument(), '..', '..'),
    (instrument(), 'a/b', 'a/b'),
])
def test_refused_constructions(tmp_path, fields, s, error):
    if 'FixedMargin' in fields:
        del fields['OpenRatioByMoney']
    with pytest.raises(ValueError, match=error.replace('.', r'\.')):
        futgate.TraderBackTestApi('', '', '', BackTest(symbol_infos={'c1': fields}, balance=1), s=s,
                                  flowfile=str(tmp_path))
    assert not os.path.exists(os.path.join(str(tmp_path), 'flows'))


# An instrument given without VolumeMultiple would take a blank record's 0: its lots would hold no
# margin and earn nothing (1 lot bought at 2990 and valued at 3000 would show 99,998 where
# 100,000 + 10 x 10 - 2 = 100,098 is right). The trader refuses it by instrument and field, as
# it refuses a frame without a column, and builds nothing.
@pytest.mark.parametrize('fields', [
    {k: v for k, v in instrument(OpenRatioByVolume=2.0).items() if k != 'VolumeMultiple'},
    instrument(VolumeMultiple=0),
], ids=['missing', '0'])
def test_an_instrument_without_a_volume_multiple_is_refused_at_construction(tmp_path, fields):
    with pytest.raises(ValueError, match=r"instrument 'rb2705'.*VolumeMultiple"):
        bt = BackTest(symbol_infos={'au2706': instrument(), 'rb2705': fields}, balance=100000)
        futgate.TraderBackTestApi('', '', '', bt, flowfile=str(tmp_path)).close()
    assert not os.path.exists(os.path.join(str(tmp_path), 'flows'))


# A record the seed reads a rate or an option's cost field of, or a spread whose position reads a
# leg's record, is refused by instrument and field (or spread and leg) before anything is built,
# as a frame is by frame and column; a spread's own rates are not read, and it is built without.
OPTION = instrument(ProductClass='2', OptionsType='1', OpenRatioByMoney=0.0, FixedMargin=1.0, MiniMargin=1.0,
                    Royalty=0.0, ExchFixedMargin=0.0, ExchMiniMargin=0.0, CloseRatioByMoney=0.0,
                    CloseRatioByVolume=1.0, CloseTodayRatioByMoney=0.0, CloseTodayRatioByVolume=1.0,
                    StrikeRatioByMoney=0.0, StrikeRatioByVolume=1.0)


def without(fields, name):
    return {k: v for k, v in fields.items() if k != name}


@pytest.mark.parametrize('infos, error', [
    ({'m2705': instrument(), 'm2709': without(instrument(), 'OpenRatioByVolume')},
     "instrument 'm2709' has no OpenRatioByVolume"),
    ({'m2709': without(instrument(), 'OpenRatioByMoney')}, "instrument 'm2709' has no OpenRatioByMoney"),
    ({'m2705': instrument(), 'SP m2705&m2709': instrument(ProductClass='3')},
     "combination 'SP m2705&m2709' has no record of its leg 'm2709'"),
    ({'SP m2705&m2709': instrument(ProductClass='3')}, "combination 'SP m2705&m2709' has no record of its leg 'm2705'"),
    ({'c1': without(OPTION, 'MiniMargin')}, "option 'c1' lacks MiniMargin"),
    ({'c1': without(OPTION, 'StrikeRatioByVolume')}, "option 'c1' lacks StrikeRatioByVolume"),
    ({'c1': without(OPTION, 'OpenRatioByVolume')}, "instrument 'c1' has no OpenRatioByVolume"),
], ids=['rate of a future', 'margin rate', 'a leg', 'both legs', 'an option field', 'an option fee',
        'an option rate'])
def test_a_record_the_seed_cannot_read_is_refused_by_name(tmp_path, infos, error):
    with pytest.raises(ValueError, match=error):
        futgate.TraderBackTestApi('', '', '', BackTest(symbol_infos=infos, balance=100000), flowfile=str(tmp_path))
    assert not os.path.exists(os.path.join(str(tmp_path), 'flows'))
    # Given what it lacked, it is built.
    spread = {'m2705': instrument(), 'm2709': instrument(), 'c1': OPTION,
              'SP m2705&m2709': without(without(instrument(ProductClass='3'), 'OpenRatioByMoney'), 'OpenRatioByVolume')}
    futgate.TraderBackTestApi('', '', '', BackTest(symbol_infos=spread, balance=100000),
                              flowfile=str(tmp_path / 'built')).close()


# ------------------------------------------------------------------ the demo

def test_the_backtest_demo_runs_over_the_sample(tmp_path):
    import subprocess
    import sys
    # The demo keeps its result folder in the temporary directory; here that is the test's own.
    done = subprocess.run([sys.executable, os.path.join(REPO, 'examples', 'backtest_demo.py')],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert 'too big: refused:' in out and 'open rb: filled' in out and 'close one rb: filled' in out
    assert 'close rb two: filled' in out and 'close m: filled' in out
    assert 'notices: ' in out and ': account, instruments, order, pos, trade' in out
    assert '回测行情发送进度:100.0%' in out and '回测行情发送完毕' in out and '\n回测结果:\n{' in out
    assert 'order.csv (5 orders)' in out
    assert 'positions held (long, short): {}' in out
    path = out.split('result file: ', 1)[1].split('\n', 1)[0]
    assert os.path.dirname(os.path.dirname(path)) == str(tmp_path)
    assert pl.read_csv(path).height > 0


# A newcomer copies the demo: it reads the trader through its public methods (no attribute of the
# trader's inside), and puts on Reqqueue only what the README's road takes.
def test_the_backtest_demo_reads_the_trader_through_its_public_face():
    import ast
    with open(os.path.join(REPO, 'examples', 'backtest_demo.py'), encoding='utf-8') as f:
        tree = ast.parse(f.read())
    inside = sorted({n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute)
                     and n.attr.startswith('_') and not n.attr.startswith('__')})
    assert inside == []
    puts = [ast.unparse(n.args[0]) for n in ast.walk(tree) if isinstance(n, ast.Call)
            and isinstance(n.func, ast.Attribute) and n.func.attr == 'put']
    assert puts == ['dict(request, ReqID=n)']


# ------------------------------------------------------------------ equity points

class Drawing(BackTest):
    """A data object whose chart takes the points itself (called with the GIL, off data_lock)."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.drawn = []

    def push_draw_data(self, **point):
        self.drawn.append((threading.current_thread().name, point))


@pytest.mark.parametrize('cls', [BackTest, Drawing])
def test_equity_points_of_fills_reach_the_data_object(sample, tmp_path, cls):
    bt = cls(**sample, draw_line=True)
    trader = futgate.TraderBackTestApi('', '', '', bt, flowfile=str(tmp_path))
    try:
        quote = trader.get_quote({'InstrumentID': 'rb2705'})
        request = order(quote, 'SHFE', 'Buy', 'Open')
        del request['reqfuncname']
        result = trader.insert_order(request)
        assert isinstance(result, dict), result
        assert request['wait_return'] is True
        points = bt.drawn if cls is Drawing else [(None, p) for p in bt.points]
        assert len(points) == 1
        thread, point = points[0]
        assert sorted(point) == ['current_balance', 'current_datetime', 'current_risk_ratio', 'pre_balance']
        assert point['pre_balance'] == round(sample['balance'], 2)
        if cls is Drawing:
            assert thread == threading.current_thread().name  # on the caller's thread
            assert bt.points == []
    finally:
        trader.close()


# ------------------------------------------------------------------ hostile orders

def books_of(trader):
    """The books as text: a flat side's prices are NaN, which compares unequal to itself."""
    return repr((dict(trader._OrderDict), dict(trader._TradeDict), dict(trader._AccountDict),
            {k: dict(v) for k, v in trader._Position.items()}, len(trader._result_data)))


def limit_up(quote):
    """The quote at its upper limit: the sell side is empty, written 0.0 with volume 0."""
    return dict(quote, LastPrice=quote['UpperLimitPrice'], AskPrice1=0.0, AskVolume1=0)


# (why, changes of the order buying one rb2705 at its ask, a text the refusal holds); rb2705 is on
# SHFE, tick 1.0, limits 3102.0 to 3498.0 in its first quote, 20,000,000 of capital.
HOSTILE = [
    ('InstrumentID in upper case', {'InstrumentID': 'RB2705'}, '不支持的合约RB2705'),
    ('InstrumentID empty', {'InstrumentID': ''}, '不支持的合约,'),
    ('InstrumentID None', {'InstrumentID': None}, '不支持的合约None'),
    ('ExchangeID in lower case', {'ExchangeID': 'shfe'}, '输入参数不合法'),
    ('ExchangeID of another exchange', {'ExchangeID': 'DCE'}, '输入参数不合法'),
    ('ExchangeID None', {'ExchangeID': None}, '输入参数不合法'),
    ('Direction in lower case must not open a short', {'Direction': 'buy'}, '交易方向:buy'),
    ('Direction empty', {'Direction': ''}, '输入参数不合法'),
    ('Direction None', {'Direction': None}, '交易方向:None'),
    ('Offset in lower case', {'Offset': 'open'}, '开平:open'),
    ('Offset junk', {'Offset': 'CloseYesterday'}, '开平:CloseYesterday'),
    ('LimitPrice negative', {'LimitPrice': -100.0}, '委托价格应为有限正数,LimitPrice:-100.0'),
    ('LimitPrice 0', {'LimitPrice': 0.0}, '委托价格应为有限正数,LimitPrice:0.0'),
    ('LimitPrice 1.0', {'LimitPrice': 1.0}, '报单价格超过停板价范围,涨停价:3498.0,跌停价:3102.0'),
    ('LimitPrice 1e6', {'LimitPrice': 1e6}, '报单价格超过停板价范围'),
    ('LimitPrice NaN', {'LimitPrice': float('nan')}, '价格:nan'),
    ('LimitPrice inf', {'LimitPrice': float('inf')}, '委托价格应为有限正数,LimitPrice:inf'),
    ('LimitPrice 1e308', {'LimitPrice': 1e308}, '报单价格超过停板价范围'),
    ('LimitPrice 2**62', {'LimitPrice': 2**62}, '报单价格超过停板价范围'),
    ('LimitPrice as text', {'LimitPrice': '3300'}, '输入价格或下单数量错误'),
    ('Volume 0', {'Volume': 0}, '输入价格或下单数量错误'),
    ('Volume negative', {'Volume': -1}, '输入价格或下单数量错误'),
    ('Volume 2.0', {'Volume': 2.0}, '数量:2.0'),
    ('Volume NaN', {'Volume': float('nan')}, '数量:nan'),
    ('Volume inf', {'Volume': float('inf')}, '数量:inf'),
    ('Volume None', {'Volume': None}, '数量:None'),
    ('Volume True', {'Volume': True}, '委托数量应为整数,Volume:True'),
    ('Volume 2**62', {'Volume': 2**62}, '可用资金不足'),
    ('HedgeFlag junk', {'HedgeFlag': 'x'}, "HedgeFlag:'x'"),
    ('HedgeFlag None', {'HedgeFlag': None}, 'HedgeFlag:None'),
    ('advanced junk', {'advanced': 'fok'}, "advanced:'fok'"),
    ('MinVolume 0', {'MinVolume': 0}, 'MinVolume:0'),
    ('MinVolume NaN', {'MinVolume': float('nan')}, 'MinVolume:nan'),
]


def test_hostile_orders_are_refused_and_change_no_book(sample, tmp_path):
    trader = futgate.TraderBackTestApi('', '', '', BackTest(**sample), flowfile=str(tmp_path))
    try:
        rb = trader.get_quote({'InstrumentID': 'rb2705'})
        m = trader.get_quote({'InstrumentID': 'm2705'})
        assert (rb['LowerLimitPrice'], rb['AskPrice1'], rb['UpperLimitPrice']) == (3102.0, 3300.0, 3498.0)
        rows = HOSTILE + [
            # Its limits say 1.0 to 1e6, but it is m2705's quote: rb2705's own limits hold.
            ('a signal quote of another instrument',
             {'LimitPrice': 3600.0, '_signal_quote': dict(m, UpperLimitPrice=1e6, LowerLimitPrice=1.0)},
             '报单价格超过停板价范围,涨停价:3498.0,跌停价:3102.0'),
            ('a buy at the ask of a limit-up quote', {'LimitPrice': 0.0, '_signal_quote': limit_up(rb)},
             '委托价格应为有限正数,LimitPrice:0.0'),
            ('a close of 0 lots', {'Direction': 'Sell', 'Offset': 'Close', 'Volume': 0}, '输入价格或下单数量错误'),
        ]
        before = books_of(trader)
        for why, changes, text in rows:
            request = dict(order(rb, 'SHFE', 'Buy', 'Open'), **changes)
            got = trader.insert_order(request)
            assert isinstance(got, str) and text in got, (why, got)
            assert got.endswith(str(dict(request, wait_return=True)) + '\n') or '输入参数不合法' in got, (why, got)
            assert books_of(trader) == before, why
        # The order itself is sound: it fills at its limit.
        filled = trader.insert_order(order(rb, 'SHFE', 'Buy', 'Open'))
        assert isinstance(filled, dict), filled
        (only,) = filled.values()
        assert (only['Direction'], only['LimitPrice'], only['VolumeTraded']) == ('0', 3300.0, 1)
    finally:
        trader.close()


# An instrument the replay has never priced: symbol_infos holds hc2705 beside rb2705, the data
# rb2705's frame alone (3501.0 on both rows). On rb2705's first quote notice the script buys one
# hc2705 at 4000.0 with rb2705's quote as its signal quote, then with hc2705's own quote (a blank
# one, no row of it), then one rb2705 at 3501.0 with its own quote (filled: the set-up is sound).
# Run as a user runs it, in a process of its own, by direct calls or on Reqqueue. Each hc2705 order
# is refused naming hc2705 and books nothing: no order, no trade, no position, no result row.
UNPRICED = textwrap.dedent(r"""
    import datetime as dt, json, sys
    import polars as pl
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest
    folder, road = sys.argv[1:3]
    rates = {'ExchangeID': 'SHFE', 'ProductClass': '1', 'OptionsType': '', 'VolumeMultiple': 10,
             'PriceTick': 1.0, 'StrikePrice': 0.0, 'OpenRatioByMoney': 0.1, 'OpenRatioByVolume': 2.0}
    start = dt.datetime(2026, 12, 14, 9, 0, 0)
    frame = pl.DataFrame({'InstrumentID': ['rb2705'] * 2, 'TradingDay': ['20261214'] * 2,
                          'datetime': [start, start + dt.timedelta(seconds=1)], 'LastPrice': [3501.0] * 2})
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', BackTest(symbol_infos={'rb2705': rates, 'hc2705': dict(rates)},
                                                            balance=100000, data_dfs=[frame], result_file=folder),
                                       Reqqueue=req, Notify=notify, quote_queue=mirachannel.ThreadChan(),
                                       flowfile=folder)
    assert notify['ans_queue'].get(timeout=60) is True
    answers, sent = [], 0
    def send(iid, price, quote):
        global sent
        order = {'InstrumentID': iid, 'ExchangeID': 'SHFE', 'LimitPrice': price, 'Volume': 1, 'Direction': 'Buy',
                 'Offset': 'Open', 'HedgeFlag': '1', 'avoid_self_trade': False, 'advanced': None,
                 'OrderMemo': '', '_signal_quote': quote}
        if road == 'call':
            return trader.insert_order(order)
        sent += 1
        req.put(dict(order, reqfuncname='insert_order', ReqID=sent))
        while sent not in (answer := notify['ans_queue'].get(timeout=60)):
            pass
        return answer[sent]
    while 'backtestfinished' not in (notice := notify['quote_queue'].get(timeout=60)):
        if not answers:
            rb = notice['quote']
            answers.append(send('hc2705', 4000.0, rb))
            answers.append(send('hc2705', 4000.0, trader.get_quote({'InstrumentID': 'hc2705'})))
            answers.append(send('rb2705', 3501.0, rb))
    trader.close()
    rows = pl.read_csv(folder + '/backtest_result.csv')
    account = trader.get_account()
    print('RESULT ' + json.dumps({
        'answers': [a if isinstance(a, str) else sorted(o['InstrumentID'] for o in a.values()) for a in answers],
        'orders': sorted(o['InstrumentID'] for o in trader._OrderDict.values()),
        'trades': sorted(t['InstrumentID'] for t in trader._TradeDict.values()),
        'hc2705': [trader.get_position('hc2705')[k] for k in ('pos_long', 'margin')],
        'account': [account[k] for k in ('Balance', 'CurrMargin', 'Available')],
        'rows': sorted(set(rows['InstrumentID'].drop_nulls().to_list()))}), flush=True)
""")


@pytest.mark.parametrize('road', ['call', 'reqqueue'])
def test_an_order_for_an_instrument_the_replay_never_priced_is_refused_by_name(tmp_path, road):
    done = subprocess.run([sys.executable, '-c', UNPRICED, str(tmp_path), road], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    r = json.loads(done.stdout.split('RESULT ', 1)[1].splitlines()[0])
    for refusal in r['answers'][:2]:
        assert ' -报单:合约hc2705在回放中尚无行情(回测数据中没有它的行情),无法成交,报单参数:' in refusal, refusal
    assert r['answers'][2] == ['rb2705']
    assert r['orders'] == r['trades'] == ['rb2705'] and r['rows'] == ['rb2705']
    assert r['hc2705'] == [0, 0.0]
    # Only rb2705's lot: 100,000 - 2 (fee); margin 0.1 x 3501 x 10 = 3,501.
    assert r['account'] == [99998.0, 3501.0, 96497.0]


# order.csv holds the order codes as the books do, texts of digits ('0', '3', a memo '007'); polars
# guesses such a column as integers unless told otherwise: read every column as text
# (infer_schema=False), or name the code columns in schema_overrides.
CODE_COLUMNS = ('OrderStatus', 'Direction', 'CombOffsetFlag', 'CombHedgeFlag', 'OrderMemo')


def test_order_csv_codes_read_back_as_text_in_polars(sample, tmp_path):
    trader = futgate.TraderBackTestApi('', '', '', BackTest(**sample), flowfile=str(tmp_path))
    try:
        rb = trader.get_quote({'InstrumentID': 'rb2705'})
        for direction, offset in (('Buy', 'Open'), ('Sell', 'CloseToday')):
            assert isinstance(trader.insert_order(order(rb, 'SHFE', direction, offset, memo='007')), dict)
        csv = os.path.join(trader._logfile, 'order.csv')
        assert eventually(lambda: os.path.isfile(csv) and pl.read_csv(csv).height == 2, 10)
    finally:
        trader.close()
    # Guessed: the codes become integers, the memo loses its zeros.
    guessed = pl.read_csv(csv).select(CODE_COLUMNS).rows()
    assert guessed == [(0, 0, 0, 1, 7), (0, 1, 3, 1, 7)]
    # All as text: the books' codes.
    text = pl.read_csv(csv, infer_schema=False)
    assert text.select(CODE_COLUMNS).rows() == [('0', '0', '0', '1', '007'), ('0', '1', '3', '1', '007')]
    # The code columns alone as text, the figures as numbers.
    mixed = pl.read_csv(csv, schema_overrides={c: pl.String for c in CODE_COLUMNS})
    assert mixed.select(CODE_COLUMNS).rows() == text.select(CODE_COLUMNS).rows()
    assert mixed['VolumeTraded'].to_list() == [1, 1]


def test_an_order_after_close_is_refused_and_order_csv_stays(sample, tmp_path):
    trader = futgate.TraderBackTestApi('', '', '', BackTest(**sample), flowfile=str(tmp_path))
    rb = trader.get_quote({'InstrumentID': 'rb2705'})
    assert isinstance(trader.insert_order(order(rb, 'SHFE', 'Buy', 'Open')), dict)
    csv = os.path.join(trader._logfile, 'order.csv')
    assert eventually(lambda: os.path.isfile(csv) and pl.read_csv(csv).height == 1, 10)
    with open(csv, 'rb') as f:
        written = f.read()
    trader.close()
    request = order(rb, 'SHFE', 'Buy', 'Open')
    got = trader.insert_order(request)
    assert isinstance(got, str) and ' -报单:交易接口已停止,报单未执行,报单参数:' in got, got
    assert len(trader._OrderDict) == 1 and len(trader._TradeDict) == 1
    with open(csv, 'rb') as f:
        assert f.read() == written


# ------------------------------------------------------------------ nothing before its time

def _dce(rate=0.1, fee=2.0):
    return {'ExchangeID': 'DCE', 'ProductClass': '1', 'OptionsType': '', 'VolumeMultiple': 10, 'PriceTick': 1.0,
            'StrikePrice': 0.0, 'OpenRatioByMoney': rate, 'OpenRatioByVolume': fee}


def _rows(iid, rows):
    """A frame of `iid` from (minute past 21:00, LastPrice, lower limit, upper limit) rows of one night."""
    return pl.DataFrame({'InstrumentID': [iid] * len(rows), 'TradingDay': ['20261214'] * len(rows),
                         'datetime': [dt.datetime(2026, 12, 11, 21, r[0]) for r in rows],
                         'LastPrice': [float(r[1]) for r in rows], 'LowerLimitPrice': [float(r[2]) for r in rows],
                         'UpperLimitPrice': [float(r[3]) for r in rows],
                         'PreSettlementPrice': [float(r[2] + r[3]) / 2 for r in rows]})


@pytest.mark.parametrize('asked_at_start', [True, False], ids=['asked-at-start', 'first-asked-at-its-instant'])
def test_an_instrument_whose_rows_start_late_has_no_quote_and_no_fill_before_its_first_row(tmp_path, asked_at_start):
    # m2705 from 21:00; m2709's first row at 21:03 (3,330, limits 3,100 to 3,500). On m2705's
    # quote the strategy asks m2709's quote and buys it at 3,330: at 21:00 (where asked), and at
    # 21:03, where m2709's row is of the same instant but replayed after m2705's. Both times the
    # data holds that row but the replay has not given it, so there is no quote and the order is
    # refused by name, whether or not the quote was asked before. On m2709's own 21:03 quote the
    # same order is filled at 3,330: fee 2, margin 0.1 x 3,330 x 10 = 3,330. m2709 gives both its
    # rows as notices: no look-up takes its first row's notice away.
    infos = {'m2705': _dce(), 'm2709': _dce()}
    frames = [_rows('m2705', [(0, 3000, 2800, 3200), (3, 3010, 2800, 3200), (6, 3020, 2800, 3200)]),
              _rows('m2709', [(3, 3330, 3100, 3500), (6, 3340, 3100, 3500)])]
    bt = BackTest(symbol_infos=infos, balance=100_000.0, data_dfs=frames, result_file=str(tmp_path))
    notify = chans()
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=str(tmp_path))
    seen = {'m2709 notices': []}
    try:
        assert notify['ans_queue'].get(timeout=30) is True

        def buy(signal):
            req.put({'reqfuncname': 'insert_order', 'ReqID': 1, 'InstrumentID': 'm2709', 'ExchangeID': 'DCE',
                     'LimitPrice': 3330.0, 'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1',
                     'advanced': None, 'OrderMemo': '', '_signal_quote': signal})
            return notify['ans_queue'].get(timeout=30)[1]

        while True:
            n = notify['quote_queue'].get(timeout=30)
            if 'backtestfinished' in n:
                break
            q = n['quote']
            when = (q['InstrumentID'], q['datetime'].minute)
            if q['InstrumentID'] == 'm2709':
                seen['m2709 notices'].append(when)
            if when == ('m2705', 0) and asked_at_start:
                seen['quote before'] = trader.get_quote({'InstrumentID': 'm2709'})
                seen['order before'] = buy(q)
            elif when == ('m2705', 3):
                seen['quote at its instant'] = trader.get_quote({'InstrumentID': 'm2709'})
                seen['order at its instant'] = buy(q)
            elif when == ('m2709', 3):
                seen['quote after'] = trader.get_quote({'InstrumentID': 'm2709'})
                seen['order after'] = buy(q)
                seen['account'] = trader.get_account()
        assert eventually(lambda: not trader.testquote.is_alive(), 30)
    finally:
        req.put('exception')
        trader.close()
    moments = ['before', 'at its instant'] if asked_at_start else ['at its instant']
    for moment in moments:
        early = seen['quote ' + moment]
        assert early['InstrumentID'] == 'm2709' and 'price_decs' not in early, (moment, early)
        assert early['LastPrice'] != 3330.0 and early['UpperLimitPrice'] != 3500.0, (moment, early)
        refusal = seen['order ' + moment]
        assert isinstance(refusal, str), (moment, refusal)
        assert ' -报单:合约m2709在回放中尚无行情(回放尚未到它的第一行行情2026-12-11 21:03:00),无法成交,报单参数:' in \
            refusal, (moment, refusal)
    after = seen['quote after']
    assert (after['LastPrice'], after['LowerLimitPrice'], after['UpperLimitPrice']) == (3330.0, 3100.0, 3500.0)
    filled = seen['order after']
    assert isinstance(filled, dict), filled
    (order,) = filled.values()
    assert (order['InstrumentID'], order['VolumeTraded'], order['trade_price']) == ('m2709', 1, 3330.0)
    account = seen['account']
    assert (account['Commission'], account['CurrMargin']) == (2.0, 3330.0)
    assert account['Balance'] == 99_998.0
    # Only the order on m2709's own row was booked, and both its rows were noticed.
    assert [o['InstrumentID'] for o in trader._OrderDict.values()] == ['m2709']
    assert seen['m2709 notices'] == [('m2709', 3), ('m2709', 6)]


SAMPLE_FIRST_INSTANT = ['rb2705', 'au2706', 'm2705', 'm2709', 'm2705-C-2900', 'SP m2705&m2709']


@pytest.mark.parametrize('ask', [True, False], ids=['asked-at-the-first-notice', 'never-asked'])
def test_at_the_datas_first_instant_a_row_is_shown_only_once_replayed_and_gives_its_notice(sample, tmp_path, ask):
    # The sample's frames all open at 2026-12-11 21:00 but IF2701 (2026-12-14 09:30), each with 80
    # rows, replayed frame by frame in the order rb2705, au2706, m2705, m2709, IF2701,
    # m2705-C-2900, SP m2705&m2709. On the first notice, rb2705's, only rb2705's row has been
    # replayed: every other instrument's quote is a blank one, its row of that instant comes
    # later with its notice, and every instrument gives all its 80 rows as notices.
    notify = chans()
    trader = futgate.TraderBackTestApi('', '', '', BackTest(**sample), Notify=notify,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=str(tmp_path))
    counts, shown = {}, None
    try:
        assert notify['ans_queue'].get(timeout=30) is True
        while 'backtestfinished' not in (n := notify['quote_queue'].get(timeout=60)):
            iid = n['quote']['InstrumentID']
            counts[iid] = counts.get(iid, 0) + 1
            if shown is None:
                assert iid == 'rb2705'
                shown = {}
                if ask:
                    for other in SAMPLE_FIRST_INSTANT + ['IF2701']:
                        q = trader.get_quote({'InstrumentID': other})
                        shown[other] = (q['InstrumentID'], 'price_decs' in q, q['LastPrice'])
    finally:
        trader.close()
    if ask:
        assert shown == {'rb2705': ('rb2705', True, 3300.0), 'au2706': ('au2706', False, 0.0),
                         'm2705': ('m2705', False, 0.0), 'm2709': ('m2709', False, 0.0),
                         'IF2701': ('IF2701', False, 0.0), 'm2705-C-2900': ('m2705-C-2900', False, 0.0),
                         'SP m2705&m2709': ('SP m2705&m2709', False, 0.0)}
    assert counts == {iid: 80 for iid in SAMPLE_FIRST_INSTANT + ['IF2701']}


def _spread_infos():
    return {'m2705': _dce(), 'm2709': _dce(),
            'SP m2705&m2709': dict(_dce(rate=0.0, fee=0.0), ProductClass='3')}


def test_a_spread_has_no_quote_and_no_fill_before_its_own_first_row(tmp_path):
    # The legs from 21:00 at 2,950 and 3,050, a spread of -100; the spread's own rows from 21:03
    # (-100, limits -300 to 100). A Buy of the spread at -1,000 on m2709's 21:00 quote, the legs
    # both replayed: the spread has no row yet, so it is refused by name as a plain instrument
    # is (filled there it would book (-100 + 1,000) x 10 = 9,000 a lot on the legs' prices).
    # On the spread's 21:03 quote the same order is refused by its price limits, and a Buy at
    # -100 is filled: fees 2 + 2 = 4, margin the larger leg's, 0.1 x 3,050 x 10 = 3,050; the
    # legs stay put, so Balance ends at 100,000 - 4 = 99,996.
    sp = 'SP m2705&m2709'
    frames = [_rows('m2705', [(0, 2950, 2700, 3200), (3, 2950, 2700, 3200), (6, 2950, 2700, 3200)]),
              _rows('m2709', [(0, 3050, 2800, 3300), (3, 3050, 2800, 3300), (6, 3050, 2800, 3300)]),
              _rows(sp, [(3, -100, -300, 100), (6, -100, -300, 100)])]
    bt = BackTest(symbol_infos=_spread_infos(), balance=100_000.0, data_dfs=frames, result_file=str(tmp_path))
    notify = chans()
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=str(tmp_path))
    seen, sp_notices = {}, 0
    try:
        assert notify['ans_queue'].get(timeout=30) is True

        def buy(price, signal):
            req.put({'reqfuncname': 'insert_order', 'ReqID': 1, 'InstrumentID': sp, 'ExchangeID': 'DCE',
                     'LimitPrice': price, 'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1',
                     'advanced': None, 'OrderMemo': '', '_signal_quote': signal})
            return notify['ans_queue'].get(timeout=30)[1]

        while 'backtestfinished' not in (n := notify['quote_queue'].get(timeout=30)):
            q = n['quote']
            when = (q['InstrumentID'], q['datetime'].minute)
            sp_notices += q['InstrumentID'] == sp
            if when == ('m2709', 0):
                seen['quote before'] = trader.get_quote({'InstrumentID': sp})
                seen['before'] = buy(-1000.0, q)
            elif when == (sp, 3):
                seen['beyond limits'] = buy(-1000.0, q)
                seen['at its price'] = buy(-100.0, q)
        assert eventually(lambda: not trader.testquote.is_alive(), 30)
        account = trader.get_account()
    finally:
        req.put('exception')
        trader.close()
    assert 'price_decs' not in seen['quote before'] and seen['quote before']['LowerLimitPrice'] == 0.0
    assert isinstance(seen['before'], str), seen['before']
    assert ' -报单:合约SP m2705&m2709在回放中尚无行情(回放尚未到它的第一行行情2026-12-11 21:03:00),无法成交,报单参数:' in \
        seen['before'], seen['before']
    assert isinstance(seen['beyond limits'], str), seen['beyond limits']
    assert ' -报单:报单价格超过停板价范围,涨停价:100.0,跌停价:-300.0,报单参数:' in seen['beyond limits']
    (order,) = seen['at its price'].values()
    assert (order['InstrumentID'], order['VolumeTraded'], order['trade_price']) == (sp, 1, -100.0)
    assert [o['InstrumentID'] for o in trader._OrderDict.values()] == [sp]
    assert (account['Commission'], account['CurrMargin'], account['Balance']) == (4.0, 3050.0, 99_996.0)
    assert sp_notices == 2


# ------------------------------------------------------------------ every name, of its kind

# (name, kind) of what a strategy finds on TraderBackTestApi: the construction's
# attributes, workers and services, the dispatcher and router, the position records, the quote
# engine, the replay, and the book queries (frame helpers, order and trade lookups, risk
# statistics, option costs, margins and fees, positions and account, combinations, instruments,
# the spread quote).
TRADER_BACKTEST_NAMES = [
    ('backtest', 'BackTest'), ('_Reqqueue', 'channel'), ('_Notify', 'dict'), ('_Subscribequeue', 'channel'),
    ('_quote_queue', 'channel'), ('quote_dfs', 'QuoteSources'), ('_BrokerID', 'str'), ('_UserID', 'str'),
    ('_exception_queue', 'channel'), ('_BackSuccFail', 'replies'), ('_ReturnData', 'replies'),
    ('threads', 'list'), ('_Quote', 'dict'), ('_DepthMarketData', 'dict'), ('_UnsubQuote', 'set'),
    ('_OrderDict', 'dict'), ('_TradeDict', 'dict'), ('_PositionDetailDict', 'dict'), ('_OrderRef', 'int'),
    ('_nRequestID', 'int'), ('data_lock', 'lock'), ('_result_data', 'list'), ('_ProductPropertyDict', 'dict'),
    ('_ProductPropertyData', 'frame'), ('_Position', 'dict'), ('_AccountDict', 'Account'), ('_logfile', 'str'),
    ('_flowfile', 'str'), ('_s', 'str'), ('_is_login', 'bool'), ('TradingDay', 'str'),
    ('sendreqqry', 'worker'), ('sendrsp', 'worker'), ('newquote', 'worker'), ('testquote', 'worker'),
    ('reqoperation', 'worker'), ('savedata', 'worker'),
    ('sendreq', 'method'), ('get_symbol_marginrate', 'method'), ('get_symbol_commission', 'method'),
    ('get_quote', 'method'), ('insert_order', 'method'), ('ReqBack', 'method'), ('_ReqOperation', 'method'),
    ('_get_position', 'method'), ('get_position', 'method'), ('get_frozen_pos', 'method'),
    ('get_frozen_margin', 'method'), ('get_frozen_commission', 'method'), ('_NewQuote', 'method'),
    ('backtest_quote', 'method'), ('sort_by_datetime', 'method'), ('sort_by_date', 'method'),
    ('align_and_vstack', 'method'), ('get_symbol_trade', 'method'), ('get_symbol_order', 'method'),
    ('get_id_order', 'method'), ('get_trade_of_order', 'method'), ('get_order_of_trade', 'method'),
    ('get_order_risk', 'method'), ('get_option_royalty', 'method'), ('get_option_magin', 'method'),
    ('get_option_marginrate', 'method'), ('get_option_commission', 'method'), ('get_pos_margin', 'method'),
    ('get_trade_commission', 'method'), ('_calculate_trade_commission', 'method'),
    ('sort_by_datetime_and_tradeid', 'method'), ('get_position_ctp', 'method'), ('get_account', 'method'),
    ('get_comb_position', 'method'), ('_get__comb_position', 'method'), ('check_price', 'method'),
    ('get_symbols_info', 'method'), ('get_symbol_info', 'method'), ('get_symbol_option', 'method'),
    ('get_option', 'method'), ('spread_price', 'method'), ('_Join', 'method'),
]

# The dispatcher's operations with the request keys it reads, in order, and whether it gives
# `block` (True): the Python method of that name takes the same arguments first, then `block`.
BACKTEST_OPERATIONS = [
    ('get_symbol_info', ['InstrumentID'], False), ('get_account', [], False),
    ('get_symbol_trade', ['InstrumentID'], False),
    ('get_symbol_order', ['InstrumentID', 'OrderStatus', 'CombOffsetFlag', 'OrderMemo'], False),
    ('get_id_order', ['InstrumentID', 'order_id', 'OrderMemo'], False), ('get_trade_of_order', ['order_id'], False),
    ('get_order_risk', ['InstrumentID'], False), ('get_frozen_pos', ['InstrumentID'], False),
    ('get_frozen_margin', ['InstrumentID'], True),
    ('get_symbols_info', ['ProductID', 'ExchangeID', 'ProductClass', 'OptionsType'], False),
    ('get_symbol_option', ['UnderlyingInstrID', 'OptionsType'], False),
    ('get_option', ['underlying_price', 'price_level', 'group_option'], False),
    ('get_symbol_marginrate', ['InstrumentID'], True), ('get_symbol_commission', ['InstrumentID'], True),
    ('get_trade_commission', ['InstrumentID', 'TradeID'], True),
    ('get_option_marginrate', ['InstrumentID', 'InputPrice', 'UnderlyingPrice', 'HedgeFlag'], True),
    ('get_option_magin', ['InstrumentID', 'InputPrice', 'UnderlyingPrice', 'HedgeFlag'], True),
    ('get_option_commission', ['InstrumentID'], True), ('get_comb_position', ['CombInstrumentID', 'best_price'], True),
    ('get_quote', ['i'], False), ('insert_order', ['i'], False), ('get_position_ctp', ['InstrumentID'], False),
    ('spread_price', ['quote_leg1', 'quote_leg2'], False),
]


# The market-data back-test gateway's attributes in order, made without quote or subscription
# channels (those two are then None).
MD_BACKTEST_NAMES = [
    ('_BrokerID', 'str'), ('csvfiles', 'dict'), ('submap', 'dict'), ('_UserID', 'str'), ('_Password', 'str'),
    ('_AppID', 'str'), ('_AuthCode', 'str'), ('_MdFrontAddr', 'str'), ('quote_dfs', 'QuoteSources'),
    ('_nRequestID', 'int'), ('_quote_queue', 'NoneType'), ('_Subscribequeue', 'NoneType'), ('_Notify', 'dict'),
    ('_s', 'str'), ('_FTDmaxsize', 'RateTable'), ('_subsymbols', 'set'), ('_TimeFrequency', 'channel'),
    ('_RoadOne', 'channel'), ('_sendReqQryqueue', 'channel'), ('_sendOnRspqueue', 'channel'),
    ('_is_login', 'bool'), ('_Quote', 'dict'), ('_UnsubQuote', 'set'), ('threads', 'list'),
    ('_exception_queue', 'channel'), ('_ReqID', 'dict'), ('Disconnected', 'bool'), ('_nReason', 'dict'),
    ('_flowfile', 'str'), ('_logfile', 'str'), ('flowTrader', 'str'), ('blsProductionMode', 'bool'),
]


def test_every_name_of_both_back_test_gateways_is_there_and_of_its_kind(sample, tmp_path):
    from test_backtest_report import MD_ATTRIBUTES
    # Without rtn_queue nothing is pushed to the owner: the replay is paced by the engine alone
    # and has run once its thread ends, which sets TradingDay.
    ans = mirachannel.ThreadChan()
    bt = BackTest(**sample, result_file=str(tmp_path))
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=mirachannel.ThreadChan(), Notify={'ans_queue': ans},
                                       Subscribequeue=mirachannel.ThreadChan(), quote_queue=mirachannel.ThreadChan(),
                                       flowfile=str(tmp_path))
    md = futgate.MdBackTestApi(bt, Notify={'ans_queue': ans}, flowfile=str(tmp_path))
    try:
        assert eventually(lambda: not trader.testquote.is_alive())
        assert [n for n, _ in MD_BACKTEST_NAMES] == MD_ATTRIBUTES
        table = ([(trader, n, k) for n, k in TRADER_BACKTEST_NAMES] +
                 [(md, n, k) for n, k in MD_BACKTEST_NAMES] +
                 [(md, '_Join', 'method'), (md, 'ReqBack', 'method')])
        def kind(g, n):
            return kind_of(g, n) if hasattr(g, n) else 'missing'
        wrong = [(type(g).__name__, n, k, kind(g, n)) for g, n, k in table if kind(g, n) != k]
        assert wrong == []
        params = {name: list(inspect.signature(getattr(futgate.TraderBackTestApi, name)).parameters)[1:]
                  for name, _, _ in BACKTEST_OPERATIONS}
        wrong = [(name, params[name]) for name, keys, block in BACKTEST_OPERATIONS
                 if params[name][:len(keys) + block] != keys + ['block'] * block]
        assert wrong == []
        assert callable(futgate.logs_txt)
    finally:
        trader.close()
