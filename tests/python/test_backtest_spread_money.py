"""A spread's money in the back-test, end to end (real threads, real polars, real files): its open
checked as live order entry checks it, each leg at its latest replayed price on the side it
trades; its lots holding what the simulated front holds for them, the larger of the legs'
margins, and paying both legs' fees; a spread whose legs the replay has not priced refused, naming
the leg; its price never made of absent legs; a held spread valued at its legs' last prices.

The strategy is scripts/backtest_spread_money.py, run here in the test's process and, as a user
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

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts')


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
