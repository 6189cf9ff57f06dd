import math

import pytest

from stratafold.libs import _fgvalues as fv


class Thing:
    pass


def same(a, b):
    """Equality that also treats NaN as equal to NaN and checks container types."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


ROUNDTRIP_CASES = [
    None, True, False, 0, -1, 2**63 - 1, -2**63, 1.5, -0.0, float("inf"), "", "abc", "中文",
    [], (), (1,), set(), {1, "a", (2, 3)}, {},
    {"b": 1, "a": 2, 3: [1, (2.5, None)], (1, 2): {"x": {"y": []}}},
    {frozenset({1, 2}): "key set", 1.5: "float key", None: 0},
    [[[[{"deep": ("t",)}]]]],
]


@pytest.mark.parametrize("obj", ROUNDTRIP_CASES, ids=repr)
def test_roundtrip_plain(obj):
    back = fv.roundtrip(obj)
    assert same(obj, back)
    if isinstance(obj, (list, dict, set)):
        assert back is not obj  # a new object, not the original


def test_roundtrip_keeps_dict_order_and_nan():
    d = {"z": float("nan"), "a": 1, 5: 2.0}
    back = fv.roundtrip(d)
    assert list(back) == ["z", "a", 5]
    assert math.isnan(back["z"]) and type(back[5]) is float and type(back["a"]) is int


@pytest.mark.parametrize("big", [2**63, -2**63 - 1, 10**40, -(10**30)])
def test_big_int_kept(big):
    back = fv.roundtrip({"v": big})
    assert back["v"] == big and type(back["v"]) is int


def test_opaque_identity():
    t = Thing()
    import datetime
    dt = datetime.datetime(2024, 1, 2, 3, 4, 5)
    back = fv.roundtrip([t, {"when": dt}, (t,)])
    assert back[0] is t and back[2][0] is t and back[1]["when"] is dt


def test_subclasses_become_plain_kinds():
    import collections
    od = collections.OrderedDict([("b", 1), ("a", 2)])
    back = fv.roundtrip(od)
    assert type(back) is dict and list(back) == ["b", "a"]

    class MyStr(str):
        pass

    assert type(fv.roundtrip(MyStr("x"))) is str


def test_cycle_raises_recursion_error():
    a = []
    a.append(a)
    with pytest.raises(RecursionError):
        fv.roundtrip(a)


def test_equality_and_hash_follow_python():
    for a, b in [(1, 1.0), (True, 1), (0, -0.0), ("1", 1), (2**53, float(2**53)), (0.1, 0.1)]:
        assert fv.value_eq(a, b) == (a == b), (a, b)
        if a == b:
            assert fv.value_hash(a) == fv.value_hash(b)
    nan = float("nan")
    assert not fv.value_eq(nan, nan)
