"""Spreads that trade while the trader logs in again, run as a strategy would run them.

One round: a simulated front in this process with spreads held (SP m2705&m2709 long), a trader
on it with a resting 4-lot buy of SP m2705&m2709 and a resting 3-lot sell of SPD TA705&TA709;
the trading link drops (or the front goes away and comes back: every connection ends, the books
stay); while the trader logs in again, the front holds its answer of position details for a
second and fills both resting orders in between, so the login's combination rows are answered
before the fills and its lots after them. A round is sound when:
  - at the ready signal, the trader's spread counts (long and short of both spreads) equal the
    front's combination rows;
  - a close of every SP m2705&m2709 spread the front holds, sent right after the ready signal, is
    not refused by the trader's own check.
Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/spreads_across_a_reconnect.py            # one round of each
    scripts/dev-env.sh dev python3 scenarios/spreads_across_a_reconnect.py --runs 20  # each in a subprocess
"""
import sys
import tempfile

import script_rounds
from simfront_books_differential import COMBINATIONS, lots_by_side, spread_differences, wait_for

SP, SPD = COMBINATIONS
HOW = ('link drop', 'front restart')


def spread_order(iid, direction, offset, volume, price):
    return {'InstrumentID': iid, 'ExchangeID': 'DCE' if iid == SP else 'CZCE', 'LimitPrice': price, 'Volume': volume,
            'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'avoid_self_trade': False, 'advanced': None,
            'OrderMemo': 'spread'}


def one_round(folder, how):
    """One round with the link dropped ('link drop') or every connection ended ('front
    restart'); the problems found, as lines."""
    with script_rounds.front_and_trader(folder) as (front, trader, ans):
        resting = {}
        for iid, direction, volume in ((SP, 'Buy', 4), (SPD, 'Sell', 3)):
            q = front.quote(iid)
            price = q['BidPrice1'] - 2 if direction == 'Buy' else q['AskPrice1'] + 2
            answer = trader.insert_order(spread_order(iid, direction, 'Open', volume, price))
            if not isinstance(answer, dict):
                return ['%s: the resting order was refused: %r' % (iid, answer)]
            resting[iid] = (direction, price, volume, next(iter(answer)))
        if not wait_for(lambda: all((trader._OrderDict.get(oid) or {}).get('OrderStatus') == '3'
                                    for _, _, _, oid in resting.values()), 30):
            return ['the resting orders never rested']
        asked = front.received('ReqQryInvestorPositionDetail')
        front.answer_late('ReqQryInvestorPositionDetail', 1000, 1)
        if how == 'link drop':
            front.drop_connections(0x1001, 'trade')
        else:
            front.stop()
            front.start()
        if not wait_for(lambda: front.received('ReqQryInvestorPositionDetail') > asked, 60, 0.001):
            return ['%s: the new login never asked for its lots' % how]
        for iid, (direction, price, volume, _) in resting.items():
            if direction == 'Buy':
                front.push_depth(iid, AskPrice1=price, AskVolume1=volume + 5, BidPrice1=price - 1, BidVolume1=1)
            else:
                front.push_depth(iid, BidPrice1=price, BidVolume1=volume + 5, AskPrice1=price + 1, AskVolume1=1)
        if ans.get(timeout=60) is not True:
            return ['%s: no ready signal after the reconnect' % how]
        problems = ['%s: at the ready signal %s' % (how, line) for line in spread_differences(trader, front)]
        held = lots_by_side(front.world())
        long_sp = held.get((SP, 'long', 'today'), 0) + held.get((SP, 'long', 'his'), 0)
        close = trader.insert_order(spread_order(SP, 'Sell', 'Close', long_sp, front.quote(SP)['AskPrice1'] + 5))
        if not isinstance(close, dict):
            problems.append('%s: a close of the %d SP spreads held, right after the ready signal, was refused: %s'
                            % (how, long_sp, close))
        return problems


def rounds():
    found = []
    for how in HOW:
        with tempfile.TemporaryDirectory() as folder:
            found.append((how, one_round(folder, how)))
    return found


if __name__ == '__main__':
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
