"""A trader kept running while its front is killed with orders on their way and comes back on the
next trading day, run as a strategy would.

One run of a round: the simulated front as a process of its own (futgate-simfront) on the shipped
world, keeping its books in a numbering file, and a trader on it. On day 1 the trader rests a
1-lot buy of rb2705 (SHFE) at 3200, then sends more such orders back to back from a thread of its
own while the front's process is killed after the round's count of them (some reach the front,
some are never acknowledged). The front starts again on day 2 from its file, numbering orders,
trades and sessions afresh (so the trader's new session may have the key of the old one); the
trader, kept running, logs in again. Rounds: the kill after 0, 2 and 5 of 8 orders.
A round is sound when, once the ready signal of day 2 is taken:
  - every order of day 1 the trader sent has left today's books: none of them is in the order
    book or in get_symbol_order(''), and get_id_order of it answers empty;
  - the order notices of each end in a final state, and order_<day 1>.csv holds it in that state;
  - a new order on day 2 rests under its own key and is cancelled.
Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/orders_across_a_killed_day.py            # the rounds once
    scripts/dev-env.sh dev python3 scenarios/orders_across_a_killed_day.py --runs 20  # each run in a subprocess
"""
import csv
import os
import sys
import tempfile
import threading

import script_rounds
import simfront_books_differential as diff

DAY1, DAY2 = '20261214', '20261215'
BURST = 8
ROUNDS = [('kill after %d of %d orders' % (k, BURST), k) for k in (0, 2, 5)]
FINAL = ('0', '2', '4', '5')


def notices(rtn, seen):
    """Every notice off `rtn` so far: the statuses of each order notice, by order_id, into `seen`."""
    while True:
        try:
            n = rtn.get(timeout=0.01)
        except Exception:
            return seen
        if isinstance(n, dict):
            for oid, order in (n.get('order') or {}).items():
                seen.setdefault(oid, []).append(order['OrderStatus'])


def rest(t):
    got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1, 'LimitPrice': 3200.0,
                          'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'advanced': None,
                          'OrderMemo': 'rest', 'avoid_self_trade': False})
    return next(iter(got)) if isinstance(got, dict) else None


def status_of(order):
    return order.get('OrderStatus') if isinstance(order, dict) else order


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding='utf-8-sig') as f:
        return list(csv.DictReader(f))


def one_run(folder, kill_after):
    """The round; its problems, as lines."""
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim
    sim.set_api_settings(reconnect_ms=100)
    world = diff.quick_world(folder)
    numbering = os.path.join(folder, 'numbering.json')
    front = sim.SimFront(world, subprocess=True, tick_ms=0, numbering_file=numbering, trading_day=DAY1)
    front.start()
    t = None
    try:
        ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan()
        t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans, 'rtn_queue': rtn},
                              _FTDmaxsize=dict(diff.FAST), flowfile=os.path.join(folder, 'trader'))
        if ans.get(timeout=60) is not True:
            raise RuntimeError('the trader did not come ready')
        seen = {}
        first = rest(t)
        if not first or not diff.wait_for(lambda: t._OrderDict.get(first, {}).get('OrderStatus') == '3', 30):
            raise RuntimeError('the first order did not rest')
        sent = [first]
        reached = threading.Event()

        def burst():
            for n in range(BURST):
                if n == kill_after:
                    reached.set()
                oid = rest(t)
                if oid:
                    sent.append(oid)
            reached.set()

        th = threading.Thread(target=burst, daemon=True)
        th.start()
        reached.wait(60)
        ports = front.trade_port, front.md_port
        front._proc.kill()   # no goodbye: what was on its way stays there
        front._proc.wait()
        th.join(120)
        if not diff.wait_for(lambda: t.Disconnected, 30):
            raise RuntimeError('the trader did not see the front go')
        front = sim.SimFront(world, subprocess=True, trade_port=ports[0], md_port=ports[1], tick_ms=0,
                             numbering_file=numbering, trading_day=DAY2, renumber_each_day=True)
        front.start()
        while True:
            got = ans.get(timeout=60)
            if got is True and t.TradingDay == DAY2:
                break
            if got is not True:
                raise RuntimeError('no ready signal on day 2')
        problems = []
        notices(rtn, seen)
        symbol = {o['order_id'] for o in t.get_symbol_order('')}
        kept = {x['order_id']: x['OrderStatus'] for x in read_csv(os.path.join(t._logfile, 'order_%s.csv' % DAY1))}
        for oid in sent:
            if oid in t._OrderDict or oid in symbol:
                problems.append('%s of day 1 is in today\'s books, status %r' % (oid, status_of(t._OrderDict.get(oid))))
            if t.get_id_order('', oid) != []:
                problems.append('get_id_order of %s of day 1 answers an order, status %r'
                                % (oid, status_of(t.get_id_order('', oid))))
            if not seen.get(oid) or seen[oid][-1] not in FINAL:
                problems.append('the notices of %s end %r' % (oid, seen.get(oid)))
            if kept.get(oid) not in FINAL:
                problems.append('order_%s.csv holds %s as %r' % (DAY1, oid, kept.get(oid)))
        nxt = rest(t)
        if not nxt or not diff.wait_for(lambda: t._OrderDict.get(nxt, {}).get('OrderStatus') == '3', 30):
            problems.append('the new day\'s order %s did not rest: status %r' % (nxt, status_of(t._OrderDict.get(nxt))))
        else:
            t.cancel_order({'order_id': nxt, 'OrderMemo': ''})
            if not diff.wait_for(lambda: t._OrderDict[nxt]['OrderStatus'] == '5', 30):
                problems.append('the new day\'s order %s was not cancelled' % nxt)
        return problems
    finally:
        if t is not None:
            t.close()
        front.stop()


def rounds():
    out = []
    for label, kill_after in ROUNDS:
        with tempfile.TemporaryDirectory() as folder:
            try:
                out.append((label, one_run(folder, kill_after)))
            except RuntimeError as e:
                out.append((label, ['the round did not run through: %s' % e]))
    return out


if __name__ == '__main__':
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
