"""A spread's money in the back-test, end to end (real threads, real polars, real files): its open
checked as live order entry checks it, each leg at its latest replayed price on the side it
trades; its lots holding what the simulated front holds for them, the larger of the legs'
margins, and paying both legs' fees; a spread whose legs the replay has not priced refused, naming
the leg; its price never made of absent legs; a held spread valued at its legs' last prices.

The strategy is scenarios/backtest_spread_money.py, run here in the test's process and, as a user
runs it, in a subprocess. Its frames: m2705 and m2709 (DCE, multiplier 10, margin ratio 0.09, 1.51
a lot, the sample's rates) at 2950 / 3050, then 2960 / 3055, then, on the next trading day, 2980
/ 3040, each instant before the spread's row (-100, -95, -60); the order goes at the spread's
first notice, at -100. Figures worked by hand:
- one lot bought holds the larger of 0.09 x 2950 x 10 = 2655 (m2705 long) and 0.09 x 3050 x 10 =
  2745 (m2709 short), 2745; sold, 2745 on m2709 long as well; fees 1.51 + 1.51 = 3.02;
- the check, as live order entry's, sums the legs: 2655 + 1.51 + 2745 + 1.51 = 5403.02 a lot;
  on 1,000,000, 185 lots pass (999,558.7) and 186 are refused at the second leg (1,004,961.72);
- at the end the spread stands at 2980 - 3040 = -60: +400 a lot bought, -400 sold; the new day
  leaves the margin the fill held (never the spread's own ratio x its price, below zero).
"""
import importlib
import json
import os
import re
import subprocess
import sys

import pytest

import futgate
from stratafold import mirachannel

from helpers import eventually

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scenarios')


def _script(name):
    sys.path.insert(0, os.path.abspath(SCRIPTS))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.pop(0)


money = _script('backtest_spread_money')
diff = _script('simfront_books_differential')
SPREAD = money.SPREAD
REFUSED = re.compile(r':可用资金不足,可用资金:([-+\d.e]+),下单保证金/权利金([-+\d.e]+),下单参数:')


def refusal_figures(text):
    """(available, required) of a funds refusal."""
    m = REFUSED.search(text)
    assert m, text
    return float(m.group(1)), float(m.group(2))


# capital, the spread's own margin ratio (the sample's 0.0, or 0.09), direction, lots, and either
# the refusal's (available, required) or the fill's (CurrMargin, fees, end Balance, end Available).
OPEN_CASES = [
    (1e6, 0.0, 'Buy', 1, None, (2745.0, 3.02, 1_000_396.98, 997_251.98)),
    (1e6, 0.09, 'Buy', 1, None, (2745.0, 3.02, 1_000_396.98, 997_251.98)),
    (1e6, 0.0, 'Sell', 1, None, (2745.0, 3.02, 999_596.98, 996_851.98)),
    (1e6, 0.09, 'Sell', 1, None, (2745.0, 3.02, 999_596.98, 996_851.98)),
    # 185 x 2745 held, 185 x 3.02 paid; +-74,000 at the end.
    (1e6, 0.0, 'Buy', 185, None, (507_825.0, 558.7, 1_073_441.3, 491_616.3)),
    (1e6, 0.09, 'Sell', 185, None, (507_825.0, 558.7, 925_441.3, 417_616.3)),
    # Beyond the funds: refused at the second leg, both legs summed; 10,000 already at the first.
    (1e6, 0.0, 'Buy', 186, (1e6, 1_004_961.72), None),
    (1e6, 0.09, 'Sell', 186, (1e6, 1_004_961.72), None),
    (1e6, 0.09, 'Buy', 10_000, (1e6, 26_565_100.0), None),
    # Capital 100: one lot's first leg alone needs 2656.51; nothing is paid, Balance stays 100.
    (100.0, 0.0, 'Buy', 1, (100.0, 2656.51), None),
    (100.0, 0.0, 'Buy', 100, (100.0, 265_651.0), None),
    (100.0, 0.09, 'Sell', 100, (100.0, 265_651.0), None),
]


@pytest.mark.parametrize('capital,rate,direction,volume,refused,filled', OPEN_CASES,
                         ids=['%g-%g-%s-%d' % c[:4] for c in OPEN_CASES])
def test_a_spreads_open_is_checked_and_held_by_its_legs(tmp_path, capital, rate, direction, volume, refused, filled):
    seen = money.run(*money.open_case(capital, rate), (direction, volume, 1), str(tmp_path))
    if refused:
        assert seen['answer'] != 'filled'
        assert refusal_figures(seen['answer']) == pytest.approx(refused, abs=1e-6)
        assert seen['end'] == {'CurrMargin': 0.0, 'Balance': capital, 'Available': capital, 'Commission': 0.0}
    else:
        margin, fees, balance, available = filled
        assert seen['answer'] == 'filled'
        assert seen['after']['CurrMargin'] == pytest.approx(margin, abs=1e-6)
        assert seen['after']['Commission'] == pytest.approx(fees, abs=1e-9)
        assert seen['after']['Balance'] == pytest.approx(capital - fees, abs=1e-6)  # valued at its price at once
        end = seen['end']
        assert (end['CurrMargin'], end['Balance'], end['Available']) == pytest.approx((margin, balance, available),
                                                                                     abs=1e-6)
        assert seen['end_row'] == pytest.approx({k: end[k] for k in ('CurrMargin', 'Balance', 'Available')})
    assert seen['summary_end_equity'] == pytest.approx(seen['end']['Balance'], abs=0.005)
    # No notice and no result row ever held a negative margin, nor a Balance below 0.
    assert seen['least_margin'] >= 0.0 and seen['least_balance'] >= 0.0, seen


def test_a_spread_replayed_without_its_legs_keeps_its_frames_price(tmp_path):
    # The sample's spread frame alone: every quote notice, and get_quote at each, carry the
    # frame's own LastPrice (its legs asked for first: blank quotes, no price); its open cannot
    # be costed and is refused, naming its first leg; nothing is paid.
    sample_rows = money.alone_case()[1][0]['LastPrice'].to_list()
    seen = money.run(*money.alone_case(), ('Buy', 1, 1), str(tmp_path), ask_legs=True)
    assert len(sample_rows) == 80
    assert seen['notice_prices'] == sample_rows
    assert seen['quote_prices'] == sample_rows
    assert '组合合约子合约m2705在回放中尚无行情' in seen['answer'], seen['answer']
    assert seen['end'] == {'CurrMargin': 0.0, 'Balance': 2_000_000.0, 'Available': 2_000_000.0, 'Commission': 0.0}


def test_a_held_spread_is_valued_when_its_legs_rows_move_it(tmp_path):
    # The spread's row of each instant before its legs' rows; its own column one instant behind.
    # Its notices: -100 (no leg replayed yet: its own), -100 (legs 3000 - 3100), -90 (3010 -
    # 3100). 10,000 lots bought at its second notice, -100 (no margin ratio on the legs; fees 0.0
    # + 1.5 a lot: 15,000). The legs' last rows, 3020 - 3100 = -80, give (-80 + 100) x 10 x 10,000
    # = 2,000,000: Balance 2,000,000 - 15,000 + 2,000,000 = 3,985,000 in the account, the end row
    # and the summary (valued at the row before, -90, it read 2,985,000). Available keeps the gain
    # out: 1,985,000.
    seen = money.run(*money.late_case(), ('Buy', 10_000, 2), str(tmp_path))
    assert seen['answer'] == 'filled'
    assert seen['notice_prices'] == [-100.0, -100.0, -90.0]
    assert seen['end'] == {'CurrMargin': 0.0, 'Balance': 3_985_000.0, 'Available': 1_985_000.0, 'Commission': 15_000.0}
    assert seen['end_row'] == {'CurrMargin': 0.0, 'Balance': 3_985_000.0, 'Available': 1_985_000.0}
    assert seen['summary_end_equity'] == 3_985_000.0


# As a user runs it: the script in a subprocess, one case of each behaviour above.
SCRIPT_RUNS = [
    (['open', '--capital', '100', '--volume', '100'], lambda d: refusal_figures(d['answer']) == (100.0, 265651.0)
     and d['end']['Balance'] == 100.0 and d['least_balance'] == 100.0),
    (['open', '--spread-rate', '0.09', '--volume', '10000'],
     lambda d: refusal_figures(d['answer'])[1] == 26565100.0 and d['least_margin'] == 0.0),
    (['open', '--direction', 'Sell'], lambda d: d['after']['CurrMargin'] == 2745.0 and d['end']['Balance'] == 999596.98),
    (['alone'], lambda d: '组合合约子合约m2705' in d['answer'] and -100.0 == d['notice_prices'][0]
     and 0.0 not in d['notice_prices'] and d['end']['Balance'] == 2e6),
    (['late', '--volume', '10000'], lambda d: d['end']['Balance'] == d['end_row']['Balance']
     == d['summary_end_equity'] == 3985000.0),
]


@pytest.mark.parametrize('args,holds', SCRIPT_RUNS, ids=[' '.join(r[0]) for r in SCRIPT_RUNS])
def test_the_script_as_a_user_runs_it(args, holds):
    run = subprocess.run([sys.executable, os.path.join(SCRIPTS, 'backtest_spread_money.py'), *args],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith('RESULT ')]
    assert len(lines) == 1, run.stdout
    seen = json.loads(lines[0][len('RESULT '):])
    assert holds(seen), seen
    assert '回测结果:' in run.stdout


def spread_request(direction, volume, price, **more):
    return dict({'InstrumentID': SPREAD, 'ExchangeID': 'DCE', 'LimitPrice': price, 'Volume': volume,
                 'Direction': direction, 'Offset': 'Open', 'HedgeFlag': '1', 'avoid_self_trade': False,
                 'advanced': None, 'OrderMemo': 'spread'}, **more)


# The live trader against the simulated front on 127.0.0.1 (the shipped world: m2705 at 2950, ask
# 2950, bid 2949; m2709 at 3050, ask 3050, bid 3049; Available about 1.75 million), and the
# back-test with its legs at the same prices. Beyond the funds (500 lots, the world's largest
# limit order; the back-test's capital 2,000,000) both refuse at the second leg, 500 x 5403.02 =
# 2,701,510. One lot: the front fills a spread's first leg at its touch and the second at the
# spread's touch, so bought, m2705 at 2950 and m2709 sold at 3049 (0.09 x 3049 x 10 = 2744.1, the
# larger); sold, m2705 at 2949 and m2709 bought at 3050 (2745.0). The back-test with its legs
# replayed at those prices holds the same, and both pay 1.51 + 1.51.
LIVE_CASES = [('Buy', 200.0, (2950.0, 3049.0), 2744.1), ('Sell', -200.0, (2949.0, 3050.0), 2745.0)]


@pytest.mark.parametrize('direction,price,legs,held', LIVE_CASES, ids=[c[0] for c in LIVE_CASES])
def test_the_same_money_as_the_live_trader_against_the_front(tmp_path, fast_api, direction, price, legs, held):
    backtest = money.run(*money.open_case(1e6, 0.09, legs), (direction, 1, 1), str(tmp_path / 'backtest'))
    beyond = money.run(*money.open_case(2e6, 0.09), (direction, 500, 1), str(tmp_path / 'beyond'))
    assert backtest['after']['CurrMargin'] == pytest.approx(held, abs=1e-6)
    assert backtest['after']['Commission'] == pytest.approx(3.02, abs=1e-9)
    s = diff.Session(str(tmp_path))
    try:
        s.ready()
        q1, q2 = s.trader._Quote['m2705'], s.trader._Quote['m2709']
        assert (q1['LastPrice'], q2['LastPrice']) == (2950.0, 3050.0)
        refused = s.trader.insert_order(spread_request(direction, 500, price))
        assert isinstance(refused, str), refused
        assert refusal_figures(refused)[1] == pytest.approx(refusal_figures(beyond['answer'])[1], abs=1e-6)
        assert refusal_figures(refused)[1] == pytest.approx(2_701_510.0, abs=1e-6)
        before = s.front._in_process().account()
        own_before = s.trader.get_pos_margin()
        answer = s.trader.insert_order(spread_request(direction, 1, price))
        assert isinstance(answer, dict), answer
        order_id = next(iter(answer))
        assert diff.wait_for(lambda: s.trader._OrderDict[order_id]['OrderStatus'] == '0')
        assert diff.wait_for(lambda: diff.settled(s))
        assert diff.wait_for(lambda: diff.account_agrees(s), 30)
        sys_id = s.trader._OrderDict[order_id]['OrderSysID']
        traded = {t['InstrumentID']: t['Price'] for t in s.trader._TradeDict.values() if t.get('OrderSysID') == sys_id}
        assert traded == {'m2705': legs[0], 'm2709': legs[1]}
        after = s.front._in_process().account()
        assert after['CurrMargin'] - before['CurrMargin'] == pytest.approx(held, abs=1e-6)
        assert after['Commission'] - before['Commission'] == pytest.approx(3.02, abs=1e-9)
        assert eventually(lambda: s.trader.get_account()['CurrMargin'] == after['CurrMargin'])
        # The trader's own figures, not only the front's: the margin its position records sum to
        # and the fee it books for each leg's trade.
        assert eventually(lambda: s.trader.get_pos_margin() - own_before == pytest.approx(held, abs=1e-6))
        fees = {t['InstrumentID']: s.trader.get_trade_commission(t['InstrumentID'], t['TradeID'], True)
                for t in s.trader._TradeDict.values() if t.get('OrderSysID') == sys_id}
        assert fees == {'m2705': pytest.approx(1.51, abs=1e-9), 'm2709': pytest.approx(1.51, abs=1e-9)}
    finally:
        s.close()


# One held spread, two lots long bought at -100 (m2705 less m2709, DCE, multiplier 10), valued the
# same by the live trader against the front and by the back-test, as a broker's statement values
# it: each leg at its LastPrice, so (leg 1 - leg 2 + 100) x 2 x 10. The legs' book levels and the
# spread's own quote move apart from it and change nothing:
#   legs 2960 / 3040 (bid 2955 ask 2965 / bid 3035 ask 3045), own quote -40 (bid -45, ask -35):
#     -80, so (-80 + 100) x 20 = 400 (the close-out levels 2955 - 3045 = -90 would give 200, the
#     own quote -40 1,200);
#   legs 2970 / 3020 (bid 2960 ask 2980 / bid 3010 ask 3030), own quote still -40: -50, 1,000
#     (close-out 2960 - 3030 = -70: 600).
HELD_SPREAD_STEPS = [
    ({'m2705': (2960.0, 2955.0, 2965.0), 'm2709': (3040.0, 3035.0, 3045.0), SPREAD: (-40.0, -45.0, -35.0)}, 400.0),
    ({'m2705': (2970.0, 2960.0, 2980.0), 'm2709': (3020.0, 3010.0, 3030.0), SPREAD: (-40.0, -45.0, -35.0)}, 1000.0),
]


def _held_spread_backtest(folder):
    """The back-test: the legs and the spread (the legs' rows first at each instant) at 2950 /
    3050 / -100, then the steps; two lots bought at -100 at the spread's first notice. The
    spread's position_profit_long and LastPrice at each later notice of the spread."""
    import datetime as dt
    import polars as pl
    from stratafold.backtest import BackTest
    first = {'m2705': (2950.0, 2949.0, 2950.0), 'm2709': (3050.0, 3049.0, 3050.0), SPREAD: (-100.0, -101.0, -99.0)}
    instants = [first] + [prices for prices, _ in HELD_SPREAD_STEPS]
    times = [dt.datetime(2026, 12, 11, 21, n) for n in range(len(instants))]

    def frame(iid):
        rows = [prices[iid] for prices in instants]
        return pl.DataFrame({'InstrumentID': [iid] * len(rows), 'TradingDay': ['20261214'] * len(rows),
                             'datetime': times, 'LastPrice': [r[0] for r in rows],
                             'BidPrice1': [r[1] for r in rows], 'AskPrice1': [r[2] for r in rows]})
    infos = {'m2705': money.future(1.51, 0.09), 'm2709': money.future(1.51, 0.09),
             SPREAD: money.future(0.0, 0.0, '3')}
    bt = BackTest(symbol_infos=infos, balance=1e6, data_dfs=[frame('m2705'), frame('m2709'), frame(SPREAD)],
                  result_file=folder)
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=folder)
    seen = []
    try:
        assert notify['ans_queue'].get(timeout=30) is True
        while True:
            n = notify['quote_queue'].get(timeout=30)
            if 'backtestfinished' in n:
                break
            q = n['quote']
            if q['InstrumentID'] != SPREAD:
                continue
            if not seen:
                req.put(dict(spread_request('Buy', 2, -100.0, _signal_quote=q), reqfuncname='insert_order', ReqID=1))
                assert isinstance(notify['ans_queue'].get(timeout=30)[1], dict)
            position = trader.get_position(SPREAD)
            seen.append((position['position_profit_long'], trader.get_quote({'InstrumentID': SPREAD})['LastPrice'],
                         trader.get_account()['Balance']))
            while not notify['rtn_queue'].empty():
                notify['rtn_queue'].get(timeout=5)
    finally:
        req.put('exception')
        trader.close()
    return seen


def _held_spread_live(folder):
    """The live trader over the shipped world, which holds the same two lots (m2705 long at 2940,
    m2709 short at 3040, opened together: -100): the spread's position_profit_long and LastPrice
    once each step's quotes are in."""
    os.makedirs(folder, exist_ok=True)
    s = diff.Session(folder)
    seen = []
    try:
        s.ready()
        t = s.trader
        held = t.get_position(SPREAD)
        assert (held['pos_long'], held['position_price_long']) == (2, -100.0), held
        for prices, _ in HELD_SPREAD_STEPS:
            for iid, (last, bid, ask) in prices.items():
                volume = s.front.quote(iid)['Volume'] + 1
                s.front.push_depth(iid, LastPrice=last, BidPrice1=bid, AskPrice1=ask, Volume=volume)
                assert diff.wait_for(lambda: t._Quote[iid]['Volume'] == volume), iid
            expected = (prices['m2705'][0] - prices['m2709'][0] + 100) * 20
            # Waited for: the record may be written a moment after the quote is cached.
            assert diff.wait_for(lambda: t.get_position(SPREAD)['position_profit_long'] == expected)
            seen.append((t.get_position(SPREAD)['position_profit_long'], t.get_quote({'InstrumentID': SPREAD})['LastPrice']))
    finally:
        s.close()
    return seen


def test_a_held_spread_is_valued_at_its_legs_last_prices_live_and_in_the_back_test(tmp_path, fast_api):
    hand = [profit for _, profit in HELD_SPREAD_STEPS]
    backtest = _held_spread_backtest(str(tmp_path / 'backtest'))
    # The fill at -100, valued at once at 2950 - 3050 = -100: nothing; then the steps. Balance is
    # the capital less both legs' fees (2 x (1.51 + 1.51)) plus the profit.
    assert [p for p, _, _ in backtest] == [0.0] + hand
    assert [last for _, last, _ in backtest] == [-100.0, -80.0, -50.0]
    assert [b for _, _, b in backtest] == pytest.approx([1e6 - 6.04 + p for p in [0.0] + hand], abs=1e-6)
    live = _held_spread_live(str(tmp_path / 'live'))
    assert live == [(p, last) for (p, last, _) in backtest[1:]]
