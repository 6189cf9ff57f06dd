"""A resting order filled across a dropped trading link, run as a strategy would run it.

One round: a simulated front in this process and a trader on it; for a future (rb2705), an option
(m2705-C-3000) and a spread (SP m2705&m2709) in turn, a resting 3-lot buy; the trading link drops
right after the front sends the order return of a 1-lot fill, before its trade return; the other
2 lots fill while the trader is away; the trader logs in again under a new session. The order
return of the 1-lot fill reaches the trader as it loses the link and is held until the new
login, so it comes after the new session's order answer, which already shows the order all
traded. (The trader's data_lock is held from before the fill until the loss is seen, so the
order-return thread is busy with an earlier return when the fill's comes in, and takes it only
once the link is down.) A round is sound when, for each of the three:
  - the trader's order equals the front's (OrderStatus '0', VolumeTraded 3), in the book and in
    order.csv, once every return held across the drop is handled, and holds no frozen margin for it;
  - a cancel of the traded order is answered by the trader itself and never sent to the front.
Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/order_state_across_a_drop.py            # one round
    scripts/dev-env.sh dev python3 scenarios/order_state_across_a_drop.py --runs 30  # each in a subprocess
"""
import os
import sys
import tempfile

import polars as pl

import script_rounds
from simfront_books_differential import wait_for

# (instrument, exchange) of the three kinds of order.
CASES = [('rb2705', 'SHFE'), ('m2705-C-3000', 'DCE'), ('SP m2705&m2709', 'DCE')]
LOTS = 3
# The instrument of the orders of another session the round places (resting at the day's lower
# limit): none of the three above, so their figures are the order's alone.
AWAY = 'au2706'


def order(iid, exchange, price):
    return {'InstrumentID': iid, 'ExchangeID': exchange, 'LimitPrice': price, 'Volume': LOTS, 'Direction': 'Buy',
            'Offset': 'Open', 'avoid_self_trade': False, 'HedgeFlag': '1', 'advanced': None, 'OrderMemo': 'drop'}


def returns_handled(front, trader):
    """True once an order return sent now has reached the trader's book: every return before it
    (those held across the drop among them) has then been handled."""
    sysid = front.inject_external_order(AWAY, price=front.quote(AWAY)['LowerLimitPrice'], volume=1, fill=False)
    return wait_for(lambda: any(o.get('OrderSysID') == sysid for o in trader._OrderDict.values()), 30)


def fill_across_a_drop(front, trader, iid, exchange):
    """The three steps for one instrument; the problems found, as lines."""
    problems = []
    tick = next(i['PriceTick'] for i in front.world()['instruments'] if i['InstrumentID'] == iid)
    price = front.quote(iid)['BidPrice1'] - 2 * tick
    answer = trader.insert_order(order(iid, exchange, price))
    if not isinstance(answer, dict) or len(answer) != 1:
        return ['%s: the order was not placed: %r' % (iid, answer)]
    (oid, _), = answer.items()
    if not wait_for(lambda: (trader._OrderDict.get(oid) or {}).get('OrderStatus') == '3', 30):
        return ['%s: the order never rested: %r' % (iid, trader._OrderDict.get(oid))]
    session = trader._SessionID
    low = front.quote(AWAY)['LowerLimitPrice']
    with trader.data_lock:
        # An earlier return for the order-return thread to be busy with.
        front.inject_external_order(AWAY, price=low, volume=1, fill=False)
        front.drop_after_returns(1, 0x1001)
        front.push_depth(iid, AskPrice1=price, AskVolume1=1, BidPrice1=price - tick, BidVolume1=1)
        lost = wait_for(lambda: not trader._is_login, 30)
        # The rest fills while the trader is away.
        front.push_depth(iid, AskPrice1=price, AskVolume1=LOTS, BidPrice1=price - tick, BidVolume1=1)
    if not lost:
        return ['%s: the link never dropped' % iid]
    if not wait_for(lambda: trader._is_login and trader._SessionID != session, 60):
        return ['%s: no new session' % iid]
    if not returns_handled(front, trader):
        return ['%s: the returns held across the drop were never handled' % iid]
    sysid = trader._OrderDict[oid].get('OrderSysID')
    theirs = next((o for o in front.world()['orders'] if o['OrderSysID'] == sysid), None)
    if theirs is None:
        return ['%s: the front does not hold %s' % (iid, oid)]
    front_state = (theirs['OrderStatus'], theirs['VolumeTraded'])
    if front_state != ('0', LOTS):
        problems.append('%s: the front has the order %s/%s, not all traded' % ((iid,) + front_state))
    mine = trader._OrderDict[oid]
    if (mine['OrderStatus'], mine['VolumeTraded']) != front_state:
        problems.append('%s: the trader has the order %s/%s, the front %s/%s'
                        % ((iid, mine['OrderStatus'], mine['VolumeTraded']) + front_state))

    def on_file():
        try:
            rows = pl.read_csv(os.path.join(trader._logfile, 'order.csv'), infer_schema_length=0)
        except Exception:
            return None
        row = rows.filter(pl.col('order_id') == oid)
        return (row['OrderStatus'][0], int(row['VolumeTraded'][0])) if row.height == 1 else None
    if not wait_for(lambda: on_file() == front_state, 10):
        problems.append('%s: order.csv has the order as %r, the front %s/%s' % ((iid, on_file()) + front_state))
    # All traded: nothing of it is working, so its instrument holds no frozen margin.
    frozen = trader.get_frozen_margin(iid, True)
    if frozen != 0.0:
        problems.append('%s: the trader holds %r frozen margin for the traded order' % (iid, frozen))
    sent = front.received('ReqOrderAction')
    refusal = trader.cancel_order({'order_id': oid, 'OrderMemo': ''})
    if front.received('ReqOrderAction') != sent:
        problems.append('%s: a cancel of the traded order was sent to the front (%r)' % (iid, refusal))
    return problems


def one_round(folder, cases=CASES):
    """A front and a trader in `folder`, then fill_across_a_drop for each (instrument, exchange) of
    `cases` in turn; the problems found."""
    with script_rounds.front_and_trader(folder) as (front, trader, _):
        problems = []
        for iid, exchange in cases:
            problems += fill_across_a_drop(front, trader, iid, exchange)
        return problems


def rounds():
    with tempfile.TemporaryDirectory() as folder:
        return [('futures, option, spread', one_round(folder))]


if __name__ == '__main__':
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
