"""A burst of fills of another session while quotes flow and the broker answers each query in
300 ms, and a look-up that needs the front meanwhile, run as a strategy would run them.

One round per burst size (16, 64 fills): a simulated front in this process on the shipped world
with a dozen generated instruments nobody holds, answering position, account and rate queries
300 ms late; as at a broker, the login's rate queries answer nothing for instruments not held. A
market-data gateway and a trader on it, every instrument of the world subscribed, the front
ticking all through the round. The burst: N one-lot opens of m2705 by another session, each an
order of its own filled whole. Right after it, get_position of an instrument the trader never
looked at (it asks the front for two rates). A round is sound when:
  - that look-up returns within 3 s (a second query's wait behind the follow-up on its way and
    its own two answers take about 1 s);
  - once the trader has no follow-up query numbered and unanswered, it sent at most 4 position
    queries and 4 account queries for the burst, whatever N;
  - then its trades and its m2705 lots by side equal the front's.
Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/fills_burst_and_a_look_up.py            # the rounds once
    scripts/dev-env.sh dev python3 scenarios/fills_burst_and_a_look_up.py --runs 10  # each run in a subprocess
"""
import os
import sys
import tempfile
import threading
import time

import script_rounds
import simfront_books_differential as diff

FOLLOW_UPS = ('ReqQryInvestorPosition', 'ReqQryTradingAccount')
RATES = ('ReqQryInstrumentMarginRate', 'ReqQryInstrumentCommissionRate')
SIZES = (16, 64)
LOOK_UP_LIMIT = 3.0
FOLLOW_UP_LIMIT = 4


def one_round(folder, n):
    futgate, mirachannel, sim = diff.futgate, diff.mirachannel, diff.sim
    path = diff.quick_world(folder)
    front = sim.SimFront(path, tick_ms=0, grow_instruments=12)
    front.start()
    for kind in RATES:
        front.answer_with(kind, [], 1)
    unseen = next(i['InstrumentID'] for i in front.world()['instruments'] if i['InstrumentID'].startswith('zz'))
    requests, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    subscriptions, quotes = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    md = futgate.MdApi(**front.connect_args(md=True), Subscribequeue=subscriptions, quote_queue=quotes,
                       flowfile=os.path.join(folder, 'md'))
    trader = futgate.TraderApi(**front.connect_args(), Reqqueue=requests, Notify={'ans_queue': ans},
                               Subscribequeue=subscriptions, quote_queue=quotes, _FTDmaxsize=dict(diff.FAST),
                               flowfile=os.path.join(folder, 'trader'))
    stop = threading.Event()
    ticker = threading.Thread(target=lambda: [front.tick() or time.sleep(0.02) for _ in iter(stop.is_set, True)],
                              daemon=True)
    try:
        if ans.get(timeout=60) is not True:
            return ['the trader did not come ready']
        requests.put({'Subscribe': diff.EVERY})
        if not diff.wait_for(lambda: all(i in trader._Quote for i in diff.EVERY)):
            return ['quotes did not reach the trader']
        for kind in FOLLOW_UPS + RATES:
            front.answer_late(kind, 300)
        ticker.start()
        before = {k: front.received(k) for k in FOLLOW_UPS}
        price = front.quote('m2705')['AskPrice1'] + 10
        for _ in range(n):
            if not front.inject_fill('m2705', '0', '0', [(1, price)]):
                return ['the front refused a fill of the burst']
        began = time.monotonic()
        trader.get_position(unseen)
        looked = time.monotonic() - began
        problems = []
        if looked > LOOK_UP_LIMIT:
            problems.append('get_position(%s) took %.2f s' % (unseen, looked))

        def pending():
            return [k for k, r in trader._ReqID.items()
                    if r.get('reqfuncname') in FOLLOW_UPS and r.get('on_road') is not False]

        if not diff.wait_for(lambda: not pending(), 120):
            problems.append('%d follow-up queries still unanswered after 120 s' % len(pending()))
        asked = {k[len('ReqQry'):]: front.received(k) - before[k] for k in FOLLOW_UPS}
        if any(v > FOLLOW_UP_LIMIT for v in asked.values()):
            problems.append('follow-ups sent for %d fills: %s' % (n, asked))

        def books_apart():
            w = front.world()
            lots = diff.lots_by_side(w)
            p = trader.get_position('m2705')
            apart = ['m2705 %s: trader %d, front %d' % (side, p['pos_' + side],
                                                        lots.get(('m2705', side, 'today'), 0) +
                                                        lots.get(('m2705', side, 'his'), 0))
                     for side in ('long', 'short')
                     if p['pos_' + side] != lots.get(('m2705', side, 'today'), 0) + lots.get(('m2705', side, 'his'), 0)]
            if len(trader._TradeDict) != len(w['trades']):
                apart.append('trades: trader %d, front %d' % (len(trader._TradeDict), len(w['trades'])))
            return apart

        diff.wait_for(lambda: not books_apart(), 30)
        problems += books_apart()
        print('round (%d fills): look-up %.2f s, follow-ups %s' % (n, looked, asked), flush=True)
        return problems
    finally:
        stop.set()
        if ticker.is_alive():
            ticker.join()
        trader.close()
        md.close()
        front.stop()


def rounds():
    found = []
    for n in SIZES:
        with tempfile.TemporaryDirectory() as folder:
            found.append(('%d fills' % n, one_round(folder, n)))
    return found


if __name__ == '__main__':
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
