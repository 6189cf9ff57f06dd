"""Back-test money as a broker holds it: a fill valued at once on the row it was decided on, a sold
option's hold beside another position's gain, a sale added to a sold side held at 0. Each case runs
as a user runs a back-test: a script in a process of its own, over frames of its own (the four
columns a frame needs), the replay on real threads, the result file read back with polars and the
printed summary parsed. Every figure is worked by hand in the comments.
"""
import json
import math
import subprocess
import sys
import textwrap

import polars as pl
import pytest

# The instruments: rb2705 (10 a lot, margin 0.1 of the price, fee 2 a lot) and a call c2900 (10 a
# lot, fee 1 a lot; a sold lot's margin the larger of premium + FixedMargin and MiniMargin).
# The frames hold InstrumentID, TradingDay, datetime and LastPrice only: no limits, so a lot is
# valued at LastPrice. Rows are one second apart, one source per instrument on the common axis.
# A plan is {instrument: [LastPrice per step, None where it has no row]} and its orders
# {(instrument, step): (Direction, Offset, price)}, each decided on that row's quote notice (direct
# calls, or put on Reqqueue). The script prints one line 'RESULT <json>': per quote notice the
# account the strategy held after it (and after its orders' answers), the account right after
# each fill, the final account, the result file's last row and the printed summary's end equity.
SCRIPT = textwrap.dedent(r"""
    import datetime as dt, json, math, sys
    import polars as pl
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest
    plan, orders, capital, folder, road, fixed, mini = json.loads(sys.argv[1])
    orders = {tuple(k.split('@')): v for k, v in orders.items()}
    infos = {
        'rb2705': {'ExchangeID': 'SHFE', 'ProductClass': '1', 'OptionsType': '', 'VolumeMultiple': 10,
                   'PriceTick': 1.0, 'StrikePrice': 0.0, 'OpenRatioByMoney': 0.1, 'OpenRatioByVolume': 2.0},
        'c2900': {'ExchangeID': 'DCE', 'ProductClass': '2', 'OptionsType': '1', 'VolumeMultiple': 10,
                  'PriceTick': 0.5, 'StrikePrice': 2900.0, 'OpenRatioByMoney': 0.0, 'OpenRatioByVolume': 1.0,
                  'FixedMargin': fixed, 'MiniMargin': mini, 'Royalty': 0.0, 'ExchFixedMargin': 0.0,
                  'ExchMiniMargin': 0.0, 'CloseRatioByMoney': 0.0, 'CloseRatioByVolume': 1.0,
                  'CloseTodayRatioByMoney': 0.0, 'CloseTodayRatioByVolume': 1.0, 'StrikeRatioByMoney': 0.0,
                  'StrikeRatioByVolume': 1.0},
    }
    start = dt.datetime(2026, 12, 14, 9, 0, 0)
    frames = []
    for iid, prices in plan.items():
        steps = [n for n, p in enumerate(prices) if p is not None]
        frames.append(pl.DataFrame({'InstrumentID': [iid] * len(steps), 'TradingDay': ['20261214'] * len(steps),
                                    'datetime': [start + dt.timedelta(seconds=n) for n in steps],
                                    'LastPrice': [float(prices[n]) for n in steps]}))
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', BackTest(symbol_infos=infos, balance=capital, data_dfs=frames,
                                                            result_file=folder),
                                       Reqqueue=req, Notify=notify, quote_queue=mirachannel.ThreadChan(),
                                       flowfile=folder)
    def figures(account):
        return {k: account[k] for k in ('Balance', 'Available', 'CurrMargin', 'PositionProfit')}
    seen, fills, refused, latest, taken, sent = [], [], [], {}, {}, 0
    assert notify['ans_queue'].get(timeout=60) is True
    def take_rtn():
        while not notify['rtn_queue'].empty():
            latest.update(notify['rtn_queue'].get_nowait())
    while 'backtestfinished' not in (notice := notify['quote_queue'].get(timeout=60)):
        take_rtn()
        q = notice['quote']
        iid = q['InstrumentID']
        n = [k for k, p in enumerate(plan[iid]) if p is not None][taken.get(iid, 0)]
        taken[iid] = taken.get(iid, 0) + 1
        todo = orders.get((iid, str(n)))
        if todo:
            direction, offset, price = todo
            order = {'InstrumentID': iid, 'ExchangeID': infos[iid]['ExchangeID'], 'LimitPrice': float(price),
                     'Volume': 1, 'Direction': direction, 'Offset': offset, 'HedgeFlag': '1',
                     'avoid_self_trade': False, 'advanced': None, 'OrderMemo': '', '_signal_quote': q}
            if road == 'call':
                answer = trader.insert_order(order)
            else:
                sent += 1
                req.put(dict(order, reqfuncname='insert_order', ReqID=sent))
                while sent not in (answer := notify['ans_queue'].get(timeout=60)):
                    pass
                answer = answer[sent]
            take_rtn()
            if isinstance(answer, dict):
                fills.append([iid, n, figures(latest['account']), latest['pos'][iid]['margin']])
            else:
                refused.append([iid, n, answer])
        seen.append([iid, n, figures(latest['account'])])
    trader.close()
    last = pl.read_csv(folder + '/backtest_result.csv').row(-1, named=True)
    print('RESULT ' + json.dumps({'seen': seen, 'fills': fills, 'refused': refused,
                                  'final': figures(trader.get_account()),
                                  'end_row': figures(last)}), flush=True)
""")


def run(plan, orders, capital, tmp_path, road, fixed=2000.0, mini=1000.0, refusals=False):
    folder = str(tmp_path)
    arg = json.dumps([plan, {'@'.join(map(str, k)): v for k, v in orders.items()}, capital, folder, road,
                      fixed, mini])
    done = subprocess.run([sys.executable, '-c', SCRIPT, arg], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.split('RESULT ', 1)[1].splitlines()[0])
    assert refusals or result['refused'] == [], result['refused']
    summary = done.stdout.split('回测结果:\n', 1)[1].split('\n', 1)[0]
    result['summary'] = eval(summary, {'__builtins__': {}, 'nan': math.nan, 'inf': math.inf})
    return result


ROADS = ['call', 'reqqueue']


# A fill away from LastPrice. 1 rb2705 bought at 2990 on a row whose LastPrice is 3000
# (capital 100,000): it is worth (3000 - 2990) x 10 = 100 at once, less the fee 2: Balance
# 100,098; Available 100,098 - 100 (a gain is held back) - 2,990 (0.1 x 2990 x 10) = 97,008.
# Bought on the first row, every later row (all at 3000) shows the same; bought on the last row,
# the final account, the result file's end row and the summary's 期末权益 hold 100,098 too (no
# later row would value it).
@pytest.mark.parametrize('road', ROADS)
@pytest.mark.parametrize('at', [0, 2], ids=['first row', 'last row'])
def test_a_fill_away_from_the_last_price_is_valued_at_once(tmp_path, road, at):
    r = run({'rb2705': [3000, 3000, 3000]}, {('rb2705', at): ('Buy', 'Open', 2990)}, 100000, tmp_path, road)
    after = {'Balance': 100098.0, 'Available': 97008.0, 'CurrMargin': 2990.0, 'PositionProfit': 100.0}
    assert r['fills'] == [['rb2705', at, after, 2990.0]]
    assert [s[2] for s in r['seen'][at:]] == [after] * (3 - at)
    assert r['final'] == r['end_row'] == after
    assert r['summary']['期末权益'] == 100098.0


# A sold call beside a future's gain, every other price still (capital 1,000,000):
#   step 0: rb2705 bought at 3000 (margin 3,000, fee 2: Available 996,998); c2900 sold at 80 (premium 800, margin
#           800 + 2,000 = 2,800, held less the premium: 2,000; fee 1). Balance 999,997;
#           CurrMargin 5,000; Available 994,997.
#   step 1: rb2705 at 3100: +1,000, held back. Balance 1,000,997; Available 994,997.
#   step 2: c2900 at 90: the sold lot loses 100, its hold 2,000 - 100 = 1,900. Balance 1,000,897,
#           PositionProfit 900, CurrMargin 4,900. The gain held back stays 1,000 (the option's
#           loss is in its hold already): Available 1,000,897 - 1,000 - 4,900 = 994,997.
#   step 3: c2900 at 100: loss 200, hold 1,800: Balance 1,000,797, Available 994,997 (it rose to
#           995,197 when the 1,000 gain was netted with the 200 loss the hold had taken off).
# Alone (no rb2705) the option's loss leaves Available flat as well: 999,999 - 2,000 = 997,999.
@pytest.mark.parametrize('road', ROADS)
def test_a_sold_options_loss_beside_a_gain_never_raises_available(tmp_path, road):
    plan = {'rb2705': [3000, 3100, None, None], 'c2900': [80, None, 90, 100]}
    orders = {('rb2705', 0): ('Buy', 'Open', 3000), ('c2900', 0): ('Sell', 'Open', 80)}
    r = run(plan, orders, 1000000, tmp_path, road)
    after = [{'Balance': 999997.0, 'Available': 994997.0, 'CurrMargin': 5000.0, 'PositionProfit': 0.0},
             {'Balance': 1000997.0, 'Available': 994997.0, 'CurrMargin': 5000.0, 'PositionProfit': 1000.0},
             {'Balance': 1000897.0, 'Available': 994997.0, 'CurrMargin': 4900.0, 'PositionProfit': 900.0},
             {'Balance': 1000797.0, 'Available': 994997.0, 'CurrMargin': 4800.0, 'PositionProfit': 800.0}]
    rb_alone = {'Balance': 999998.0, 'Available': 996998.0, 'CurrMargin': 3000.0, 'PositionProfit': 0.0}
    assert [s[2] for s in r['seen']] == [rb_alone, after[0], after[1], after[2], after[3]]
    assert r['final'] == r['end_row'] == after[3]
    assert r['summary']['期末权益'] == 1000797.0

    alone = run({'c2900': [80, 90, 100]}, {('c2900', 0): ('Sell', 'Open', 80)}, 1000000, tmp_path / 'alone', road)
    assert [s[2]['Available'] for s in alone['seen']] == [997999.0] * 3


# The same rule holds a bought call's loss beside the gain (its hold, the premium 800, falls to
# the lots' worth as they lose, and that loss is no more netted with the gain): rb2705 bought at
# 3000, c2900 bought at 80 (capital 1,000,000):
#   step 0: Balance 999,997, CurrMargin 3,000 + 800, Available 996,197.
#   step 1: rb2705 at 3100: Balance 1,000,997, gain 1,000 held back: Available 996,197.
#   step 2: c2900 at 70: loss 100, hold 700: Balance 1,000,897, Available 996,197 (was 996,297).
#   step 3: c2900 at 60: loss 200, hold 600: Balance 1,000,797, Available 996,197 (was 996,397).
@pytest.mark.parametrize('road', ROADS)
def test_a_bought_options_loss_beside_a_gain_never_raises_available(tmp_path, road):
    plan = {'rb2705': [3000, 3100, None, None], 'c2900': [80, None, 70, 60]}
    orders = {('rb2705', 0): ('Buy', 'Open', 3000), ('c2900', 0): ('Buy', 'Open', 80)}
    r = run(plan, orders, 1000000, tmp_path, road)
    assert [(s[2]['Balance'], s[2]['Available'], s[2]['CurrMargin']) for s in r['seen'][1:]] == [
        (999997.0, 996197.0, 3800.0), (1000997.0, 996197.0, 3800.0), (1000897.0, 996197.0, 3700.0),
        (1000797.0, 996197.0, 3600.0)]
    assert r['final'] == r['end_row'] == r['seen'][-1][2]


# The open's funds check holds back the gain by the account's own rule: beside an option side's
# loss taken off its hold, the check admits no more than the Available the account shows. The two
# cases above at a small capital, then rb2705 at 3100 again (step 4) and 1 more rb2705 bought at
# 3100: margin 0.1 x 3100 x 10 = 3,100 + fee 2 = 3,102.
#   sold call, capital 8,000: step 3 Balance 8,797, PositionProfit 800, CurrMargin 4,800, the
#     gain held back 800 + 200 (the hold's loss) = 1,000: Available 8,797 - 1,000 - 4,800 = 2,997.
#   bought call, capital 6,800: Balance 7,597, PositionProfit 800, CurrMargin 3,600, held back
#     1,000: Available 2,997.
# 3,102 > 2,997: refused, the text giving 2,997.0 (a check holding back 800 gave 3,197.0, let the
# open through and left Available at 2,997 - 3,102 = -105.0).
@pytest.mark.parametrize('road', ROADS)
@pytest.mark.parametrize('side,capital,call', [('Sell', 8000, [80, None, 90, 100, None]),
                                               ('Buy', 6800, [80, None, 70, 60, None])],
                         ids=['sold call', 'bought call'])
def test_an_open_beside_an_options_loss_is_checked_against_the_available_shown(tmp_path, road, side, capital,
                                                                               call):
    plan = {'rb2705': [3000, 3100, None, None, 3100], 'c2900': call}
    orders = {('rb2705', 0): ('Buy', 'Open', 3000), ('c2900', 0): (side, 'Open', 80),
              ('rb2705', 4): ('Buy', 'Open', 3100)}
    r = run(plan, orders, capital, tmp_path, road, refusals=True)
    assert [f[:2] for f in r['fills']] == [['rb2705', 0], ['c2900', 0]]
    (refusal,) = r['refused']
    assert refusal[:2] == ['rb2705', 4]
    assert ' -报单:可用资金不足,可用资金:2997.0,下单保证金/权利金3102.0,下单参数:' in refusal[2]
    assert [s[2]['Available'] for s in r['seen'][-3:]] == [2997.0] * 3
    assert r['final']['Available'] == r['end_row']['Available'] == 2997.0


# A sale added to a sold side held at 0 (c2900 as the sample's m2705-C-2900: FixedMargin
# 2,655, MiniMargin 1,327.5; capital 100,000):
#   step 0 at 86: 1 sold at 86: premium 860, margin 3,515, held 2,655. Balance 99,999.
#   step 1 at 493: loss (493 - 86) x 10 = 4,070 is past 2,655: the side holds 0. Balance
#           95,929, Available 95,929. 1 more sold at 493: the side is 2 lots at 289.5, each lot's
#           margin 2,895 + 2,655 = 5,550; it holds 2 x (5,550 - 2,895) - the loss (2 x 4,930 - 2 x
#           2,895 = 4,070) = 1,240, not the new lot's 2,655. Balance 95,928, Available 94,688.
#   step 2 at 500: loss 4,210, held 1,100: Balance 95,788, Available 94,688 (no jump: it rose by
#           1,415 to 94,688 from the 93,273 the whole 2,655 had left at the fill).
@pytest.mark.parametrize('road', ROADS)
def test_a_sale_added_to_a_sold_side_held_at_0_holds_the_side_rule(tmp_path, road):
    orders = {('c2900', 0): ('Sell', 'Open', 86), ('c2900', 1): ('Sell', 'Open', 493)}
    r = run({'c2900': [86, 493, 500]}, orders, 100000, tmp_path, road, fixed=2655.0, mini=1327.5)
    assert r['fills'][1] == ['c2900', 1, {'Balance': 95928.0, 'Available': 94688.0, 'CurrMargin': 1240.0,
                                          'PositionProfit': -4070.0}, 1240.0]
    end = {'Balance': 95788.0, 'Available': 94688.0, 'CurrMargin': 1100.0, 'PositionProfit': -4210.0}
    assert [s[2]['Available'] for s in r['seen']] == [97344.0, 94688.0, 94688.0]
    assert r['seen'][-1][2] == r['final'] == r['end_row'] == end
    assert r['summary']['期末权益'] == 95788.0


# scenarios/backtest_available_after_fills.py: seeded random strategies over a future, a call and a
# put at a small capital, opening and closing at LastPrice or a tick away (the script runs 124
# seeds by hand; eight here, on both roads). No opening fill leaves Available below 0 but for the
# documented gap of a future valued at once at LastPrice; and the runs did open, close and refuse.
def test_no_opening_fill_of_seeded_runs_leaves_available_below_0_but_by_the_gap(tmp_path):
    import os
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                    'scenarios'))
    try:
        import backtest_available_after_fills as script
    finally:
        sys.path.pop(0)
    seen = script.run_children(range(1, 9), ['call', 'reqqueue'], str(tmp_path))
    assert {key: r['below'] for key, r in seen.items() if r['below']} == {}
    opens = sum(r['opens'] for r in seen.values())
    assert opens > 20 and sum(r['fills'] for r in seen.values()) > opens
    assert sum(r['funds_refused'] for r in seen.values()) > 20
