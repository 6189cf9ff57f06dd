"""The trader's follow-up queries (positions and account asked again after fills and final order
states) against the simulated front, while its answers to them take a second: a burst of fills of
another session asks a bounded number of them, and a caller's look-up waits behind none of them."""
import threading
import time

import pytest

import futgate
from stratafold import mirachannel
from stratafold.simfront import SimFront

from helpers import eventually

FOLLOW_UPS = ('ReqQryInvestorPosition', 'ReqQryTradingAccount')
RATES = ('ReqQryInstrumentMarginRate', 'ReqQryInstrumentCommissionRate')


@pytest.fixture
def slow_answers(tmp_path):
    """A front whose answers to the follow-up kinds take a second, a trader logged in on it. As at
    a broker, the login's rate queries answer nothing for instruments not held: a position of
    one of those asks the front for its rates."""
    front = SimFront(tick_ms=0)
    front.start()
    for kind in RATES:
        front.answer_with(kind, [], 1)
    ans = mirachannel.ThreadChan()
    trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans},
                               flowfile=str(tmp_path / 'trader'))
    try:
        assert ans.get(timeout=120) is True
        for kind in FOLLOW_UPS:
            front.answer_late(kind, 1000)
        yield front, trader
    finally:
        trader.close()
        front.stop()


def test_a_burst_of_fills_asks_few_follow_ups_and_a_look_up_waits_behind_none(slow_answers):
    front, trader = slow_answers
    fills = 30
    held = trader.get_position('m2705')['pos_long']
    before = {k: front.received(k) for k in FOLLOW_UPS}
    price = front.quote('m2705')['AskPrice1']
    for _ in range(fills):
        assert front.inject_fill('m2705', '0', '0', [(1, price)])
    # Booked: every follow-up of the burst has been asked.
    assert eventually(lambda: trader.get_position('m2705')['pos_long'] == held + fills, 60)
    # A follow-up on its way: its answer takes a second.
    assert eventually(lambda: any(front.received(k) > before[k] for k in FOLLOW_UPS), 30)

    # An instrument the login never looked at: its position needs two rate queries, which the
    # front answers at once; ahead of them only the follow-up on its way (a second), not those
    # waiting. Behind the old road's queue of two queries a fill it took a minute.
    rates = {k: front.received(k) for k in RATES}
    looked = {}

    def look_up():
        began = time.monotonic()
        looked['position'] = trader.get_position('lc2705')
        looked['seconds'] = time.monotonic() - began

    reader = threading.Thread(target=look_up, daemon=True)
    reader.start()
    reader.join(20)
    assert 'seconds' in looked, 'get_position of an unseen instrument still waits after 20 s'
    assert looked['position']['pos_long'] == 0 and looked['position']['pos_short'] == 0
    assert looked['position']['margin_rate_long'] == 0.12
    assert all(front.received(k) == rates[k] + 1 for k in RATES)

    # Once every follow-up the trader numbered has been answered, the burst cost a position query
    # and an account query for its first fills and one of each merging the rest (one more of a
    # kind where the booking outlasted a query on its way): never one per fill.
    def follow_ups_pending():
        return [n for n, r in trader._ReqID.items()
                if r.get('reqfuncname') in FOLLOW_UPS and r.get('on_road') is not False]

    assert eventually(lambda: not follow_ups_pending(), 30), follow_ups_pending()
    asked = {k: front.received(k) - before[k] for k in FOLLOW_UPS}
    assert all(1 <= n <= 4 for n in asked.values()), asked


def test_a_look_up_goes_out_ahead_of_the_follow_ups_waiting_for_the_road(slow_answers):
    # The order the road sends in, not a time: a follow-up on its way is held 5 s at the front,
    # the follow-ups of the next fill wait in the lane meanwhile, and a look-up put in that time
    # sends its rate queries before every one of them.
    front, trader = slow_answers
    for kind in FOLLOW_UPS:
        front.answer_late(kind, 5000)
    numbered = max(trader._ReqID)
    held = trader.get_position('m2705')['pos_long']
    price = front.quote('m2705')['AskPrice1']

    def road_held():
        """The query the road waits for is a follow-up numbered from here on."""
        sent = trader._nRequestID_req
        if not sent or sent[-1] <= numbered:
            return False
        r = trader._ReqID[sent[-1]]
        return r.get('reqfuncname') in FOLLOW_UPS and r.get('on_road') is True

    def in_lane():
        return {n for n, r in trader._ReqID.items()
                if n > numbered and r.get('reqfuncname') in FOLLOW_UPS and 'on_road' not in r}

    assert front.inject_fill('m2705', '0', '0', [(1, price)])
    assert eventually(lambda: trader.get_position('m2705')['pos_long'] == held + 1, 20)
    assert eventually(road_held, 20)
    # The road waits 5 s for that answer: the next fill's follow-ups wait in the lane.
    assert front.inject_fill('m2705', '0', '0', [(1, price)])
    assert eventually(lambda: trader.get_position('m2705')['pos_long'] == held + 2, 20)
    assert eventually(lambda: in_lane() and road_held(), 5)
    waiting = in_lane()
    looked = {}

    def look_up():
        looked['position'] = trader.get_position('lc2705')

    reader = threading.Thread(target=look_up, daemon=True)
    reader.start()
    reader.join(60)
    assert 'position' in looked, 'get_position of an unseen instrument still waits after 60 s'
    assert looked['position']['margin_rate_long'] == 0.12
    sent = trader._nRequestID_req
    rates = [n for n in sent if n > numbered and trader._ReqID[n].get('reqfuncname') in RATES
             and trader._ReqID[n].get('InstrumentID') == 'lc2705']
    assert len(rates) == 2, rates
    ahead = [n for n in sent[:sent.index(rates[0])] if n in waiting]
    assert ahead == [], (ahead, waiting, sent[-12:])
    # Between its two rate queries no follow-up goes either.
    assert [n for n in sent[sent.index(rates[0]):sent.index(rates[1])] if n in waiting] == []
