"""The value model against the interpreter itself: every text form is compared with what Python
computes for the same data, and conversions must give back what went in."""
import datetime
import decimal
import gc
import json
import math
import os
import random
import re
import struct
import sys
import time

import pytest

from stratafold.libs import _fgvalues as fv

import helpers
from helpers import Thing, run_python


def same(a, b):
    """Equality that also treats NaN as equal to NaN, 0.0 and -0.0 as different, and checks
    container types."""
    return helpers.same(a, b, signed_zero=True)


def random_doubles(rng, n):
    """Doubles from every corner: random bit patterns, prices, tiny and huge magnitudes."""
    out = []
    for _ in range(n):
        pick = rng.random()
        if pick < 0.3:
            d = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        elif pick < 0.6:
            d = round(rng.uniform(-10000, 10000), rng.randint(0, 6))
        elif pick < 0.8:
            d = rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30)
        else:
            d = rng.randint(-10**6, 10**6) / rng.choice([1, 2, 4, 8, 10, 100, 1000, 3, 7])
        out.append(d)
    return out


# ------------------------------------------------------------------ conversion round trip

ROUNDTRIP_CASES = [
    None, True, False, 0, -1, 2**63 - 1, -2**63, 1.5, -0.0, float("inf"), "", "abc", "中文",
    "\ud800 lone surrogate", [], (), (1,), set(), {1, "a", (2, 3)}, {},
    {"b": 1, "a": 2, 3: [1, (2.5, None)], (1, 2): {"x": {"y": []}}},
    {frozenset({1, 2}): "key set", 1.5: "float key", None: 0, (frozenset({3}),): 1},
    [[[[{"deep": ("t",)}]]]],
    {frozenset({frozenset({1})})},
    datetime.date(2026, 1, 2), datetime.date(1, 1, 1), datetime.date(9999, 12, 31),
    {"ExpireDate": datetime.date(2027, 4, 10), datetime.date(1970, 1, 1): [datetime.date(1969, 12, 31)]},
    datetime.datetime(2026, 1, 2, 9, 30, 0, 500), datetime.datetime(2026, 1, 2, 21, 0),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 999999), datetime.datetime.min, datetime.datetime.max,
    {"ctp_datetime": datetime.datetime(2026, 1, 2, 21, 0, 0, 500000), datetime.datetime(1970, 1, 1): [datetime.date(1970, 1, 1)]},
]


@pytest.mark.parametrize("obj", ROUNDTRIP_CASES, ids=repr)
def test_roundtrip_plain(obj):
    back = fv.roundtrip(obj)
    if isinstance(obj, frozenset):
        assert back == obj
    else:
        assert same(obj, back)
    if isinstance(obj, (list, dict, set)):
        assert back is not obj  # a new object, not the original


def test_roundtrip_nested_mix():
    t = Thing()
    obj = {
        "z": float("nan"), "a": 1, 5: 2.0, -7: {"s": {1, 2.5, "x"}, "t": (1,), "big": 10**30},
        "o": [t, (t, None)], "中文": ["價", {"k": -0.0}],
    }
    back = fv.roundtrip(obj)
    assert list(back) == ["z", "a", 5, -7, "o", "中文"]
    assert math.isnan(back["z"]) and type(back[5]) is float and type(back["a"]) is int
    assert back[-7]["s"] == {1, 2.5, "x"} and back[-7]["t"] == (1,) and back[-7]["big"] == 10**30
    assert back["o"][0] is t and back["o"][1][0] is t
    assert math.copysign(1, back["中文"][1]["k"]) == -1


def test_text_keys_come_back_as_one_object_per_text():
    # Keys built at run time (not interned by Python): each text's key object is made once and
    # shared by every dict the core hands out, while values stay objects of their own.
    keys = ["Field%d" % i for i in range(40)] + ["中文%d" % 1, "x" * 200]
    src = {k: [i] for i, k in enumerate(keys)}
    a, b = fv.roundtrip(src), fv.roundtrip(dict(src))
    assert list(a) == keys and same(a, src)
    short = [(x, y) for x, y in zip(a, b) if len(x) < 100]
    assert len(short) == 41 and all(x is y for x, y in short)
    assert all(a[k] is not b[k] for k in keys)
    a["Field0"].append("mine")  # the dicts and their values are independent
    assert b["Field0"] == [0] and src["Field0"] == [0]


def test_short_texts_reused_across_conversions_come_back_exact():
    # Recently made short texts are handed out again: thousands of distinct ones (slots taken
    # over again and again), texts of equal length and hash neighbours, must all read back.
    texts = ["t%d" % i for i in range(3000)] + ["中文", "a" * 15, "a" * 16, "", "\x00", "ab", "ba"]
    for _ in range(2):
        back = fv.roundtrip({"v": texts})["v"]
        assert back == texts and all(type(t) is str for t in back)


def test_dicts_of_one_shape_come_back_equal_ordered_and_independent():
    # Dicts whose keys repeat (quotes, order returns) are made from a kept template of their
    # keys: shapes that differ only in order, by one key more or less, or by a non-text key
    # must each come back exactly as they went in, however they are interleaved.
    base = ["Q%d" % i for i in range(40)]
    shapes = [base, base[::-1], base + ["extra"], base[:-1], base[:20] + [7] + base[20:],
              base[:8], base[:7]]
    for rnd in range(6):
        for n, keys in enumerate(shapes):
            src = {k: (rnd, n, i) if i % 2 else {"nested": [i]} for i, k in enumerate(keys)}
            got = fv.roundtrip(src)
            assert list(got) == keys and same(got, src), (rnd, n)
            got[keys[0]] = "changed"  # never seen by the next dict of the same shape
            for v in got.values():
                if isinstance(v, dict):
                    v["nested"].append("mine")
    again = fv.roundtrip({k: None for k in base})
    assert list(again) == base and all(v is None for v in again.values())


# Every kind a record member can hold, as the member of a record of many members (the form quotes
# and returns take, built through the kept template of their shape), each with the object it must
# come back as: same type, same value, same order.
MEMBER_KINDS = [
    ("text", "rb2410"), ("empty text", ""), ("Chinese text", "螺纹钢"), ("mixed text", "SP m2705&m2709 价差"),
    ("long text", "x" * 300), ("lone surrogate", "\ud800"),
    ("float", 3805.5), ("zero", 0.0), ("negative zero", -0.0), ("nan", float("nan")),
    ("inf", float("inf")), ("-inf", float("-inf")), ("tiny float", 5e-324),
    ("int", 3068), ("small int", 1), ("negative int", -7), ("int64 max", 2**63 - 1), ("int64 min", -2**63),
    ("big int", 10**30), ("negative big int", -(2**64)),
    ("true", True), ("false", False), ("none", None),
    ("date", datetime.date(2026, 12, 14)),
    ("date-time", datetime.datetime(2026, 12, 14, 9, 0, 0, 500000)),
    ("date-time max", datetime.datetime.max),
    ("list", [1, 2.5, "a", None, [True]]), ("empty list", []), ("tuple", (1, ("x", -0.0))),
    ("set", {1, "a"}), ("map", {"k": {"n": [1, {"deep": "中"}]}, 2: None}), ("empty map", {}),
]


def record_classes():
    from stratafold.mirastruct import Account, Quote
    return [("Account record", Account(AccountID="100001", Balance=1.5)),
            ("Quote record", Quote(InstrumentID="rb2410", LastPrice=3805.0)),
            ("record in a list", [Account(AccountID="x")])]


@pytest.mark.parametrize("intern_texts", [False, True], ids=["plain texts", "interned texts"])
def test_record_members_of_every_kind_come_back_exact(intern_texts):
    kinds = MEMBER_KINDS + record_classes()
    src = {name: value for name, value in kinds}
    for rnd in range(3):  # the shape is learnt first, then its copies are written in place
        got = fv.build_repeatedly(src, 2, intern_texts)
        assert type(got) is dict and list(got) == list(src), rnd
        for name, value in kinds:
            assert same(got[name], value), (rnd, name, got[name])
            if isinstance(value, dict):
                assert type(got[name]) is type(value), (rnd, name)
        assert type(got["record in a list"][0]).__name__ == "Account"
        assert got["list"] is not src["list"] and got["map"] is not src["map"]
    # Each kind alone among plain floats, so a shape is learnt per kind and every slot position is met.
    for name, value in kinds:
        one = {"F%d" % i: float(i) for i in range(12)}
        one[name] = value
        one["G"] = 1
        for _ in range(2):
            got = fv.build_repeatedly(one, 1, intern_texts)
            assert list(got) == list(one) and all(same(got[k], one[k]) for k in one), name
            assert type(got[name]) is type(value), name


def test_records_nested_in_a_record_of_a_rival_shape_come_back_exact():
    # Records of several shapes that share their first key and their size meet in one set of the
    # kept shapes, more of them than it has ways; the inner ones, met while the outer one is
    # being built, make the set learn their shapes half way through the outer record (in the
    # outer one's place too), and the next outer record learns it back.
    outer_keys = ["A"] + ["O%d" % i for i in range(10)]
    inner_shapes = [["A"] + ["%s%d" % (c, i) for i in range(10)] for c in "IJKL"]
    inner_keys = [inner_shapes[j % 4] for j in range(8)]
    for rnd in range(8):
        inner = [{k: (rnd, j, i) for i, k in enumerate(keys)} for j, keys in enumerate(inner_keys)]
        src = {k: (inner if i == 3 else float(i + rnd)) for i, k in enumerate(outer_keys)}
        for intern_texts in (False, True):
            got = fv.build_repeatedly(src, 2, intern_texts)
            assert same(got, src) and [list(x) for x in got["O2"]] == inner_keys, rnd


def test_shaped_records_behave_as_ordinary_dicts():
    # The dicts of a kept shape are plain dicts in every respect: look-ups by every key, new keys,
    # deletions, copies, equality, and the garbage collector's view (a dict holding a container
    # is tracked, one of scalars is not, as Python decides for the dicts it builds itself).
    src = {"Q%d" % i: (float(i) if i % 3 else "t%d" % i) for i in range(48)}
    nested = dict(src, Q5=[1, 2], Q6={"x": 1})
    for rec in (src, nested):
        for _ in range(3):
            got = fv.build_repeatedly(rec, 3, True)
            assert gc.is_tracked(got) == gc.is_tracked(dict(rec)), rec is nested
            assert all(got[k] == rec[k] and k in got for k in rec)
            assert got.get("missing") is None and "missing" not in got
            got["new"] = 1
            del got["Q0"]
            assert list(got) == list(rec)[1:] + ["new"]
            assert {**got} == got and dict(got) == got and got.copy() == got
            assert json.loads(json.dumps(got)) == got
    assert gc.is_tracked(fv.build_repeatedly(nested, 1, True))


def test_shaped_records_keep_reference_counts():
    # Building and dropping many dicts of one shape leaves the counts of the objects they share
    # (None in the template, interned key and value texts, True) where they were. (No assert
    # between the counts: pytest's rewritten asserts keep references to None themselves.)
    src = {"R%d" % i: v for i, v in enumerate([None, True, "SHFE", "rb2410", 1.0, 7] * 8)}
    first = fv.build_repeatedly(src, 10, True)
    shared = (None, True, next(iter(first)), first["R2"])
    del first

    def counts():
        gc.collect()
        return [sys.getrefcount(o) for o in shared]

    before = counts()
    kept = [fv.build_repeatedly(src, 50, True) for _ in range(100)]
    while_kept = counts()
    del kept
    after = counts()
    assert after == before
    assert [k - b for k, b in zip(while_kept, before)] == [800, 800, 100, 800]


def test_figures_met_again_come_back_exact_and_every_nan_its_own():
    # Figures are handed out again as the objects made for them last: many more distinct doubles
    # than the table keeps (so slots are taken over while earlier dicts still hold their
    # objects), each with the int, bool and zero that equal it, must all read back bit for bit
    # and of their own type, in every dict kept. Two NaN members are never one object: Python
    # compares containers by identity first, and two records of NaNs compare unequal.
    rng = random.Random(53)
    doubles = [d for d in random_doubles(rng, 12000) if d == d] + [1.0, 0.0, -0.0, 5e-324, 3300.0]
    kept = []
    for rnd in range(2):
        for i in range(0, len(doubles), 40):
            chunk = doubles[i:i + 40]
            src = {"F%d" % j: d for j, d in enumerate(chunk)}
            src.update(I=1, B=True, Z=0, N=float("nan"), M=float("nan"), FZ=0.0, NZ=-0.0)
            kept.append((src, fv.build_repeatedly(src, 1 + rnd, True)))
    gc.collect()
    for src, got in kept:
        assert same(got, src)
        assert [struct.pack("<d", got[k]) for k in src if k.startswith("F")] == \
            [struct.pack("<d", src[k]) for k in src if k.startswith("F")]
        assert (type(got["I"]), type(got["B"]), type(got["Z"])) == (int, bool, int)
    (_, a), (_, b) = kept[0], kept[1]
    assert a["N"] is not b["N"] and a["N"] is not a["M"]
    assert {"n": a["N"]} != {"n": b["N"]} and [a["N"]] != [b["N"]]


def test_a_date_time_met_twice_comes_back_exact():
    # A back-test quote's instant twice in one record, then instants that change and come back.
    stamps = [datetime.datetime(2026, 12, 11, 21, 0), datetime.datetime(2026, 12, 11, 21, 8, 37, 500000),
              datetime.datetime(2026, 12, 11, 21, 0), datetime.datetime(1970, 1, 1), datetime.datetime.max]
    for t in stamps:
        src = dict({"F%d" % i: float(i) for i in range(10)}, datetime=t, ctp_datetime=t)
        for _ in range(2):
            got = fv.build_repeatedly(src, 1, True)
            assert same(got, src) and type(got["datetime"]) is datetime.datetime


# The first rb2705 quote notice of a back-test replay over the shipped sample, worked from row 1
# of quotes/rb2705.csv: every member, in order, of its type (AveragePrice is the row's 33000.0
# over the multiplier 10; price_decs from the tick 1.0).
RB_QUOTE = {
    'TradingDay': '20261214', 'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'ExchangeInstID': 'rb2705',
    'LastPrice': 3300.0, 'PreSettlementPrice': 3300.0, 'PreClosePrice': 3296.0, 'PreOpenInterest': 1850000.0,
    'OpenPrice': 3300.0, 'HighestPrice': 3300.0, 'LowestPrice': 3300.0, 'Volume': 12, 'Turnover': 396000.0,
    'OpenInterest': 1850003.0, 'ClosePrice': 0.0, 'SettlementPrice': 0.0, 'UpperLimitPrice': 3498.0,
    'LowerLimitPrice': 3102.0, 'PreDelta': 0.0, 'CurrDelta': 0.0, 'UpdateTime': '21:00:00', 'UpdateMillisec': 0,
    'BidPrice1': 3299.0, 'BidVolume1': 8, 'AskPrice1': 3300.0, 'AskVolume1': 16, 'BidPrice2': 3298.0,
    'BidVolume2': 11, 'AskPrice2': 3301.0, 'AskVolume2': 30, 'BidPrice3': 3297.0, 'BidVolume3': 44,
    'AskPrice3': 3302.0, 'AskVolume3': 36, 'BidPrice4': 3296.0, 'BidVolume4': 35, 'AskPrice4': 3303.0,
    'AskVolume4': 19, 'BidPrice5': 3295.0, 'BidVolume5': 48, 'AskPrice5': 3304.0, 'AskVolume5': 29,
    'AveragePrice': 3300.0, 'ActionDay': '20261211', 'BandingUpperPrice': 3498.0, 'BandingLowerPrice': 3102.0,
    'datetime': datetime.datetime(2026, 12, 11, 21, 0), 'ctp_datetime': datetime.datetime(2026, 12, 11, 21, 0),
    'price_decs': 1, 'ins_class': 'FUTURE'}
# Its second notice (row 2): the members that changed.
RB_QUOTE_2 = dict(
    RB_QUOTE, LastPrice=3297.0, LowestPrice=3297.0, Volume=30, Turnover=989460.0, OpenInterest=1850008.0,
    UpdateTime='21:08:37', UpdateMillisec=500, BidPrice1=3297.0, BidVolume1=20, AskPrice1=3298.0, AskVolume1=41,
    BidPrice2=3296.0, BidVolume2=21, AskPrice2=3299.0, AskVolume2=41, BidPrice3=3295.0, BidVolume3=16,
    AskPrice3=3300.0, AskVolume3=9, BidPrice4=3294.0, BidVolume4=35, AskPrice4=3301.0, AskVolume4=16,
    BidPrice5=3293.0, BidVolume5=20, AskPrice5=3302.0, AskVolume5=3, AveragePrice=3298.2,
    datetime=datetime.datetime(2026, 12, 11, 21, 8, 37, 500000),
    ctp_datetime=datetime.datetime(2026, 12, 11, 21, 8, 37, 500000))
NAN = float('nan')
# rb2705's record in the position notice the construction sends: nothing held (NaN prices and
# profits), its margin ratio 0.09 and fee 3.3 a lot from instruments.json.
RB_POSITION = {
    'pos_long': 0, 'pos_long_today': 0, 'pos_long_his': 0, 'open_price_long': NAN, 'position_price_long': NAN,
    'long_frozen_today': 0, 'long_frozen_his': 0, 'pos_short': 0, 'pos_short_today': 0, 'pos_short_his': 0,
    'open_price_short': NAN, 'position_price_short': NAN, 'short_frozen_today': 0, 'short_frozen_his': 0,
    'position_profit_long': NAN, 'float_profit_long': NAN, 'position_profit_short': NAN, 'float_profit_short': NAN,
    'margin': 0.0, 'exch_margin': 0.0, 'margin_long': 0.0, 'margin_short': 0.0, 'margin_rate_long': 0.09,
    'margin_rate_short': 0.09, 'margin_volume_long': 0, 'margin_volume_short': 0, 'instrument_id': 'rb2705',
    'exchange_id': 'SHFE', 'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'ins_class': 'FUTURE',
    'strike_price': NAN, 'OpenRatioByMoney': 0, 'OpenRatioByVolume': 3.3, 'CloseRatioByMoney': 0,
    'CloseRatioByVolume': 3.3, 'CloseTodayRatioByMoney': 0, 'CloseTodayRatioByVolume': 3.3}
# The account notice of the construction: the sample's 2,000,000 and nothing else.
ACCOUNT = dict(
    {k: 0.0 for k in ['PreMortgage', 'PreCredit', 'PreDeposit', 'PreBalance', 'PreMargin', 'InterestBase', 'Interest',
                      'Deposit', 'Withdraw', 'FrozenMargin', 'FrozenCash', 'FrozenCommission', 'CurrMargin', 'CashIn',
                      'Commission', 'CloseProfit', 'PositionProfit', 'Balance', 'Available', 'WithdrawQuota',
                      'Reserve', 'TradingDay', 'SettlementID', 'Credit', 'Mortgage', 'ExchangeMargin',
                      'DeliveryMargin', 'ExchangeDeliveryMargin', 'ReserveBalance', 'CurrencyID', 'float_profit',
                      'risk_ratio']},
    PreBalance=2000000.0, Balance=2000000.0, Available=2000000.0, TradingDay='', SettlementID=0, CurrencyID='')


def test_back_test_notices_come_back_member_for_member(tmp_path):
    # The notices a strategy takes off its channels over the shipped sample, each member of its
    # value and type, in order: the position and account notices of the construction, then
    # rb2705's first two quote notices among the other instruments' (each kept by the strategy,
    # each its own dict).
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data
    sample = load_backtest_data(os.path.join(os.path.dirname(__file__), '..', '..', 'data', 'backtest', 'sample'))
    notify = {k: mirachannel.ThreadChan() for k in ('ans_queue', 'rtn_queue', 'quote_queue')}
    trader = futgate.TraderBackTestApi('', '', '', BackTest(**sample), Reqqueue=mirachannel.ThreadChan(),
                                       Notify=notify, quote_queue=mirachannel.ThreadChan(), flowfile=str(tmp_path))
    try:
        start = [notify['rtn_queue'].get(timeout=20) for _ in range(3)]
        taken, rb = [], []
        while len(rb) < 2:
            item = notify['quote_queue'].get(timeout=20)
            assert 'backtestfinished' not in item
            taken.append(item)
            if item['quote']['InstrumentID'] == 'rb2705':
                rb.append(item)
    finally:
        trader.close()
    _, pos, account = start
    assert list(pos) == ['pos', 'return'] and pos['return'] is True
    assert same(pos['pos']['rb2705'], RB_POSITION)
    assert list(account) == ['account', 'return']
    assert same(dict(account['account']), dict(BrokerID='', AccountID='', **ACCOUNT))
    for item, expected in zip(rb, (RB_QUOTE, RB_QUOTE_2)):
        assert list(item) == ['quote', 'return'] and item['return'] is True
        assert type(item['quote']) is dict and same(item['quote'], expected)
    assert len({id(t['quote']) for t in taken}) == len(taken)


# A live quote of rb2705 as the simulated front pushes it (every member set here, whole ticks), and
# the next one with the members that change between two quotes changed.
LIVE_QUOTE = {
    'ActionDay': '20261214', 'AskPrice1': 3301.0, 'AskPrice2': 3302.0, 'AskPrice3': 3303.0, 'AskPrice4': 3304.0,
    'AskPrice5': 3305.0, 'AskVolume1': 34, 'AskVolume2': 45, 'AskVolume3': 47, 'AskVolume4': 14, 'AskVolume5': 8,
    'AveragePrice': 33001.5, 'BandingLowerPrice': 3102.0, 'BandingUpperPrice': 3498.0, 'BidPrice1': 3300.0,
    'BidPrice2': 3299.0, 'BidPrice3': 3298.0, 'BidPrice4': 3297.0, 'BidPrice5': 3296.0, 'BidVolume1': 25,
    'BidVolume2': 26, 'BidVolume3': 45, 'BidVolume4': 3, 'BidVolume5': 44, 'ClosePrice': 0.0, 'CurrDelta': 0.0,
    'ExchangeID': 'SHFE', 'ExchangeInstID': 'rb2705', 'HighestPrice': 3305.0, 'InstrumentID': 'rb2705',
    'LastPrice': 3301.0, 'LowerLimitPrice': 3102.0, 'LowestPrice': 3290.0, 'OpenInterest': 1850012.0,
    'OpenPrice': 3295.0, 'PreClosePrice': 3296.0, 'PreDelta': 0.0, 'PreOpenInterest': 1850000.0,
    'PreSettlementPrice': 3300.0, 'SettlementPrice': 0.0, 'TradingDay': '20261214', 'Turnover': 12738579.0,
    'UpdateMillisec': 500, 'UpdateTime': '09:00:01', 'UpperLimitPrice': 3498.0, 'Volume': 386}
LIVE_QUOTE_2 = dict(LIVE_QUOTE, LastPrice=3302.0, AskPrice1=3303.0, BidPrice1=3302.0, BidVolume1=1, Volume=390,
                    Turnover=12751787.0, AveragePrice=33001.52, OpenInterest=1850010.0, UpdateTime='09:00:02',
                    UpdateMillisec=0)


def test_live_quote_notices_come_back_member_for_member(simfront, tmp_path):
    # The market-data gateway's quote notices off a ThreadChan: every member of its value and
    # type, in order; the first, kept by the strategy, unchanged by the second.
    import queue
    import futgate
    from stratafold import mirachannel
    quotes, sub, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan(), queue.Queue()
    api = futgate.MdApi('9999', '100001', 'pw', MdFrontAddr=simfront.md_address, AuthCode='0' * 16,
                        flowfile=str(tmp_path), quote_queue=quotes, Subscribequeue=sub, Notify={'ans_queue': ans})
    try:
        assert ans.get(timeout=20) is True
        sub.put({'Subscribe': ['rb2705']})
        quotes.get(timeout=20)  # the front's own quote
        got = []
        for expected in (LIVE_QUOTE, LIVE_QUOTE_2):
            simfront.push_depth('rb2705', **{k: v for k, v in expected.items() if k != 'InstrumentID'})
            got.append(quotes.get(timeout=20))
    finally:
        api.close()
    assert same(got[0], LIVE_QUOTE) and same(got[1], LIVE_QUOTE_2)


@pytest.mark.parametrize("big", [2**63, -2**63 - 1, 10**40, -(10**30)])
def test_big_int_kept(big):
    back = fv.roundtrip({"v": big})
    assert back["v"] == big and type(back["v"]) is int
    assert fv.repr([big]) == repr([big])
    assert fv.json_dumps({big: big}) == json.dumps({big: big})


def test_opaque_identity_and_references():
    import polars as pl

    frame = pl.DataFrame({"a": [1, 2]})
    t = Thing()
    dt = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)  # no value kind: kept as itself
    before = [sys.getrefcount(o) for o in (t, frame, dt)]
    for _ in range(100):
        back = fv.roundtrip([t, {"when": dt}, (t,), frame])
        assert back[0] is t and back[2][0] is t and back[1]["when"] is dt
        assert back[3].equals(frame)  # a frame crosses as a table and comes back as an equal frame
    del back
    gc.collect()
    assert [sys.getrefcount(o) for o in (t, frame, dt)] == before


def test_opaque_released_on_a_thread_without_the_gil():
    t = Thing()
    before = sys.getrefcount(t)
    for _ in range(20):
        fv.release_in_thread({"x": [t, t]})
    fv.roundtrip(None)  # the next conversion releases what other threads dropped
    assert sys.getrefcount(t) == before


@pytest.mark.parametrize("interval_us", [0, 20])
def test_values_dropped_while_the_interpreter_exits(interval_us):
    # Core threads drop values at any time, also while and after the interpreter shuts down,
    # and statics holding values die after it: none of this may crash or hang the exit.
    import textwrap

    script = textwrap.dedent(f"""
        from stratafold.libs import _fgvalues as fv
        class Thing:
            pass
        fv.keep_until_exit({{"t": Thing(), "big": 2**80}})
        for _ in range(4):
            fv.drop_slowly_in_core_thread(Thing(), 20000, {interval_us})
        print("done")
    """)
    for _ in range(3):
        r = run_python(script)
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "done"


@pytest.mark.parametrize("held", ["chan.put(marker)", "chan.put({'rows': [(1, marker)]})"])
def test_an_object_a_module_global_holds_through_a_channel_is_released_at_exit(tmp_path, held):
    # The interpreter's exit clears the module's globals on the main thread, which then holds the
    # GIL of a finalizing interpreter: the channel goes, and with it the object inside, whose
    # __del__ runs (it writes the marker file). Held back for a thread that converts something
    # later, it would never be released: none does once the interpreter shuts down.
    import textwrap

    # The class comes from a module of its own: one defined in the script would hold the
    # script's globals (through its methods), and so the channel, in a cycle no collection can
    # see into.
    (tmp_path / "marker.py").write_text(textwrap.dedent("""
        class Marker:
            def __init__(self, path):
                self.path = path

            def __del__(self):
                with open(self.path, 'w') as f:
                    f.write('released')
    """))
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, sys.argv[2])
        from marker import Marker
        from stratafold.mirachannel import ThreadChan
        chan = ThreadChan()
        marker = Marker(sys.argv[1])
        {held}
        del marker
        print("done")
    """)
    path = tmp_path / "marker.txt"
    r = run_python(script, str(path), str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "done\n" and r.stderr == "", r.stdout + r.stderr
    assert path.read_text() == "released"


def test_objects_dropped_by_core_threads_are_released():
    t = Thing()
    before = sys.getrefcount(t)
    fv.drop_slowly_in_core_thread(t, 50, 0)
    deadline = time.monotonic() + 60
    while sys.getrefcount(t) != before and time.monotonic() < deadline:
        time.sleep(0.01)
        fv.roundtrip(None)  # conversions release what core threads dropped
    assert sys.getrefcount(t) == before


def test_many_and_long_keys():
    d = {f"k{i}": i for i in range(20000)}
    d["x" * 200] = "long"
    back = fv.roundtrip(d)
    assert back == d and list(back) == list(d)
    assert fv.roundtrip(back) == d


def test_big_ints_equal_by_value():
    a, b = 2**70, int("1" + "0" * 30)
    assert fv.value_eq(a, 2**70) and not fv.value_eq(a, b)
    assert fv.value_hash(a) == fv.value_hash(2**70)


def test_opaque_repr_names_its_type():
    assert fv.repr(Thing()) == "<Thing object>"
    assert fv.repr([datetime.time(9, 30)]) == "[<time object>]"


def test_dates_and_naive_datetimes_are_values_and_other_datetimes_stay_themselves():
    """A date crosses as a date value and a naive datetime as a date-time value (new objects of
    the same day and moment; a datetime, which is a date too, is no date value). A datetime with a
    time zone, one with fold=1 and a subclass of datetime stay the objects they were."""
    day = datetime.date(2026, 1, 2)
    back = fv.roundtrip(day)
    assert type(back) is datetime.date and back == day
    stamp = datetime.datetime(2026, 1, 2, 9, 30, 0, 500)
    back = fv.roundtrip(stamp)
    assert type(back) is datetime.datetime and back == stamp and back.tzinfo is None
    assert not fv.value_eq(day, datetime.datetime(2026, 1, 2))

    class Stamp(datetime.datetime):
        pass

    east8 = datetime.timezone(datetime.timedelta(hours=8))
    for kept in (datetime.datetime(2026, 1, 2, 9, 30, tzinfo=east8),
                 datetime.datetime(2026, 1, 2, 9, 30, tzinfo=datetime.timezone.utc),
                 datetime.datetime(2026, 1, 2, 9, 30, fold=1), Stamp(2026, 1, 2, 9, 30)):
        assert fv.roundtrip(kept) is kept
        assert fv.repr({"t": kept}) == "{'t': <%s object>}" % type(kept).__name__


def test_subclasses_become_plain_kinds():
    import collections

    od = collections.OrderedDict([("b", 1), ("a", 2)])
    back = fv.roundtrip(od)
    assert type(back) is dict and list(back) == ["b", "a"]

    class MyStr(str):
        pass

    class MyFloat(float):
        pass

    assert type(fv.roundtrip(MyStr("x"))) is str
    assert type(fv.roundtrip(MyFloat(1.5))) is float


def test_cycle_raises_recursion_error():
    a = []
    a.append(a)
    with pytest.raises(RecursionError):
        fv.roundtrip(a)


def test_equality_and_hash_follow_python():
    pairs = [(1, 1.0), (True, 1), (False, 0.0), (0, -0.0), ("1", 1), (2**53, float(2**53)),
             (2**53 + 1, float(2**53)), (0.1, 0.1), ((1, 2), (1.0, 2)), ([1], (1,)),
             ({1, 2}, {2.0, 1}), ({"a": 1}, {"a": 1.0}), (None, 0), (-2**63, -2.0**63),
             (datetime.date(2026, 1, 2), datetime.date(2026, 1, 2)), (datetime.date(1970, 1, 1), 0),
             (datetime.date(2026, 1, 2), "2026-01-02"), (datetime.date(2026, 1, 2), datetime.date(2026, 1, 3)),
             (datetime.datetime(2026, 1, 2, 9, 30), datetime.datetime(2026, 1, 2, 9, 30)),
             (datetime.datetime(2026, 1, 2, 9, 30), datetime.datetime(2026, 1, 2, 9, 30, 0, 1)),
             (datetime.datetime(2026, 1, 2), datetime.date(2026, 1, 2)), (datetime.datetime(1970, 1, 1), 0),
             (datetime.datetime(2026, 1, 2, 9, 30), "2026-01-02 09:30:00")]
    for a, b in pairs:
        assert fv.value_eq(a, b) == (a == b), (a, b)
        if a == b and not isinstance(a, (dict, list, set)):
            assert fv.value_hash(a) == fv.value_hash(b), (a, b)
    nan = float("nan")
    assert not fv.value_eq(nan, nan)


# ------------------------------------------------------------------ repr and str

REPR_CASES = [
    None, True, False, 0, -5, 2**63 - 1, 0.0, -0.0, 500.0, 1e-05, 0.0001, 1e16, 1e15, 123456789012345680.0,
    1.5e300, 5e-324, 0.1 + 0.2, float("nan"), float("inf"), float("-inf"), 1 / 3, -2.5e-7,
    "", "a", "it's", 'say "hi"', "both ' and \"", "back\\slash", "\t\n\r\x00\x1f\x7f\x80\xa0\xad\xff",
    "中文價格", "emoji 😀", "\u2028\u200b\ufeff", "\U000e0001\U0010ffff", "\ud800",
    [], [1, [2, [3]]], (), (1,), (1, 2), set(), {1}, {}, {"a": 1, 2: "b", (1,): [None]},
    {"nested": {"list": [1.0, "x", (True,)], "t": ()}},
    datetime.date(2026, 1, 2), datetime.date(999, 1, 2), [datetime.date(1, 1, 1)],
    {"ExpireDate": datetime.date(2027, 4, 10)},
    datetime.datetime(2026, 1, 2, 9, 30, 0, 500), datetime.datetime(2026, 1, 2, 9, 30, 15),
    datetime.datetime(2026, 1, 2, 9, 30), datetime.datetime(2026, 1, 2), datetime.datetime(999, 1, 2, 0, 0, 0, 10),
    datetime.datetime.min, datetime.datetime.max, [datetime.datetime(2026, 1, 2, 21, 0, 0, 123000)],
    {"ctp_datetime": datetime.datetime(2026, 1, 2, 9, 30, 0, 500)},
]


@pytest.mark.parametrize("obj", REPR_CASES, ids=repr)
def test_repr_matches_python(obj):
    assert fv.repr(obj) == repr(obj)
    assert fv.str(obj) == str(obj)


def test_repr_of_random_floats():
    rng = random.Random(1234)
    values = random_doubles(rng, 20000)
    assert [fv.repr(d) for d in values] == [repr(d) for d in values]


def test_repr_of_every_code_point():
    # One text per block of code points, surrogates included, against Python's own repr.
    for start in range(0, 0x110000, 0x800):
        text = "".join(chr(c) for c in range(start, start + 0x800))
        assert fv.repr(text) == repr(text), hex(start)


# ------------------------------------------------------------------ json.dumps / json.loads

JSON_CASES = [
    None, True, 0, -3, 1.0, 500.0, 1e-05, 1e16, float("nan"), float("inf"), float("-inf"), "",
    "中文 and ascii", "quote \" back \\ slash / \b\f\n\r\t \x00\x01\x1f\x7f", "😀 emoji", "\u2028",
    [], {}, [1, [2, []], {}], (1, 2), {"a": {"b": [1, {"c": None}]}, "e": {}},
    {1: "int key", 2.5: "float", float("nan"): "nan", float("inf"): 1, True: "t", None: "n"},
    {"价格": [3805.2, float("nan")], "合约": "rb2410"},
]


@pytest.mark.parametrize("obj", JSON_CASES, ids=repr)
@pytest.mark.parametrize("ensure_ascii", [False, True])
@pytest.mark.parametrize("indent", [None, 0, 2, 4])
def test_json_dumps_matches_python(obj, ensure_ascii, indent):
    assert fv.json_dumps(obj, ensure_ascii, indent) == json.dumps(obj, ensure_ascii=ensure_ascii, indent=indent)


@pytest.mark.parametrize("obj", [{1, 2}, Thing(), {(1, 2): 1}, [{"a": {3}}], datetime.datetime(2026, 1, 2),
                                 {datetime.datetime(2026, 1, 2): 1}, datetime.date(2026, 1, 2),
                                 {datetime.date(2026, 1, 2): 1}], ids=repr)
def test_json_dumps_refuses_what_json_refuses(obj):
    with pytest.raises(TypeError) as ours:
        fv.json_dumps(obj)
    with pytest.raises(TypeError) as theirs:
        json.dumps(obj)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("obj", JSON_CASES, ids=repr)
def test_json_loads_reads_what_python_writes(obj):
    text = json.dumps(obj, ensure_ascii=False)
    assert same(fv.json_loads(text), json.loads(text))
    text = json.dumps(obj, ensure_ascii=True, indent=2)
    assert same(fv.json_loads(text), json.loads(text))


@pytest.mark.parametrize("text", [
    '{"a": 1, "a": 2, "b": 3}', ' [1e300, -1e300, 1e-400, -0, -0.0, 0.5E+2, 12e-1] ',
    '"\\ud83d\\ude00 x \\u00e9 \\/"', '{"k": [true, false, null, NaN, -Infinity]}',
    '9223372036854775807', '-9223372036854775808', '"中文\u2028"',
])
def test_json_loads_matches_python(text):
    assert same(fv.json_loads(text), json.loads(text))


@pytest.mark.parametrize("text", [
    "", "   ", "[1,", '{"a" 1}', "[1,2]x", '"abc', '{"a":1,}', '"\\x"', '"\\u12"', '"a\x01"',
    "[01]", "-", "tru", '{"a":1 "b":2}', "[1 2]", "{1: 2}", '["x",\n  ]', '\n\n  {"中": nul}', "[-]",
    "1.", ".5", "[1e]",
])
def test_json_loads_refuses_what_python_refuses(text):
    with pytest.raises(json.JSONDecodeError) as theirs:
        json.loads(text)
    with pytest.raises(ValueError) as ours:
        fv.json_loads(text)
    # The same line; the column may differ where Python points at a value's start and the
    # reader at the character it could not take.
    assert re.search(r': line %d column \d+ \(char \d+\)$' % theirs.value.lineno, str(ours.value))


def test_json_loads_refuses_a_lone_surrogate():
    # Python keeps "\ud800" as a lone surrogate; a UTF-8 text has no room for it.
    with pytest.raises(ValueError, match='surrogate'):
        fv.json_loads('"\\ud83d\\ude00 \\ud800 x"')


def test_json_loads_refuses_huge_int():
    with pytest.raises(ValueError, match="64-bit"):
        fv.json_loads("[18446744073709551616]")


def test_json_random_documents():
    rng = random.Random(77)

    def make(depth):
        r = rng.random()
        if depth > 3 or r < 0.4:
            return rng.choice([rng.randint(-10**12, 10**12), rng.choice(random_doubles(rng, 1)),
                               "".join(chr(rng.choice([rng.randint(32, 126), rng.randint(0x80, 0x2FFF),
                                                       rng.randint(0x1F600, 0x1F64F), rng.randint(0, 31)]))
                                       for _ in range(rng.randint(0, 8))),
                               None, True, False])
        if r < 0.7:
            return [make(depth + 1) for _ in range(rng.randint(0, 4))]
        return {str(rng.randint(0, 99)): make(depth + 1) for _ in range(rng.randint(0, 4))}

    for _ in range(500):
        doc = make(0)
        for ensure_ascii in (False, True):
            text = json.dumps(doc, ensure_ascii=ensure_ascii)
            assert fv.json_dumps(doc, ensure_ascii) == text
            assert same(fv.json_loads(text), json.loads(text))


# ------------------------------------------------------------------ round and %.Nf

HALFWAY = [2.675, 0.125, 0.375, 2.5, -0.5, 0.5, 1.5, -1.5, -2.5, 1.005, 0.045, 1.0000000000000002,
           5e-324, 1.7976931348623157e308, 25.0, 35.0, -45.0, 150.0, 250.0, 1e22, 123456.5, 0.0, -0.0,
           float("nan"), float("inf"), float("-inf"), 3805.25, 0.28500000000000003]


def _same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


def _round_or_error(x, n):
    try:
        return round(x, n)
    except OverflowError:
        return "overflow"


def _our_round_or_error(x, n):
    try:
        return fv.py_round(x, n)
    except OverflowError:
        return "overflow"


@pytest.mark.parametrize("x", HALFWAY, ids=repr)
def test_round_halfway_and_edges(x):
    for n in list(range(-10, 12)) + [-308, -309, 300, 323, 324]:
        want, got = _round_or_error(x, n), _our_round_or_error(x, n)
        assert (want == got == "overflow") or _same_float(want, got), (x, n, want, got)


def test_round_random_doubles_and_ties():
    rng = random.Random(99)
    values = random_doubles(rng, 5000)
    # Decimal ties k.5 * 10^-n, which are rarely exact in binary; and exact binary ties.
    for _ in range(3000):
        n = rng.randint(0, 8)
        values.append(float(f"{rng.randint(-10**6, 10**6)}5e-{n + 1}"))
        values.append(rng.randint(-10**6, 10**6) / 2 ** rng.randint(1, 12))
    for x in values:
        for n in (-3, -1, 0, 1, 2, 3, 5, 8):
            want, got = _round_or_error(x, n), _our_round_or_error(x, n)
            assert (want == got == "overflow") or _same_float(want, got), (x, n, want, got)


def test_format_fixed_matches_percent_f():
    rng = random.Random(5)
    values = random_doubles(rng, 3000) + HALFWAY + [-float("nan")]
    for x in values:
        for n in (0, 1, 2, 3, 6):
            assert fv.format_fixed(x, n) == "%.*f" % (n, x), (x, n)


# ------------------------------------------------------------------ dates and times

@pytest.fixture
def shanghai_time():
    old = os.environ.get("TZ")
    os.environ["TZ"] = "Asia/Shanghai"
    time.tzset()
    yield
    if old is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = old
    time.tzset()


def test_datetime_str_matches_python(shanghai_time):
    rng = random.Random(3)
    stamps = [0, 1, 999999, 1000000, 1700000000000000, 1700000000123456, 1700000000000001, -1, -1500000,
              1719158399999999, 4102415999999999]
    stamps += [rng.randint(-10**15, 4 * 10**15) for _ in range(2000)]
    for us in stamps:
        sec, frac = divmod(us, 1_000_000)
        want = datetime.datetime.fromtimestamp(sec) + datetime.timedelta(microseconds=frac)
        assert fv.datetime_str(us) == str(want), us
        assert fv.date_str(sec) == str(want.date() if frac >= 0 else want.date()), us


def test_now_str_is_current_local_time(shanghai_time):
    before = datetime.datetime.now().replace(microsecond=0)
    text = fv.now_str()
    after = datetime.datetime.now()
    parsed = datetime.datetime.fromisoformat(text)
    assert before <= parsed <= after
    assert len(text) in (19, 26)


# ------------------------------------------------------------------ decimal remainder

def decimal_reference(a, b):
    try:
        da, db = decimal.Decimal(str(a)), decimal.Decimal(str(b))
    except decimal.InvalidOperation:
        return "syntax"
    try:
        return da % db == 0
    except decimal.InvalidOperation:
        return "invalid"


def ours(a, b):
    try:
        return fv.is_multiple_of_decimal(a, b)
    except decimal.InvalidOperation:
        return "invalid"
    except ValueError:
        return "syntax"


DECIMAL_CASES = [
    (3805.2, 0.2, True), (3805.3, 0.2, False), (0.1 + 0.2, 0.1, False), (0.3, 0.1, True), (5, 0.2, True),
    (3500.0, 0.2, True), (3500.1, 0.2, False), (0, 0.2, True), (-3805.2, 0.2, True), (3805.2, -0.2, True),
    (1, 0, "invalid"), (0, 0.0, "invalid"), (float("inf"), 1, "invalid"), (1, float("inf"), False),
    (0, float("inf"), True), (float("nan"), 1, False), (1, float("nan"), False), (float("nan"), 0, False),
    ("3805.20", "0.2", True), ("1_000", "10", True), (" 5 ", "1", True), ("abc", 1, "syntax"),
    (True, 1, "syntax"), (None, 1, "syntax"), ("snan", 1, "invalid"), ("-inf", 2, "invalid"),
    (10**28, 1, "invalid"), (10**28 - 1, 1, True), ("1e40", "1e13", True), ("1e41", "1e13", "invalid"),
    ("9.9e27", 1, True), (1e-300, 1e-301, True), (5e-324, 5e-324, True), (1e300, 3e-300, "invalid"),
    (1.7976931348623157e308, 1e300, False), (2**70, 2**69, True), (2**70, 2**68 * 3, False),
    ("1" + "0" * 60 + "e-40", "1e-40", "invalid"),
    ("0." + "0" * 70 + "25", "0." + "0" * 70 + "05", True), ("0." + "0" * 70 + "27", "0." + "0" * 70 + "05", False),
    ("1234567890123456789012345678901234567890.5", "0.5", "invalid"),
    ("12345678901234567890123456.5", "0.5", True), ("12345678901234567890123456.3", "0.5", False),
    ("7" * 50 + "e-30", "7" * 25 + "e-30", True), ("7" * 50 + "e-30", "7" * 24 + "1e-30", False),
    ("1e-999999", "1e-1000000", True), ("1e999999", "7", "invalid"), ("3", "1e999999", False),
    ("１２", "3", True), ("1e", 1, "syntax"), (".", 1, "syntax"), ("+.5", "0.5", True), ("5.", "1", True),
]


@pytest.mark.parametrize("a,b,expected", DECIMAL_CASES, ids=repr)
def test_decimal_remainder_table(a, b, expected):
    assert decimal_reference(a, b) == expected
    assert ours(a, b) == expected


def test_decimal_remainder_random_ticks():
    rng = random.Random(11)
    ticks = [0.2, 0.5, 1, 2, 5, 10, 0.01, 0.02, 0.05, 0.001, 2.5, 0.1, 0.0001, 0.25, 1e-05]
    for _ in range(20000):
        tick = rng.choice(ticks)
        k = rng.randint(-200000, 200000)
        kind = rng.random()
        if kind < 0.4:
            price = k * tick  # float arithmetic, often not the decimal multiple it looks like
        elif kind < 0.7:
            price = float(decimal.Decimal(k) * decimal.Decimal(str(tick)))
        elif kind < 0.85:
            price = rng.uniform(-1e5, 1e5)
        else:
            price = str(decimal.Decimal(k) * decimal.Decimal(str(tick)))
        assert ours(price, tick) == decimal_reference(price, tick), (price, tick)
