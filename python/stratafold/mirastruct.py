"""Record classes of the gateway: dict-like records in CTP field names.

Each class is a dict whose blank instance holds the fields of its kind, in a fixed order, with
their default values (texts empty, counts 0, money 0.0, prices of an empty position nan).
`update` merges a map into the record and returns the record, so calls chain; `to_dict` gives
a plain dict of all entries. Records copy, deep-copy and pickle as their own class.
"""

import math

__all__ = ['Quote', 'Account', 'Position', 'Order', 'Trade', 'InstrumentProperty']

_NAN = math.nan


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
    _fields = (
        ('TradingDay', ''), ('InstrumentID', ''), ('ExchangeID', ''), ('ExchangeInstID', ''),
        ('LastPrice', 0.0), ('PreSettlementPrice', 0.0), ('PreClosePrice', 0.0),
        ('PreOpenInterest', 0.0), ('OpenPrice', 0.0), ('HighestPrice', 0.0),
        ('LowestPrice', 0.0), ('Volume', 0), ('Turnover', 0.0), ('OpenInterest', 0.0),
        ('ClosePrice', 0.0), ('SettlementPrice', 0.0), ('UpperLimitPrice', 0.0),
        ('LowerLimitPrice', 0.0), ('PreDelta', 0.0), ('CurrDelta', 0.0), ('UpdateTime', ''),
        ('UpdateMillisec', 0),
    ) + tuple(
        pair for n in range(1, 6) for pair in (
            (f'BidPrice{n}', 0.0), (f'BidVolume{n}', 0), (f'AskPrice{n}', 0.0),
            (f'AskVolume{n}', 0))
    ) + (
        ('AveragePrice', 0.0), ('ActionDay', ''), ('BandingUpperPrice', 0.0),
        ('BandingLowerPrice', 0.0),
    )


class Account(_Record):
    """The trading account (CThostFtdcTradingAccountField names)."""
    __slots__ = ()
    _fields = (
        ('BrokerID', ''), ('AccountID', ''), ('PreMortgage', 0.0), ('PreCredit', 0.0),
        ('PreDeposit', 0.0), ('PreBalance', 0.0), ('PreMargin', 0.0), ('InterestBase', 0.0),
        ('Interest', 0.0), ('Deposit', 0.0), ('Withdraw', 0.0), ('FrozenMargin', 0.0),
        ('FrozenCash', 0.0), ('FrozenCommission', 0.0), ('CurrMargin', 0.0), ('CashIn', 0.0),
        ('Commission', 0.0), ('CloseProfit', 0.0), ('PositionProfit', 0.0), ('Balance', 0.0),
        ('Available', 0.0), ('WithdrawQuota', 0.0), ('Reserve', 0.0), ('TradingDay', ''),
        ('SettlementID', 0), ('Credit', 0.0), ('Mortgage', 0.0), ('ExchangeMargin', 0.0),
        ('DeliveryMargin', 0.0), ('ExchangeDeliveryMargin', 0.0), ('ReserveBalance', 0.0),
        ('CurrencyID', ''),
    )


class Position(_Record):
    """Per-instrument position: lots, prices, profits, margins and rates of both sides."""
    __slots__ = ()
    _fields = (
        ('pos_long', 0), ('pos_long_today', 0), ('pos_long_his', 0),
        ('open_price_long', _NAN), ('position_price_long', _NAN),
        ('long_frozen_today', 0), ('long_frozen_his', 0),
        ('pos_short', 0), ('pos_short_today', 0), ('pos_short_his', 0),
        ('open_price_short', _NAN), ('position_price_short', _NAN),
        ('short_frozen_today', 0), ('short_frozen_his', 0),
        ('position_profit_long', _NAN), ('float_profit_long', _NAN),
        ('position_profit_short', _NAN), ('float_profit_short', _NAN),
        ('margin', 0.0), ('exch_margin', 0.0), ('margin_long', 0.0), ('margin_short', 0.0),
        ('margin_rate_long', 0.0), ('margin_rate_short', 0.0),
        ('margin_volume_long', 0.0), ('margin_volume_short', 0.0),
        ('instrument_id', ''), ('exchange_id', ''), ('InstrumentID', ''), ('ExchangeID', ''),
        ('ins_class', ''), ('strike_price', _NAN),
        ('OpenRatioByMoney', 0.0), ('OpenRatioByVolume', 0.0),
        ('CloseRatioByMoney', 0.0), ('CloseRatioByVolume', 0.0),
        ('CloseTodayRatioByMoney', 0.0), ('CloseTodayRatioByVolume', 0.0),
    )


class Order(_Record):
    """One order (CThostFtdcOrderField names) plus its book key `order_id`."""
    __slots__ = ()
    _fields = (
        ('BrokerID', ''), ('InvestorID', ''), ('InstrumentID', ''), ('ExchangeID', ''),
        ('OrderRef', ''), ('UserID', ''), ('OrderPriceType', ''), ('Direction', ''),
        ('CombOffsetFlag', ''), ('CombHedgeFlag', ''), ('LimitPrice', 0.0),
        ('VolumeTotalOriginal', 0), ('TimeCondition', ''), ('GTDDate', ''),
        ('VolumeCondition', ''), ('MinVolume', 0), ('ContingentCondition', ''),
        ('StopPrice', 0.0), ('ForceCloseReason', ''), ('IsAutoSuspend', 0),
        ('RequestID', 0), ('OrderLocalID', ''), ('ParticipantID', ''), ('ClientID', ''),
        ('TraderID', ''), ('OrderSubmitStatus', ''), ('TradingDay', ''), ('SettlementID', 0),
        ('OrderSysID', ''), ('OrderSource', ''), ('OrderStatus', ''), ('OrderType', ''),
        ('VolumeTraded', 0), ('VolumeTotal', 0), ('InsertDate', ''), ('InsertTime', ''),
        ('ActiveTime', ''), ('SuspendTime', ''), ('UpdateTime', ''), ('CancelTime', ''),
        ('SequenceNo', 0), ('FrontID', 0), ('SessionID', 0), ('UserProductInfo', ''),
        ('StatusMsg', ''), ('UserForceClose', 0), ('BrokerOrderSeq', 0),
        ('RelativeOrderSysID', ''), ('ZCETotalTradedVolume', 0), ('IsSwapOrder', 0),
        ('InvestUnitID', ''), ('AccountID', ''), ('CurrencyID', ''), ('OrderMemo', ''),
        ('order_id', ''),
    )


class Trade(_Record):
    """One trade (CThostFtdcTradeField names)."""
    __slots__ = ()
    _fields = (
        ('BrokerID', ''), ('InvestorID', ''), ('InstrumentID', ''), ('ExchangeID', ''),
        ('OrderRef', ''), ('UserID', ''), ('TradeID', ''), ('Direction', ''),
        ('OrderSysID', ''), ('ParticipantID', ''), ('ClientID', ''), ('TradingRole', ''),
        ('OffsetFlag', ''), ('HedgeFlag', ''), ('Price', 0.0), ('Volume', 0),
        ('TradeDate', ''), ('TradeTime', ''), ('TradeType', '0'), ('PriceSource', ''),
        ('TraderID', ''), ('OrderLocalID', ''), ('SequenceNo', 0), ('TradingDay', ''),
        ('SettlementID', 0), ('BrokerOrderSeq', 0), ('TradeSource', ''),
        ('InvestUnitID', ''),
    )


class InstrumentProperty(_Record):
    """One instrument (CThostFtdcInstrumentField names)."""
    __slots__ = ()
    _fields = (
        ('InstrumentID', ''), ('ExchangeID', ''), ('InstrumentName', ''),
        ('ExchangeInstID', ''), ('ProductID', ''), ('ProductClass', ''),
        ('DeliveryYear', 0), ('DeliveryMonth', 0), ('MaxMarketOrderVolume', 0),
        ('MinMarketOrderVolume', 0), ('MaxLimitOrderVolume', 0), ('MinLimitOrderVolume', 0),
        ('VolumeMultiple', 0), ('PriceTick', 0.0), ('CreateDate', ''), ('OpenDate', ''),
        ('ExpireDate', ''), ('StartDelivDate', ''), ('EndDelivDate', ''),
        ('InstLifePhase', ''), ('IsTrading', 0), ('PositionType', ''),
        ('PositionDateType', ''), ('LongMarginRatio', 0.0), ('ShortMarginRatio', 0.0),
        ('MaxMarginSideAlgorithm', ''), ('UnderlyingInstrID', ''), ('StrikePrice', 0.0),
        ('OptionsType', ''), ('UnderlyingMultiple', 0.0), ('CombinationType', ''),
    )
