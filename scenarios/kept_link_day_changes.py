"""Random trading across trading days that a front starts on the links it keeps, against the front's
books and each order's notices, run as a strategy would.

One run: a simulated front in this process on the shipped world, a market-data gateway and a
trader on it (its answers and its notices on one channel, so their order is the order they were
given in), on one road chosen by the seed (direct calls or `Reqqueue`). Then `--steps` random
steps of simfront_books_differential.py (opens and closes of futures, options and both spreads as
day, FAK, FOK, market and limit-price orders, cancels, races, moves of the market; a step waits
for a re-login under way), and among them, at random steps (`--change-rate`), a change of day:
the front starts the next trading day keeping every link (`SimFront.next_trading_day`), with, as
the change comes,
  - orders resting (the steps leave some), and now and then one partly filled just before (a
    future, an option or a spread);
  - 0 to 3 orders in flight: sent, each held by the front 150-600 ms, and the day changed while
    they are held, so they are acknowledged dated the new day (futures, options, spreads, day
    orders and FAK);
  - without an order in flight, a new order sent after the change, or nothing at all (a quiet
    strategy, the market ticking about every 0.3 s while it waits);
  - a drop of the trading link: none, before the re-login (once what was sent is in the
    front's books), during it (while one of its queries is answered 300 ms late), or after it
    (straight after its ready signal).
A run is sound when
  - every order's notices give each of its states once and in order: a state is (OrderStatus,
    VolumeTraded), ranked 'a' < '3' < '1' < a final one ('0', '5', '2', '4'); a notice repeating
    a state told before, going back, or coming after a final state is a fault, and so is an
    order of this trader that the front took whose notices do not begin 'a' and give '3' (but
    one sent before the link dropped ahead of the re-login: its first returns may have gone
    with the link). The login's notice of the whole order book (the last order notice before a
    ready signal) tells the states it shows: it may restate one, never take one back;
  - after each change the trader is logged in on the new day, its ready signal given, within
    `--login-bound` seconds;
  - at each ready signal (read as it is taken, without waiting for anything to settle) the
    trader's orders (status, traded volume), trades, lots by side (today's and earlier), spread
    rows, margins and account figures are the front's (the earlier days' files are left to the
    end); a signal at which the front itself was still moving, or had moved to another day, or
    the trader had an order on its way that it placed from its logout on, is set aside (the
    steps wait for that comparison before they go on: a tick of the next step would have the
    front's quotes ahead of the trader's, and its lots valued apart);
  - at the end, once both sides have settled, every book is the front's, the earlier days' files
    included (simfront_books_differential.differences; an order that never reached the front
    may stand in the file of the day it was sent on).
Prints one line per run (its road, orders, orders in flight at a change and those the front never
took, ready signals, the seconds from each change to the login on the new day), and under it
every fault: the order ids with what they were at the change and their notice sequences
('login:' marks the login's book notice), the books' differences at a signal with the change
before it and whether they were gone 1 s later. Exits 1 when a run was not sound. A seed fixes
the draws; what the books hold at each step also follows the timing, so a seed brings back the
same kind of run rather than every order of it. With FUTGATE_KEPT_STEPS=1 a run with faults
prints its steps too.

    scripts/dev-env.sh dev python3 scenarios/kept_link_day_changes.py                 # one run, seed 1
    scripts/dev-env.sh dev python3 scenarios/kept_link_day_changes.py --runs 20 --seed 100 --steps 80
"""
import argparse
import ast
import datetime
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

import simfront_books_differential as diff

ROADS = ('direct', 'queue')
RANK = {'a': 0, '3': 1, '1': 2, '0': 3, '5': 3, '2': 3, '4': 3}
FINAL = 3
NOTICES = ('order', 'trade', 'pos', 'account', 'instruments')
# The login queries one can be held while a drop meets the login (the account query also runs
# on its own, and would take the scripted delay away from the login).
HELD_QUERIES = ('ReqQryOrder', 'ReqQryTrade', 'ReqQryInvestorPosition', 'ReqQryInvestorPositionCombineDetail',
                'ReqQryInvestorPositionDetail')


class KeptSession(diff.Session):
    """simfront_books_differential's session whose trader gives its answers and its notices on one
    channel, read by a thread of its own: every order notice is kept in the order it came, and at
    each ready signal the books are compared with the front's as the signal is taken."""

    def connect(self):
        import futgate
        from stratafold import mirachannel
        self.requests = mirachannel.ThreadChan(maxsize=100000)
        self.answers = mirachannel.ThreadChan()
        subscriptions, quotes = mirachannel.ThreadChan(), mirachannel.ThreadChan()
        self.cond = threading.Condition()
        self.answered = {}
        self.events = []          # ('order', {order_id: (status, traded)}, book?) and ('ready', n)
        self.taken = set()        # orders a notice showed taken by the front (an OrderSysID)
        self.ready_checks = []    # (n, differences, still there 1 s later, the front was moving, after what)
        self.change = 'the start'  # the last change of day, as text
        self.signals = 0          # ready signals taken
        self.readies = 0          # ready signals taken and compared
        self.reading = True
        self.md = futgate.MdApi(**self.front.connect_args(md=True), Subscribequeue=subscriptions,
                                quote_queue=quotes, flowfile=os.path.join(self.folder, 'md'))
        self.trader = futgate.TraderApi(**self.front.connect_args(), Reqqueue=self.requests,
                                        Notify={'ans_queue': self.answers, 'rtn_queue': self.answers},
                                        Subscribequeue=subscriptions, quote_queue=quotes,
                                        _FTDmaxsize=dict(diff.FAST), flowfile=os.path.join(self.folder, 'trader'))
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        since_order = None   # items taken since the last order notice
        while self.reading:
            try:
                item = self.answers.get(timeout=0.05)
            except Exception:
                continue
            if item is True:
                # The login's book notice is pushed just before its signal, by the same thread.
                with self.cond:
                    if since_order is not None and since_order <= 2 and self.events and self.events[-1][0] == 'order':
                        kind, states, _ = self.events[-1]
                        self.events[-1] = (kind, states, True)
                    self.signals += 1
                    n = self.signals
                    self.events.append(('ready', n))
                since_order = None
                self.check_at_ready(n)
                # Counted once compared: the steps wait for the count, so the next one (a tick, an
                # order) never moves the front between the signal and its comparison.
                with self.cond:
                    self.readies = n
                    self.cond.notify_all()
            elif isinstance(item, dict):
                if 'order' in item:
                    states = {k: (o['OrderStatus'], o['VolumeTraded']) for k, o in item['order'].items()}
                    self.taken.update(k for k, o in item['order'].items() if o.get('OrderSysID'))
                    with self.cond:
                        self.events.append(('order', states, False))
                    since_order = 0
                    continue
                if since_order is not None:
                    since_order += 1
                if any(k in item for k in NOTICES):
                    continue
                with self.cond:
                    for k, v in item.items():
                        if k != 'return':
                            self.answered[k] = v
                    self.cond.notify_all()

    def check_at_ready(self, n):
        """The books against the front's, read as the n-th ready signal is taken."""
        before = front_moves(self.front)
        day = self.trader.TradingDay
        found = ready_differences(self)
        # A login of a day the front has left meanwhile is followed by the login of the next; an
        # order the trader placed from its logout on, still on its way to the front, is no part
        # of what the login's answers could show.
        on_its_way = [k for k, o in list(self.trader._OrderDict.items())
                      if o.get('OrderStatus') == 'a' and not o.get('OrderSysID') and not at_front(self, k)]
        moving = front_moves(self.front) != before or day != before[0] or bool(on_its_way)
        later = []
        if found:
            diff.wait_for(lambda: not ready_differences(self), 1.0)
            later = ready_differences(self)
        self.ready_checks.append((n, found, later, moving, self.change))

    def ready(self):
        if not self.wait_readies(1, 60):
            raise RuntimeError('the trader did not come ready')
        self.requests.put({'Subscribe': diff.EVERY})
        if not diff.wait_for(lambda: all(i in self.trader._Quote for i in diff.EVERY)):
            raise RuntimeError('quotes did not reach the trader')

    def wait_readies(self, n, limit):
        with self.cond:
            return self.cond.wait_for(lambda: self.readies >= n, limit)

    def operate(self, item):
        with self.cond:
            self.next_req += 1
            rid = self.next_req
        self.requests.put(dict(item, ReqID=rid))
        with self.cond:
            if not self.cond.wait_for(lambda: rid in self.answered, 60):
                raise RuntimeError('no answer to %r' % (item,))
            return self.answered.pop(rid)

    def close(self):
        try:
            super().close()
        finally:
            self.reading = False
            self.reader.join(5)


def ready_differences(s):
    """Every way the books differ from the front's but the earlier days' files (they are written
    on their own, and compared at the end) and the quotes: at a ready signal the market-data link
    may not have brought an instrument's first quote yet, or the market moves on; a lot valued at
    a quote apart shows in the account figures, which are compared, and the quotes are at the end."""
    return [line for line in diff.differences(s)
            if not line.startswith(('orders of ', 'trades of ', 'quote of '))]


def unsent_in_file(line):
    """Whether a difference of an earlier day's order file is only orders that never reached the
    front (no OrderSysID): the trader files them under the day they were sent on, as it files
    every order left at a day's move; the front never held them."""
    if not line.startswith('orders of '):
        return False
    front, _, trader = line.partition(': front ')[2].partition(', trader ')
    return sorted(x for x in ast.literal_eval(trader) if x) == ast.literal_eval(front)


def front_moves(front):
    """What would tell that the front's books moved: its orders' states and its trades."""
    w = front.world()
    return (w['trading_day'], sorted((o['OrderSysID'], o['OrderStatus'], o['VolumeTraded']) for o in w['orders']),
            len(w['trades']))


# ------------------------------------------------------------------ the notices

def notice_faults(s, sent, context, unseen):
    """Each order whose notices break the rule, as lines with its sequence. `sent`: the orders this
    trader sent; `context`: what an order was at a change (in flight, resting, partly filled);
    `unseen`: orders whose returns a drop may have taken away (held when the link dropped before
    the re-login), whose first states the trader may never have been told."""
    sequences = {}
    with s.cond:
        events = list(s.events)
    for event in events:
        if event[0] != 'order':
            continue
        _, states, book = event
        for oid, state in states.items():
            sequences.setdefault(oid, []).append((state[0], state[1], book))
    taken = s.taken
    out = []
    for oid, seq in sequences.items():
        faults = []
        last = None
        # An order the front took answers 'a' and then '3' before anything else; one it never
        # took has only the state the trader gives it.
        if oid in sent and oid not in unseen and oid in taken:
            if seq[0][0] != 'a':
                faults.append("no 'a' first")
            if '3' not in [st for st, _, _ in seq]:
                faults.append("no '3'")
        for status, traded, book in seq:
            state = (status, traded)
            if last is None:
                last = state
                continue
            if state == last:
                if not book:
                    faults.append('%s/%d repeated' % state)
                continue
            rank, was = RANK.get(status, -1), RANK.get(last[0], -1)
            if was == FINAL:
                faults.append('%s/%d after the final %s/%d' % (state + last))
            elif rank < was or traded < last[1]:
                faults.append('%s/%d back from %s/%d' % (state + last))
            last = state
        if faults:
            out.append('order %s%s: %s; notices %s' % (
                oid, ' (%s)' % context[oid] if oid in context else '', ', '.join(faults),
                ' '.join('%s%s/%d' % ('login:' if b else '', st, v) for st, v, b in seq)))
    return out


# ------------------------------------------------------------------ a change of day

def next_day(day):
    d = datetime.date(int(day[:4]), int(day[4:6]), int(day[6:]))
    return (d + datetime.timedelta(days=1)).strftime('%Y%m%d')


def send(s, road, iid, direction, offset, volume, price, advanced, sent, log):
    world = s.start_world
    request = diff.request_of(iid, diff.exchange_of(world, iid), direction, offset, volume, price, advanced)
    answer = s.insert(road, request)
    if isinstance(answer, dict):
        sent.update(answer)
        log.append('%s %s %s %s %d @ %s %s -> %s' % (road, iid, direction, offset, volume, price, advanced or 'day',
                                                    ' '.join(answer)))
        return list(answer)
    log.append('%s %s %s %s %d @ %s -> refused: %s' % (road, iid, direction, offset, volume, price, answer))
    return []


def priced(s, iid, direction, marketable, rng):
    q, tick = s.front.quote(iid), diff.tick_of(s.start_world, iid)
    if marketable:
        price = q['AskPrice1'] if direction == 'Buy' else q['BidPrice1']
    else:
        price = q['BidPrice1'] - rng.randint(1, 4) * tick if direction == 'Buy' else q['AskPrice1'] + rng.randint(1, 4) * tick
    return round(round(price / tick) * tick, 6)


def part_fill(s, rng, road, sent, log):
    """A day order of a future, an option or a spread resting with 3 lots, one of them filled by a
    quote that meets it: the order reads '1' in the trader before the day changes."""
    t = s.trader
    iid = diff.pick_instrument(rng)
    direction = rng.choice(['Buy', 'Sell'])
    ids = send(s, road, iid, direction, 'Open', 3, priced(s, iid, direction, False, rng), None, sent, log)
    if not ids or not diff.wait_for(lambda: diff.answered_by_front(t, ids[0]), 10):
        return
    o = t._OrderDict.get(ids[0], {})
    if o.get('OrderStatus') != '3':
        return
    with diff.moving_market(s):
        s.front.push_depth(iid, **diff.meeting_quote(s, iid, o['Direction'], o['LimitPrice'], 1))
        diff.wait_for(lambda: diff.quotes_arrived(s), 10)
    diff.wait_for(lambda: t._OrderDict[ids[0]]['OrderStatus'] == '1', 10)
    log.append('%s (%s) partly filled: %s/%d' % (ids[0], iid, t._OrderDict[ids[0]]['OrderStatus'],
                                              t._OrderDict[ids[0]]['VolumeTraded']))


def at_front(s, oid):
    """Whether the front holds the order (by its session and reference)."""
    _, session, ref = oid.split('_')
    return any(x['SessionID'] == int(session) and x['OrderRef'].strip() == ref for x in s.front.world()['orders'])


def day_change(s, rng, road, day, bound, sent, log, logins, context, unseen):
    """The front starts `day` keeping its links, with what the seed draws around it (see the
    head); the faults found, as lines."""
    t = s.trader
    out = []
    # Each change starts from a trader on the front's day: one a change before left on the
    # earlier day (reported there) has its orders' returns of the new day to take it there.
    front_day = s.front.world()['trading_day']
    if not diff.wait_for(lambda: t.TradingDay == front_day and t._is_login and diff.login_done(t), bound):
        out.append('day %s: the trader still on %s before the change to %s' % (front_day, t.TradingDay, day))
    if rng.random() < 0.5:
        part_fill(s, rng, road, sent, log)
    flying = rng.choices([0, 1, 2, 3], [3, 3, 2, 2])[0]
    drop = rng.choices(['none', 'before', 'during', 'after'], [4, 2, 2, 2])[0]
    quiet = not flying and rng.random() < 0.35
    readies = s.readies
    held = rng.choice(HELD_QUERIES) if drop == 'during' else None
    asked = s.front.received(held) if held else 0
    if held:
        s.front.answer_late(held, 300, 1)
    in_flight = []
    inserts = s.front.received('ReqOrderInsert')
    if flying:
        s.front.answer_late('ReqOrderInsert', rng.randint(150, 600), flying)
        for _ in range(flying):
            iid = diff.pick_instrument(rng)
            direction = rng.choice(['Buy', 'Sell'])
            advanced = 'FAK' if rng.random() < 0.3 else None
            in_flight += send(s, road, iid, direction, 'Open', rng.randint(1, 2),
                              priced(s, iid, direction, rng.random() < 0.6, rng), advanced, sent, log)
    for oid, o in list(t._OrderDict.items()):
        if o['OrderStatus'] in ('1', '3'):
            context.setdefault(oid, '%s at the change to %s' % ('partly filled' if o['OrderStatus'] == '1' else 'resting',
                                                               day))
    for oid in in_flight:
        context[oid] = 'in flight at the change to %s, drop %s' % (day, drop)
        if drop == 'before':
            unseen.add(oid)
    s.front.next_trading_day(day)
    changed = time.monotonic()
    if flying:
        # An order the trader refused leaves its scripted delay to the next one sent: taken away
        # once the front has every order that went out.
        diff.wait_for(lambda: s.front.received('ReqOrderInsert') >= inserts + len(in_flight), 5)
        s.front.answer_normal('ReqOrderInsert')
    what = '%d in flight %s, drop %s%s%s' % (flying, ' '.join(in_flight), drop, ' (%s held)' % held if held else '',
                                            ', quiet' if quiet else '')
    s.change = 'the change to %s: %s' % (day, what)
    log.append('day %s: %s' % (day, what))
    if not flying and not quiet:
        iid = diff.pick_instrument(rng)
        direction = rng.choice(['Buy', 'Sell'])
        for oid in send(s, road, iid, direction, 'Open', 1, priced(s, iid, direction, rng.random() < 0.5, rng), None,
                        sent, log):
            context[oid] = 'sent after the change to %s, drop %s' % (day, drop)
            in_flight.append(oid)
            if drop == 'before':
                unseen.add(oid)
    if drop == 'before':
        # Dropped once the front holds what was sent: an order still on the wire would go with
        # the link, and one sent after the drop would be on its way at the ready signal.
        diff.wait_for(lambda: all(at_front(s, oid) or not t._OrderDict.get(oid, {}).get('OrderStatus') == 'a'
                                  for oid in in_flight), 5)
        s.front.drop_connections(0x1001, 'trade')
    if held:
        if diff.wait_for(lambda: s.front.received(held) > asked, bound, 0.001):
            # The held query may be one the trader asks of its own accord before it sets out to
            # log in again: then the link that drops is the one the orders went out on, and their
            # first returns may go with it, as with a drop before the re-login.
            dropped = t._SessionID
            s.front.drop_connections(0x1001, 'trade')
            unseen.update(oid for oid in in_flight if oid.split('_')[1] == str(dropped))
        else:
            s.front.answer_normal(held)

    def on_the_day():
        return t.TradingDay == day and t._is_login and s.readies > readies and diff.login_done(t)

    logouts = s.front.received('ReqUserLogout')

    def waiting():
        # The market goes on while a quiet strategy waits, until the trader sets out to log in
        # again: a quote on its way as the ready signal is read would be the quotes' travel.
        if quiet and t._is_login and s.front.received('ReqUserLogout') == logouts:
            with diff.moving_market(s):
                s.front.tick(1)
                diff.wait_for(lambda: diff.quotes_arrived(s), 5)
        return on_the_day()

    if not diff.wait_for(waiting, bound, 0.3 if quiet else 0.02):
        out.append('day %s: the trader not logged in on it within %.0f s (day %s, logged in %s, %d ready signals '
                   'since the change, %d logins at the front; %s)' % (
                       day, bound, t.TradingDay, t._is_login, s.readies - readies, s.front.received('ReqUserLogin'),
                       what))
        logins.append(None)
        return out
    logins.append(time.monotonic() - changed)
    if drop == 'after':
        readies = s.readies
        s.change += '; the drop after its re-login'
        s.front.drop_connections(0x1001, 'trade')
        if not diff.wait_for(lambda: s.readies > readies and t._is_login and diff.login_done(t), bound):
            out.append('day %s: no login after the drop that followed its re-login' % day)
    diff.wait_for(lambda: diff.quotes_arrived(s), 10)
    return out


# ------------------------------------------------------------------ a run

def one_run(seed, steps, bound, rate=0.12):
    """One run; (faults as lines, a summary, its steps as lines)."""
    from stratafold import simfront as sim
    sim.set_api_settings(reconnect_ms=100)
    rng = random.Random(seed)
    road = rng.choice(ROADS)
    faults, log, sent, logins, context, unseen = [], [], {}, [], {}, set()
    changes = 0
    with tempfile.TemporaryDirectory() as folder:
        s = KeptSession(folder, seed)
        try:
            try:
                s.ready()
                day = s.front.world()['trading_day']
                for n in range(steps):
                    if n and rng.random() < rate:
                        day = next_day(day)
                        changes += 1
                        faults += day_change(s, rng, road, day, bound, sent, log, logins, context, unseen)
                        continue
                    # A step waits for a re-login under way (one its own order's return of a new day
                    # asked for): an order sent meanwhile would be on its way as the ready signal is
                    # read, and the signal's comparison is of the books, not of a race with them.
                    if not diff.wait_for(lambda: s.trader._is_login and diff.login_done(s.trader), bound):
                        faults.append('step %d: the trader not logged in within %.0f s' % (n, bound))
                    before = set(s.trader._OrderDict)
                    log.append(diff.random_step(s, rng, road))
                    sent.update({k: None for k in set(s.trader._OrderDict) - before})
            except Exception as e:   # a run that cannot go on still reports what it found
                faults.append('the run stopped at step %d: %r' % (len(log), e))
            faults += ['at the end: ' + line for line in diff.compare_settled(s) if not unsent_in_file(line)]
            faults += notice_faults(s, sent, context, unseen)
            for n, found, later, moving, after in s.ready_checks:
                if found and not moving:
                    faults.append('at ready signal %d (after %s): %s%s' % (
                        n, after, '; '.join(found), ' (still there 1 s later)' if later else ' (gone within 1 s)'))
            set_aside = sum(1 for _, found, _, moving, _ in s.ready_checks if found and moving)
            lost = sorted(k for k, c in context.items() if c.startswith('in flight') and k not in s.taken)
            summary = ('%s, %d steps, %d day changes, %d orders (%d in flight at a change, %d of them never taken by the '
                       'front%s), %d ready signals%s; logins on the new day after %s s') % (
                road, steps, changes, len(sent), sum(c.startswith('in flight') for c in context.values()), len(lost),
                ': ' + ' '.join(lost) if lost else '', s.readies,
                ' (%d set aside: the front moving)' % set_aside if set_aside else '',
                ' '.join('-' if x is None else '%.1f' % x for x in logins) or '-')
        finally:
            s.close()
    return faults, summary, log


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--runs', type=int, default=1, help='runs, each in a process of its own when more than 1')
    p.add_argument('--seed', type=int, default=1, help='the first run\'s seed; the next runs take the next ones')
    p.add_argument('--steps', type=int, default=60, help='random steps a run, the changes of day among them')
    p.add_argument('--login-bound', type=float, default=40.0,
                   help='seconds from a change of day to the trader logged in on it, its ready signal given')
    p.add_argument('--change-rate', type=float, default=0.12,
                   help='the chance of a step being a change of day (0: none, the steps alone)')
    a = p.parse_args()
    if a.runs > 1:
        failed = 0
        for n in range(a.runs):
            seed = a.seed + n
            run = subprocess.run([sys.executable, os.path.abspath(__file__), '--seed', str(seed), '--steps',
                                  str(a.steps), '--login-bound', str(a.login_bound), '--change-rate', str(a.change_rate)],
                                 capture_output=True, text=True, timeout=3600)
            lines = [l for l in run.stdout.splitlines() if l.startswith(('run ', '  - '))]
            if not lines:
                lines = ['run seed %d: no report (exit %d) %s' % (seed, run.returncode, run.stderr[-2000:])]
            for line in lines:
                print(line, flush=True)
            failed += run.returncode != 0
        print('%d runs, %d not sound' % (a.runs, failed))
        return 1 if failed else 0
    started = time.monotonic()
    faults, summary, log = one_run(a.seed, a.steps, a.login_bound, a.change_rate)
    print('run seed %d: %s (%s; %.0f s)' % (a.seed, 'sound' if not faults else '%d faults' % len(faults), summary,
                                           time.monotonic() - started), flush=True)
    for line in faults:
        print('  - ' + line)
    if faults and os.environ.get('FUTGATE_KEPT_STEPS') == '1':
        for line in log:
            print('  - step: ' + line)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
