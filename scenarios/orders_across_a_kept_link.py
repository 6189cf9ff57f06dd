"""A trader kept connected while its front starts the next trading day on the same link, run as a
strategy would.

One run of a round: a simulated front in this process on the shipped world (rb2705, SHFE, held
long 3 lots from earlier days), and a trader on it logged in on day 1. The front starts day 2
keeping every link and session (SimFront.next_trading_day); the trader, told nothing, sends three
orders back to back: a 1-lot buy at the ask (it fills), a 1-lot buy resting at 3200 and a 1-lot
close of an earlier day's lot at the bid (it fills). Their returns come dated day 2 under the
trader's own session, so it logs in again. Rounds:
  - orders answered late: the front takes each order 0.5 s late, so all three are on the link
    under the session of day 1 before the first return comes;
  - as it comes: nothing held; an order sent from the logout on waits for the next login and goes
    under its session, or is refused by the trader.
A round is sound when, within 30 s:
  - the trader has logged in once more (one logout, two logins in all) and its day is day 2;
  - each order the front holds reads in the trader's books as the front has it, dated day 2, and
    one the front never got ended refused by the trader, never by the day's end;
  - no order notice of the three carries the day's end, and order_<day 1>.csv holds none of them;
  - the trader's lots of rb2705 and today's trades equal the front's.
Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/orders_across_a_kept_link.py            # the rounds once
    scripts/dev-env.sh dev python3 scenarios/orders_across_a_kept_link.py --runs 20  # each run in a subprocess
"""
import csv
import os
import sys
import tempfile

import script_rounds
import simfront_books_differential as diff

DAY1, DAY2 = '20261214', '20261215'
DAY_END = '交易日已结束,委托未见终态,已置为撤单'
ROUNDS = [('orders answered late', 500), ('as it comes', 0)]


def notices(rtn, seen):
    """Every notice off `rtn` so far: (status, StatusMsg) of each order notice, by order_id, into `seen`."""
    while True:
        try:
            n = rtn.get(timeout=0.01)
        except Exception:
            return seen
        if isinstance(n, dict):
            for oid, order in (n.get('order') or {}).items():
                seen.setdefault(oid, []).append((order['OrderStatus'], order.get('StatusMsg')))


def send(t, direction, offset, price):
    got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1, 'LimitPrice': price,
                          'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'advanced': None,
                          'OrderMemo': 'kept', 'avoid_self_trade': False})
    return next(iter(got)) if isinstance(got, dict) else None


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding='utf-8-sig') as f:
        return list(csv.DictReader(f))


def front_long(front):
    return sum(d['Volume'] for d in front.world()['position_details']
               if d['InstrumentID'] == 'rb2705' and d['Direction'] == '0')


def one_round(folder, late_ms):
    """The round's problems, as lines."""
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim

    sim.set_api_settings(reconnect_ms=100)
    front = sim.SimFront(script_rounds.quick_world(folder), tick_ms=0, trading_day=DAY1)
    front.start()
    t = None
    try:
        ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan()
        t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans, 'rtn_queue': rtn},
                              _FTDmaxsize=dict(script_rounds.FAST), flowfile=os.path.join(folder, 'trader'))
        if ans.get(timeout=60) is not True:
            return ['the trader did not come ready']
        front.next_trading_day(DAY2)
        if late_ms:
            front.answer_late('ReqOrderInsert', late_ms, 3)
        quote = front.quote('rb2705')
        sent = [send(t, 'Buy', 'Open', quote['AskPrice1']), send(t, 'Buy', 'Open', 3200.0),
                send(t, 'Sell', 'Close', quote['BidPrice1'])]
        ids = [oid for oid in sent if oid]
        problems = []
        if not diff.wait_for(lambda: front.received('ReqUserLogin') >= 2 and t._is_login and t.TradingDay == DAY2,
                             30):
            return ['no login of day 2: %d logins, day %s' % (front.received('ReqUserLogin'), t.TradingDay)]

        def state_of(oid):
            o = t._OrderDict.get(oid, {})
            _, session, ref = oid.split('_')
            held = [x for x in front.world()['orders']
                    if x['SessionID'] == int(session) and x['OrderRef'].strip() == ref]
            if held:
                return (o.get('OrderStatus'), o.get('TradingDay')), (held[0]['OrderStatus'], DAY2)
            return o.get('OrderStatus'), '5'  # never reached the front: refused by the trader

        diff.wait_for(lambda: all(a == b for a, b in map(state_of, ids)), 20)
        for oid in ids:
            mine, fronts = state_of(oid)
            if mine != fronts:
                problems.append('%s: trader %s, front %s' % (oid, mine, fronts))
        seen = notices(rtn, {})
        for oid in ids:
            ended = [s for s in seen.get(oid, []) if s[1] == DAY_END]
            if ended:
                problems.append('%s: notices %s' % (oid, seen[oid]))
        kept = [x['order_id'] for x in read_csv(os.path.join(t._logfile, 'order_%s.csv' % DAY1)) if x['order_id'] in ids]
        if kept:
            problems.append('order_%s.csv holds %s' % (DAY1, kept))
        front_trades = {'%s_%s_%s' % (x['ExchangeID'], x['OrderSysID'], x['TradeID']): x['Volume']
                        for x in front.world()['trades'] if x['TradingDay'] == DAY2}

        def books_agree():
            return (t.get_position('rb2705')['pos_long'] == front_long(front) and
                    {k: x['Volume'] for k, x in t._TradeDict.items()} == front_trades)

        if not diff.wait_for(books_agree, 20):
            problems.append('books: lots %s, front %s; trades %s, front %s' % (
                t.get_position('rb2705')['pos_long'], front_long(front),
                {k: x['Volume'] for k, x in t._TradeDict.items()}, front_trades))
        counts = front.received('ReqUserLogout'), front.received('ReqUserLogin')
        if counts != (1, 2):
            problems.append('logouts and logins: %s' % (counts,))
        return problems
    finally:
        if t is not None:
            t.close()
        front.stop()


def rounds():
    out = []
    for label, late_ms in ROUNDS:
        with tempfile.TemporaryDirectory() as folder:
            out.append((label, one_round(folder, late_ms)))
    return out


if __name__ == '__main__':
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
