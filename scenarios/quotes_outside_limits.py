"""Forged quotes outside the limits of the day, run as a strategy would meet them: a trader and its
market-data gateway share a quote channel on a simulated front in this process (the shipped world,
rb2705 limits 3102 to 3498, 3 long lots held, so its price values the positions and the account).

Each round forges one quote of rb2705 (twice, as a front may repeat a frame), then the front sends a
real one:
  - 4000 with the day's limits it states (3102 to 3498);
  - 4000 stating limits of 3500 to 4500 of its own;
  - 3330 stating limits of 3200 to 3300, its book empty.
Sound when the forged price reaches neither the trader's quote (get_quote) nor the position's profit
nor the account's Balance, the refusal is logged (once per instrument and reason), and the real
quote after it is taken.
Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/quotes_outside_limits.py            # once
    scripts/dev-env.sh dev python3 scenarios/quotes_outside_limits.py --runs 5   # each run in a subprocess
"""
import os
import sys
import tempfile

import script_rounds
from simfront_books_differential import FAST, quick_world, wait_for
from script_rounds import read_log

LINE = ' -行情价格超出当日涨跌停价,已丢弃:rb2705,最新价:%s,'
EMPTY_BOOK = {'%sVolume%d' % (side, n): 0 for side in ('Bid', 'Ask') for n in range(1, 6)}
ROUNDS = [
    ('4000 with the day\'s limits', dict(LastPrice=4000.0)),
    ('4000 stating limits 3500 to 4500',
     dict(LastPrice=4000.0, UpperLimitPrice=4500.0, LowerLimitPrice=3500.0,
          **{'%sPrice%d' % (side, n): 4000.0 for side in ('Bid', 'Ask') for n in range(1, 6)})),
    ('3330 stating limits 3200 to 3300', dict(LastPrice=3330.0, UpperLimitPrice=3300.0, LowerLimitPrice=3200.0,
                                              **EMPTY_BOOK)),
]


def rounds():
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim

    out = []
    with tempfile.TemporaryDirectory() as folder:
        sim.set_api_settings(reconnect_ms=100)
        front = sim.SimFront(quick_world(folder), tick_ms=0)
        front.start()
        subs, quotes, ans, md_ans = (mirachannel.ThreadChan() for _ in range(4))
        md = t = None
        try:
            md = futgate.MdApi(**front.connect_args(md=True), Subscribequeue=subs, quote_queue=quotes,
                               Notify={'ans_queue': md_ans}, flowfile=os.path.join(folder, 'md'))
            if md_ans.get(timeout=60) is not True:
                return [('start', ['the market-data gateway did not come ready'])]
            t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, Subscribequeue=subs,
                                  quote_queue=quotes, _FTDmaxsize=dict(FAST), flowfile=os.path.join(folder, 'trader'))
            if ans.get(timeout=60) is not True:
                return [('start', ['the trader did not come ready'])]
            subs.put({'Subscribe': ['rb2705']})
            real = 3320.0
            for n, (label, change) in enumerate(ROUNDS):
                problems = []
                front.push_depth('rb2705', LastPrice=real, UpdateTime='09:00:%02d' % (2 * n))
                if not wait_for(lambda: t._Quote.get('rb2705', {}).get('LastPrice') == real, 10):
                    out.append((label, ['the real quote at %s did not reach the trader' % real]))
                    continue
                held = t.get_quote({'InstrumentID': 'rb2705'})
                p = t.get_position('rb2705')
                profit = (p['position_profit_long'], p['position_profit_short'])
                balance = t.get_account()['Balance']
                forged = dict(front.quote('rb2705'), **change)
                for _ in range(2):
                    front.inject_frame('MdOnRtnDepthMarketData', forged)
                # Logged once per instrument and reason: the first round's line; in the others the
                # next real quote, taken behind the forged ones, shows they were handled.
                line = LINE % repr(change['LastPrice'])
                if n == 0 and not wait_for(lambda: line in read_log(md), 10):
                    problems.append('no refusal logged')
                if t.get_quote({'InstrumentID': 'rb2705'}) != held:
                    problems.append('the trader holds %r' % t.get_quote({'InstrumentID': 'rb2705'})['LastPrice'])
                p = t.get_position('rb2705')
                if (p['position_profit_long'], p['position_profit_short']) != profit:
                    problems.append('the position profit moved from %r to %r' % (
                        profit, (p['position_profit_long'], p['position_profit_short'])))
                if t.get_account()['Balance'] != balance:
                    problems.append('the Balance moved from %r to %r' % (balance, t.get_account()['Balance']))
                real += 1.0
                front.push_depth('rb2705', LastPrice=real, UpdateTime='09:00:%02d' % (2 * n + 1))
                if not wait_for(lambda: t._Quote['rb2705']['LastPrice'] == real, 10):
                    problems.append('the real quote after it was not taken')
                out.append(('%s: Balance %.2f kept' % (label, balance), problems))
                real += 1.0
        finally:
            for api in (md, t):
                if api is not None:
                    api.close()
            front.stop()
    return out


if __name__ == '__main__':
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
