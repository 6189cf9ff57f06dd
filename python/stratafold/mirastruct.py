"""Record classes of the gateway: dict-like records in CTP field names.

Each class is a dict whose blank instance holds the fields of its kind, in a fixed order, with
their default values (texts empty, counts 0, money 0.0, prices of an empty position nan).
`update` merges a map into the record and returns the record, so calls chain; `to_dict` gives
a plain dict of all entries. Records copy, deep-copy and pickle as their own class.

The fields and defaults of every kind come from the core's one table of blank records, which the
gateway's own books use as well.
"""

from stratafold.libs._mirastruct import blank_records

__all__ = ['Quote', 'Account', 'Position', 'Order', 'Trade', 'InstrumentProperty']

_BLANK = blank_records()


class _Record(dict):
    __slots__ = ()
    _fields = ()  # (name, default) pairs of the kind, in order

    def __init__(self, *args, **kwargs):
        super().__init__(self._fields)
        if args or kwargs:
            dict.update(self, *args, **kwargs)

    def update(self, *args, **kwargs):
        """Merges a map (and keyword entries) into the record; returns the record."""
        dict.update(self, *args, **kwargs)
        return self

    def to_dict(self):
        """A plain dict of all entries, in the record's order."""
        return dict(self)

    def copy(self):
        new = type(self).__new__(type(self))
        dict.update(new, self)
        return new

    @classmethod
    def fields(cls):
        """The field names of a blank record, in order."""
        return [name for name, _ in cls._fields]

    def __repr__(self):
        return f'{type(self).__name__}({dict.__repr__(self)})'


class Quote(_Record):
    """One depth quote (CThostFtdcDepthMarketDataField names)."""
    __slots__ = ()
    _fields = tuple(_BLANK['Quote'].items())


class Account(_Record):
    """The trading account (CThostFtdcTradingAccountField names)."""
    __slots__ = ()
    _fields = tuple(_BLANK['Account'].items())


class Position(_Record):
    """Per-instrument position: lots, prices, profits, margins and rates of both sides."""
    __slots__ = ()
    _fields = tuple(_BLANK['Position'].items())


class Order(_Record):
    """One order (CThostFtdcOrderField names) plus its book key `order_id`."""
    __slots__ = ()
    _fields = tuple(_BLANK['Order'].items())


class Trade(_Record):
    """One trade (CThostFtdcTradeField names)."""
    __slots__ = ()
    _fields = tuple(_BLANK['Trade'].items())


class InstrumentProperty(_Record):
    """One instrument (CThostFtdcInstrumentField names)."""
    __slots__ = ()
    _fields = tuple(_BLANK['InstrumentProperty'].items())


del _BLANK
