import copy
import math
import pickle

import pytest

from stratafold.mirastruct import Account, InstrumentProperty, Order, Position, Quote, Trade

KINDS = [Quote, Account, Position, Order, Trade, InstrumentProperty]


@pytest.mark.parametrize('cls', KINDS, ids=lambda c: c.__name__)
def test_blank_record_and_update(cls):
    blank = cls()
    names = list(blank)
    assert names == cls.fields() and len(names) == len(set(names)) > 0
    first, last = names[0], names[-1]

    rec = cls()
    same = rec.update({last: 'L'}, extra=1).update({first: 'F', 'new': [1]})
    assert same is rec
    # replaced fields keep their place, new keys are appended in arrival order
    assert list(rec) == names + ['extra', 'new']
    assert rec[first] == 'F' and rec[last] == 'L' and rec['extra'] == 1
    assert 'new' in rec and 'absent' not in rec
    with pytest.raises(KeyError):
        rec['absent']
    rec['absent'] = 2
    assert rec['absent'] == 2

    plain = rec.to_dict()
    assert type(plain) is dict and plain == rec and list(plain) == list(rec)
    plain['new'].append(2)  # to_dict is a plain map of the same entries
    assert rec['new'] == [1, 2]

    # a blank record is fresh every time
    assert cls() == blank and cls() is not blank


@pytest.mark.parametrize('cls', KINDS, ids=lambda c: c.__name__)
def test_copies_keep_kind_order_and_values(cls):
    rec = cls().update({'nested': {'a': [1, 2]}, 'trades_list': [{'Volume': 1}]})
    deep = copy.deepcopy(rec)
    assert type(deep) is cls and deep == rec and list(deep) == list(rec)
    deep['nested']['a'].append(3)
    assert rec['nested']['a'] == [1, 2]

    shallow = rec.copy()
    assert type(shallow) is cls and shallow['nested'] is rec['nested']

    del rec[cls.fields()[0]]  # a removed field stays removed across pickling
    for proto in range(2, pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(rec, protocol=proto))
        assert type(back) is cls and list(back) == list(rec)
        assert repr(back) == repr(rec)


def test_fields_are_the_core_table_of_blank_records():
    """Every class takes its fields, their order and their defaults (int, float or nan kept
    apart) from the core's table, the one the gateway's books start from."""
    from stratafold.libs._mirastruct import blank_records

    table = blank_records()
    assert list(table) == [cls.__name__ for cls in KINDS]
    for cls in KINDS:
        assert repr(cls().to_dict()) == repr(table[cls.__name__])
        assert [type(v) for v in cls().values()] == [type(v) for v in table[cls.__name__].values()]
    table['Quote']['LastPrice'] = 1.0  # a copy: the classes keep their own defaults
    assert Quote()['LastPrice'] == 0.0


def test_position_blank_values():
    pos = Position()
    assert len(pos) == 38
    assert pos['pos_long'] == 0 and isinstance(pos['pos_long'], int)
    assert math.isnan(pos['open_price_long']) and math.isnan(pos['float_profit_short'])
    assert pos['margin'] == 0.0 and isinstance(pos['margin'], float)


def test_order_builds_the_placeholder_of_an_order_request():
    request = {
        'reqfuncname': 'ReqOrderInsert', 'ReqID': 7, 'InstrumentID': 'rb2410', 'ExchangeID': 'SHFE',
        'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'Volume': 2, 'LimitPrice': 3500.0,
        'advanced': None, 'OrderMemo': 'm1', 'MinVolume': 1, 'wait_return': True,
        'reqfunc': 'OrderInsert', 'product': 'rb2410', 'exchange': 'SHFE',
        'order_id': '1_99_15', 'OrderRef': '15', 'nRequestID': 42, 'FrontID': 1, 'SessionID': 99,
    }
    placeholder = Order().update({
        'StatusMsg': 'roruz报单已报送', 'OrderStatus': 'a', 'Direction': '0', 'CombOffsetFlag': '0',
        'CombHedgeFlag': '1', 'LimitPrice': 3500.0, 'VolumeTotalOriginal': 2, 'VolumeTotal': 2,
        'RequestID': 42,
    })
    skip = ('nRequestID', 'Direction', 'LimitPrice')
    order = placeholder.update(
        {k: v for k, v in request.items() if k in placeholder and k not in skip}).to_dict()
    assert order['Direction'] == '0' and order['LimitPrice'] == 3500.0
    assert order['RequestID'] == 42 and order['OrderStatus'] == 'a'
    for key in ('InstrumentID', 'ExchangeID', 'OrderMemo', 'MinVolume', 'order_id', 'OrderRef',
                'FrontID', 'SessionID'):
        assert order[key] == request[key], key
    for key in ('Offset', 'HedgeFlag', 'Volume', 'advanced', 'reqfunc', 'reqfuncname', 'ReqID',
                'wait_return', 'product', 'exchange', 'nRequestID'):
        assert key not in order, key
    # the blank order's own ids form an order_id of its own
    blank = Order()
    assert f"{blank['FrontID']}_{blank['SessionID']}_" == '0_0_'
    assert Trade()['TradeType'] == '0'
