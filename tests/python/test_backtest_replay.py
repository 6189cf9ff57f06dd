"""The lock-step replay of TraderBackTestApi end to end over the shipped sample (real threads, real
polars, real files): a strategy thread on Notify opens and closes through Reqqueue while the quotes
come in step order; an owner that stops taking quote notices holds the replay; one day row per
trading day; the end notice once; the progress figures in the captured console output."""
import os
import threading
import time

import polars as pl
import pytest

import futgate
from stratafold import mirachannel
from stratafold.backtest import BackTest, load_backtest_data

from helpers import eventually

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')
END = {'backtestfinished': 'backtestfinished', 'return': True}


@pytest.fixture(scope='module')
def sample():
    return load_backtest_data(SAMPLE)


def backtest(sample, tmp_path, data_dfs=None):
    frames = sample['data_dfs'] if data_dfs is None else data_dfs
    times = pl.concat([f.select('datetime') for f in frames])['datetime']
    return BackTest(symbol_infos=sample['symbol_infos'], balance=sample['balance'], data_dfs=frames,
                    start_datetime=times.min(), end_datetime=times.max(), result_file=str(tmp_path))


def chans():
    return {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}


def order(quote, direction, offset):
    return {'reqfuncname': 'insert_order', 'InstrumentID': quote['InstrumentID'], 'ExchangeID': quote['ExchangeID'],
            'LimitPrice': quote['AskPrice1'] if direction == 'Buy' else quote['BidPrice1'], 'Volume': 1,
            'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', '_signal_quote': quote}


def run_trader(bt, notify, req, tmp_path, quote_queue):
    return futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify, quote_queue=quote_queue,
                                     flowfile=str(tmp_path))


def test_a_strategy_opens_and_closes_on_the_replayed_quotes(sample, tmp_path):
    bt = backtest(sample, tmp_path)
    notify, req, quotes_in = chans(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    seen = {'quotes': [], 'answers': []}

    def strategy():
        ans, rtn, quote = notify['ans_queue'], notify['rtn_queue'], notify['quote_queue']
        seen['ready'] = ans.get(timeout=20)
        seen['start'] = [rtn.get(timeout=5) for _ in range(3)]
        rb = 0
        while True:
            n = quote.get(timeout=20)
            if 'backtestfinished' in n:
                seen['end'] = n
                break
            q = n['quote']
            seen['quotes'].append((q['InstrumentID'], q['datetime']))
            if q['InstrumentID'] == 'rb2705':
                rb += 1
                if rb in (3, 20):  # open on an early quote, close on a later one of the same day
                    req.put(dict(order(q, 'Buy' if rb == 3 else 'Sell', 'Open' if rb == 3 else 'CloseToday'),
                                 ReqID=rb))
                    seen['answers'].append(ans.get(timeout=20))
        req.put('exception')

    thread = threading.Thread(target=strategy)
    thread.start()
    trader = run_trader(bt, notify, req, tmp_path, quotes_in)
    try:
        thread.join(60)
        assert not thread.is_alive()
        assert seen['ready'] is True
        assert [list(n)[0] for n in seen['start']] == ['instruments', 'pos', 'account']
        assert seen['end'] == END
        # The quotes came in replay order: each instrument's by time stamp, every row once (a
        # leg's row also pushes the cached combination quote it refreshed).
        for ins in {i for i, _ in seen['quotes']}:
            stamps = [t for i, t in seen['quotes'] if i == ins]
            assert stamps == sorted(stamps), ins
            frame = next(f for f in sample['data_dfs'] if f['InstrumentID'][0] == ins)
            assert set(stamps) == set(frame['datetime'].to_list()), ins
        # Both orders filled.
        assert [list(a)[0] for a in seen['answers']] == [3, 20]
        assert all(isinstance(a[k], dict) for a, k in zip(seen['answers'], (3, 20))), seen['answers']
        assert trader.get_position('rb2705')['pos_long'] == 0
        # The report comes once the engine forwarded the end; then one day row per trading day.
        assert eventually(lambda: not trader.testquote.is_alive())
        rows = trader._result_data
        days = [r['TradingDay'] for r in rows if r['ctp_datetime'] is not None and r['Direction'] == '']
        assert days == ['20261214', '20261215']
        assert [r['CombOffsetFlag'] for r in rows if r['Direction']] == ['Open', 'CloseToday']
        assert trader.TradingDay == '20261215'
        assert os.path.exists(os.path.join(str(tmp_path), 'backtest_result.csv'))
        assert notify['quote_queue'].empty()  # the end notice came once
        assert bt.data_dfs == []
    finally:
        trader.close()


def test_an_owner_that_stops_taking_quote_notices_holds_the_replay(sample, tmp_path):
    bt = backtest(sample, tmp_path)
    notify, req, quotes_in = chans(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = run_trader(bt, notify, req, tmp_path, quotes_in)
    try:
        quote = notify['quote_queue']
        for _ in range(5):
            assert 'quote' in quote.get(timeout=20)
        time.sleep(0.3)
        # The channels are looked at one after the other: at most three notices and one row wait.
        assert quote.qsize() <= 3
        assert quotes_in.qsize() <= 1
        assert trader.testquote.is_alive()
        # Taking again lets the replay run to its end; the end notice comes once, last.
        taken = []
        while not taken or taken[-1] != END:
            taken.append(quote.get(timeout=20))
        assert taken.count(END) == 1
        assert eventually(lambda: not trader.testquote.is_alive())
        assert quote.empty()
    finally:
        trader.close()


@pytest.mark.parametrize('steps,at,figure', [(10, 7, '70.0'), (3, 1, '33.33'), (100, 29, '28.999999999999996')])
def test_progress_figures_in_the_console_output(sample, tmp_path, capfd, steps, at, figure):
    # The sample's frames cut at the instant that makes `steps` steps of their common time axis.
    axis = pl.concat([f.select('datetime') for f in sample['data_dfs']]).unique().sort('datetime')['datetime']
    last = axis[steps - 1]
    frames = [f.filter(pl.col('datetime') <= last) for f in sample['data_dfs']]
    bt = backtest(sample, tmp_path, data_dfs=[f for f in frames if f.height])
    notify, req, quotes_in = chans(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = run_trader(bt, notify, req, tmp_path, quotes_in)
    try:
        taken = []
        while not taken or taken[-1] != END:
            taken.append(notify['quote_queue'].get(timeout=20))
        assert eventually(lambda: not trader.testquote.is_alive())
    finally:
        trader.close()
    out = capfd.readouterr().out
    assert '\r回测行情发送进度:%s%%\r' % figure in out
    assert out.count('回测行情发送进度:') == steps
    sources = len([f for f in frames if f.height])
    assert '\r回测行情发送进度:100.0%%\r回测行情发送完毕,数据总量:%d,用时:' % (steps * sources) in out
