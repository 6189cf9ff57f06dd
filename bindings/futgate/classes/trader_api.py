# The class `TraderApi`, run in the namespace of the module `futgate` when the module frame
# creates its classes (names such as tdapi, mirachannel, logs_txt and the helpers
# _gateway_live_set and _core_property come from there).

class TraderApi(tdapi.CThostFtdcTraderSpi):
    __doc__ = ('\n    客户端与服务端连接断开后,交易接口会自动尝试重新连接。'
               '\n    如果重载的某个回调函数阻塞,则等于阻塞了API工作线程,API与交易系统的通讯会停止。'
               '\n    因此,在 CThostFtdcTraderSpi 派生类的回调函数中,通常应迅速返回,'
               '可以利用将数据放入缓冲区或通过Windows的消息机制来实现'
               '\n    业务数据在程序退出包括异常退出时保存JSON便于查看计算结果\n    ')

    _core_type = _native.TraderCore
    _live = _gateway_live_set()

    def __init__(self, BrokerID: str, UserID: str, Password: str, AppID: str = '',
                 AuthCode: str = '', TradeFrontAddr: str = '', backtest: 'BackTest' = None,
                 PrivateTopic=tdapi.THOST_TERT_QUICK, PublicTopic=tdapi.THOST_TERT_QUICK,
                 _FTDmaxsize: dict = None, Reqqueue: 'mirachannel.ProcessChan' = None,
                 Notify: dict = None, OnRspqueue: 'mirachannel.ProcessChan' = None,
                 MarketDataqueue: 'list[mirachannel.ThreadChan]' = None,
                 Msgqueue: 'mirachannel.ProcessChan' = None,
                 Subscribequeue: 'mirachannel.ThreadChan' = None,
                 quote_queue: 'mirachannel.ThreadChan' = None,
                 QVexception_queue: 'mirachannel.ProcessChan' = None, s: str = '',
                 flowfile: str = '', ProductionMode: bool = True, **kwargs):
        """Live trading gateway: chooses the trading front (the fastest of a preset's when
        TradeFrontAddr is empty), creates its books, channels and folders, starts the native
        API and its worker threads, and from then on authenticates, logs in and serves the
        operations put on Reqqueue after every connection; the ready signal True arrives on
        Notify['ans_queue']. _FTDmaxsize, Notify and MarketDataqueue left as None give the
        trader a fresh default of its own (rate table Session 6, ReqQry 1, OrderInsert 6,
        OrderAction 6, order_exe 10, ex_order_exe 10; an empty dict; an empty list); a plain
        dict given as _FTDmaxsize is copied into a mirachannel.RateTable, which the trader
        keeps as _FTDmaxsize. Path segments from BrokerID, UserID and s may not hold a
        separator or "..". close() stops the trader's threads and releases the native API.
        A subclass may override any On... callback: the native API's thread calls the override
        (with the GIL, never while data_lock is held) and its super() call runs the trader's own
        handling; such a trader is kept alive until close()."""
        super().__init__()
        if Notify is None:
            Notify = {}
        if MarketDataqueue is None:
            MarketDataqueue = []
        if _FTDmaxsize is None:
            _FTDmaxsize = {'Session': 6, 'ReqQry': 1, 'OrderInsert': 6, 'OrderAction': 6,
                           'order_exe': 10, 'ex_order_exe': 10}
        if not isinstance(_FTDmaxsize, mirachannel.RateTable):
            _FTDmaxsize = mirachannel.RateTable(_FTDmaxsize)
        if not flowfile:
            try:
                flowfile = os.path.dirname(os.path.abspath(current_path))
            except Exception:
                flowfile = os.getcwd()
        self._Reqqueue = Reqqueue
        self._Notify = Notify
        self._MarketDataqueue = MarketDataqueue
        self._Subscribequeue = Subscribequeue
        self._quote_queue = quote_queue
        self._QVexception_queue = QVexception_queue
        self._FTDmaxsize = _FTDmaxsize
        self.blsProductionMode = ProductionMode
        # Callbacks a subclass overrides come to it on the native API's thread; the others never
        # leave the core.
        overridden = [n for n, _ in TraderApi._callbacks
                      if getattr(type(self), n) is not getattr(TraderApi, n)]
        self._core = self._core_type(
            BrokerID, UserID, Password, AppID, AuthCode, TradeFrontAddr, int(PrivateTopic),
            int(PublicTopic), _FTDmaxsize, Reqqueue, Notify, MarketDataqueue, Subscribequeue,
            quote_queue, QVexception_queue, s, os.fspath(flowfile), ProductionMode,
            self if overridden else None, overridden)
        core = self._core
        # The core's own channels and native API object (puts from Python feed the core).
        for name in TraderApi._channel_names:
            setattr(self, name, core.channel(name))
        # Waited outcomes, answers and order replies are tied to their request numbers.
        for name in ('_BackSuccFail', '_ReturnData', '_ReturnData_order'):
            setattr(self, name, core.replies(name))
        self.CTradeApi = core.CTradeApi
        TraderApi._live.add(self)
        # Every attribute is in place: the native API starts, then the worker threads.
        core.start()

    def __repr__(self):
        core = self.__dict__.get('_core')
        if core is None:
            return '<futgate.TraderApi (not built)>'
        return '<futgate.TraderApi BrokerID=%r UserID=%r front=%r%s>' % (
            core.BrokerID, core.UserID, core.TradeFrontAddr, ' logged in' if core.is_login else '')

    # ---- identity and front
    _BrokerID = _core_property('BrokerID', 'broker id of every request (a preset resolved)')
    _UserID = _core_property('UserID')
    _Password = _core_property('Password', 'login password (never logged or shown)')
    _AppID = _core_property('AppID')
    _AuthCode = _core_property('AuthCode', 'authentication code (never logged or shown)')
    lat = _core_property('lat', "the chosen front's TCP connect time, ms")
    _TradeFrontAddr = _core_property('TradeFrontAddr', 'the front in use')
    _PrivateTopic = _core_property('PrivateTopic')
    _PublicTopic = _core_property('PublicTopic')
    _s = _core_property('s')
    _flowfile = _core_property('flowfile')
    _logfile = _core_property('logfile', 'log folder: daily logs, snapshots, PositionTest.json')
    flowTrader = _core_property('flowTrader', "flow folder of the native API")

    # ---- numbering, session, flags
    _nRequestID = _core_property('nRequestID', 'last request number handed out')
    _nRequestID_req = _core_property('nRequestID_req', 'numbers of the recent queries sent, in order')
    _nRequestID_order = property(lambda self: [])
    _FrontID = _core_property('FrontID')
    _SessionID = _core_property('SessionID')
    _OrderRef = _core_property('OrderRef')
    _OrderActionRef = _core_property('OrderActionRef')
    _is_login = _core_property('is_login')
    Disconnected = _core_property('Disconnected')
    progresss = _core_property('progresss')
    _ReqID = _core_property('ReqID', 'a copy: request number -> RequestRecord, for the requests '
                                     'in flight and the recent ones')

    @property
    def TradingDay(self):
        """Trading day of the latest login; absent before the first one."""
        day = self._core.TradingDay
        if not day:
            raise AttributeError("'TraderApi' object has no attribute 'TradingDay'")
        return day

    # ---- books and caches (copies taken under data_lock)
    _Quote = _core_property('Quote')
    _UnsubQuote = _core_property('UnsubQuote')
    _Position = _core_property('Position')
    TradingParams = _core_property('TradingParams')
    _DepthMarketData = _core_property('DepthMarketData')
    _ProductPropertyDict = _core_property('ProductPropertyDict')
    _ProductPropertyData = _core_property('ProductPropertyData')
    _AccountDict = _core_property('AccountDict')
    _AccountData = _core_property('AccountData')
    _PositionDict = _core_property('PositionDict')
    _PositionData = _core_property('PositionData')
    _PositionDetailDict = _core_property('PositionDetailDict')
    _PositionDetailData = _core_property('PositionDetailData')
    _PositionCombineDetailDict = _core_property('PositionCombineDetailDict')
    _PositionCombineDetailData = _core_property('PositionCombineDetailData')
    _OrderDict = _core_property('OrderDict')
    _OrderData = _core_property('OrderData')
    _TradeDict = _core_property('TradeDict')
    _TradeData = _core_property('TradeData')
    _MiDdict = _core_property('MiDdict')
    data_lock = _core_property('data_lock', "the trader's re-entrant lock (with-statement)")

    # ---- workers
    threads = _core_property('threads', 'the listed worker threads: sendreqqry, sendrsp, '
                                        'sendOnRtnOrder, sendOnRtnTrade, [newquote,] '
                                        'reqoperation, savedata')
    sendreqqry = _core_property('sendreqqry')
    sendreqqry_order = _core_property('sendreqqry_order')
    sendrsp = _core_property('sendrsp')
    sendOnRtnOrder = _core_property('sendOnRtnOrder')
    sendOnRtnTrade = _core_property('sendOnRtnTrade')
    init_queue = _core_property('init_queue')
    exception = _core_property('exception')
    reqoperation = _core_property('reqoperation')
    savedata = _core_property('savedata')

    @property
    def newquote(self):
        """The quote engine's thread; absent when the trader has no quote channel."""
        w = self._core.newquote
        if w is None:
            raise AttributeError("'TraderApi' object has no attribute 'newquote'")
        return w

    # ---- request road and replies
    def sendreq(self, reqfuncname, kw={}):
        """Builds, numbers and queues the native request `reqfuncname` from kw (the keys the
        builder writes, such as nRequestID and order_id, are written into kw)."""
        self._core.sendreq(reqfuncname, kw)

    def _local_req(self, nRequestID, req='req'):
        """True when nRequestID is the query in flight ('req'); otherwise None."""
        return True if self._core.local_req(nRequestID, req) else None

    @staticmethod
    def order_id(FrontID, SessionID, OrderRef):
        """The order book key: FrontID, SessionID and OrderRef joined by underscores."""
        return TraderApi._core_type.order_id(FrontID, SessionID, int(OrderRef))

    def ReqExecOrderInsert(self):
        """Builds an exercise request and sends nothing."""
        self._core.ReqExecOrderInsert()

    def ReqBack(self, data, rtn):
        """Pushes (rtn true: a quote notice to Notify['quote_queue'], the rest to
        Notify['rtn_queue'], only when the owner gave 'rtn_queue') or answers (rtn false:
        Notify['ans_queue']) data. A mirachannel channel gets a deep copy made under data_lock;
        a plain Python channel (queue.Queue, any object with put) gets the object itself."""
        Notify = self._Notify
        if rtn:
            target = None
            if 'rtn_queue' in Notify:
                quote = isinstance(data, dict) and 'quote' in data
                target = Notify.get('quote_queue') if quote else Notify['rtn_queue']
        else:
            target = Notify.get('ans_queue')
        if target is not None and not isinstance(target, (mirachannel.ThreadChan,
                                                          mirachannel.ProcessChan)):
            target.put(data)
            return
        self._core.ReqBack(data, bool(rtn))

    def _ReqOperation(self):
        """The operation dispatcher's loop (the thread `reqoperation` runs it)."""
        self._core.ReqOperation()

    # ---- positions, account view, spread quote
    def get_position(self, InstrumentID='', block=True, _ctp=None):
        """The position record of InstrumentID (the whole position book without an id), as a
        snapshot. An unknown id logs " -不支持的合约持仓" and gives {}. `block` lets rate look-ups
        wait for the front; `_ctp` other than None forces a recomputation."""
        return self._core.get_position(InstrumentID, block, _ctp)

    def get_position_ctp(self, InstrumentID=''):
        """Queries the front's position details, then returns get_position(InstrumentID); None
        (after a " -查询合约...持仓超时,请检查网络" line) when the query fails."""
        return self._core.get_position_ctp(InstrumentID)

    def get_account(self):
        """A snapshot of the account book (empty before the first account answer)."""
        return self._core.get_account()

    def get_comb_position(self, CombInstrumentID, best_price=True, block=True):
        """The combination position of CombInstrumentID, paired from its legs' lots (best lots
        first when best_price); {} for an empty or unknown combination id."""
        return self._core.get_comb_position(CombInstrumentID, best_price, block)

    def _get_position(self, InstrumentID, block=True):
        """A new position record of InstrumentID, stored nowhere."""
        return self._core.build_position(InstrumentID, bool(block))

    def _get__comb_position(self, InstrumentID, best_price=True, block=True):
        """A new combination position record of InstrumentID, stored nowhere."""
        return self._core.build_comb_position(InstrumentID, bool(best_price), bool(block))

    def spread_price(self, quote_leg1, quote_leg2):
        """The theoretical quote of leg 1 less leg 2 (23 keys)."""
        return self._core.spread_price(quote_leg1, quote_leg2)

    # ---- instrument and option lookups
    def get_symbols_info(self, ProductID='', ExchangeID='', ProductClass='', OptionsType='',
                         min_expire_rest_days=0, max_expire_rest_days=0):
        """Listed instruments by product (a text or a list), exchange, class ('Future', 'Option',
        'Combination'), option type ('CALL', 'PUT') and days to expiry (both bounds included), as
        a polars frame sorted by expiry date; with every filter empty the instrument frame
        itself."""
        return self._core.get_symbols_info(ProductID, ExchangeID, ProductClass, OptionsType,
                                           min_expire_rest_days, max_expire_rest_days)

    def get_symbol_info(self, InstrumentID, to_dicts=True):
        """One instrument's record (a text id; {} when unknown), or the frame rows of the listed
        ids as a list of dicts (to_dicts) or a frame."""
        return self._core.get_symbol_info(InstrumentID, to_dicts)

    def get_symbol_option(self, UnderlyingInstrID, OptionsType):
        """The option chain of an underlying: one frame per expiry, earliest first, rows by strike
        behind a UInt32 row_index."""
        return self._core.get_symbol_option(UnderlyingInstrID, OptionsType)

    def get_option(self, underlying_price, price_level, group_option):
        """The option price_level strikes from the money in one chain frame (toward the money's
        inside for positive levels) as {option, strike_price, expire_rest_days, ExpireDate,
        spread}, or None."""
        level = self._core.get_option(underlying_price, price_level, group_option)
        if level is not None and group_option.height:
            level['ExpireDate'] = group_option['ExpireDate'][-1]  # as the frame holds it
        return level

    @staticmethod
    def is_multiple_of_decimal(dividend, divisor):
        """Whether dividend is a whole multiple of divisor in exact decimal arithmetic on their
        shortest texts (False for NaN, a zero or infinite divisor, an infinite dividend)."""
        return TraderApi._core_type.is_multiple_of_decimal(dividend, divisor)

    def _volume_zero(self, quote):
        """Blanks, in the dict itself, the prices no trade or order stands behind; returns it."""
        return type(self._core).volume_zero(quote)

    # ---- orders: cancellation, price check, lookups, order-risk statistics
    def cancel_order(self, i):
        """撤单
        i: 撤单请求字典,须含 order_id(委托单编号 FrontID_SessionID_OrderRef)和 OrderMemo(撤单备注,
        空则为"roruz");InstrumentID、ExchangeID、OrderSysID 取自委托单并写回 i。
        返回: 已报送时为 {order_id: "roruz撤单已报送"};委托单已结束、参数有误、发送失败或获取回报超时
        时为带时间戳的说明文本"""
        return self._core.cancel_order(i)

    def check_price(self, quote, price=None):
        """检查行情或价格是否可用
        quote: 行情字典;price: 价格,None 时检查行情(买一卖一在涨跌停板内且价差有效,或买一在涨停、
        卖一在跌停)。给出价格时检查: 为数字、非 NaN、是最小变动价位的整数倍、在涨跌停板内(含)、
        在价格带内(含,上下限相等时不检查)。返回 True/False"""
        return self._core.check_price(quote, price)

    def get_symbol_trade(self, InstrumentID=''):
        """获取合约成交单
        InstrumentID: 合约代码,如rb2601,空则全部
        返回: 成交单字典的列表(副本),按成交簿顺序"""
        return self._core.get_symbol_trade(InstrumentID)

    def get_symbol_order(self, InstrumentID='', OrderStatus='', CombOffsetFlag='', Direction='',
                         OrderMemo=''):
        """获取合约委托单
        InstrumentID: 合约代码,如rb2601,空则全部
        OrderStatus: "Alive"(未结束: 1、3、a)或 "Finished"(已结束: 0、2、4、5)
        CombOffsetFlag: "Open"(开仓)或 "Close"(平仓)
        Direction: "Buy"(买)或 "Sell"(卖)
        OrderMemo: 委托备注
        返回: 委托单字典的列表(副本),按委托簿顺序;其他非空取值不返回任何委托单"""
        return self._core.get_symbol_order(InstrumentID, OrderStatus, CombOffsetFlag, Direction,
                                           OrderMemo)

    def get_id_order(self, InstrumentID, order_id, OrderMemo=''):
        """按编号获取委托单
        order_id 为委托簿中的编号时返回该委托单(副本);否则返回列表: order_id 非空时为空列表,
        order_id 为空时按 InstrumentID 与 OrderMemo 筛选的委托单副本"""
        return self._core.get_id_order(InstrumentID, order_id, OrderMemo)

    def get_trade_of_order(self, order_id):
        """获取委托单的成交单
        order_id: 委托单编号
        返回: 与委托单 ExchangeID、OrderSysID 相同的成交单副本列表,成交数量之和等于委托单已成交
        数量(组合委托为其两倍)时返回,否则为空列表"""
        return self._core.get_trade_of_order(order_id)

    def get_order_of_trade(self, trade_id):
        """获取成交单的委托单
        trade_id: 成交单编号
        返回: 委托簿中第一张 ExchangeID、OrderSysID 相同的委托单副本,没有则为空字典"""
        return self._core.get_order_of_trade(trade_id)

    def get_symbol_trade2(self, InstrumentID=''):
        """获取合约成交单(取自成交数据表 _TradeData,可能滞后于成交簿)
        InstrumentID: 合约代码,如rb2601,空则全部
        返回: 数据表行字典的列表"""
        return self._core.get_symbol_trade2(InstrumentID)

    def get_symbol_order2(self, InstrumentID='', OrderStatus='', CombOffsetFlag=''):
        """获取合约委托单(取自委托数据表 _OrderData,可能滞后于委托簿)
        OrderStatus: "Alive" 或 "Finished";CombOffsetFlag: "Open" 或 "Close";其他取值不筛选
        返回: 数据表行字典的列表"""
        return self._core.get_symbol_order2(InstrumentID, OrderStatus, CombOffsetFlag)

    def get_trade_of_order2(self, order_id):
        """获取委托单的成交单(取自成交数据表 _TradeData)
        order_id: 委托单编号
        返回: 成交数据表行字典的列表,成交数量之和等于委托单已成交数量(组合委托为其两倍)时返回,
        否则为空列表"""
        return self._core.get_trade_of_order2(order_id)

    def get_order_risk(self, InstrumentID=''):
        """获取合约委托单风控统计
        InstrumentID: 合约代码,如rb2601
        返回: {'cancel_count', 'open_volume', 'order_count', 'self_trade_count', 'order_exe', 'otr',
        'repeat', 'repeat_open', 'repeat_close'},即撤单次数、多空开仓成交总手数、报单次数、自成交数、
        信息量、报单成交比、重复报单数(开仓、平仓);统计报单次数、撤单次数、多空开仓成交总手数、
        自成交数、信息量、报单成交比"""
        return self._core.get_order_risk(InstrumentID)

    def get_order_risk2(self, InstrumentID=''):
        """获取合约委托单风控统计(取自委托、成交数据表)
        InstrumentID: 合约代码,如rb2601
        返回: {'cancel_count', 'open_volume', 'order_count', 'self_trade_count', 'order_exe', 'otr',
        },即撤单次数、多空开仓成交总手数、报单次数、自成交数、信息量、报单成交比;统计报单
        次数、撤单次数、多空开仓成交总手数、自成交数、信息量、报单成交比"""
        return self._core.get_order_risk2(InstrumentID)

    # ---- native API wrappers
    def _RegisterFront(self):
        """Registers the chosen front (_TradeFrontAddr) with the native API."""
        self._core.RegisterFront()

    def _RegisterSpi(self):
        """Registers the trader as the native API's callback object."""
        self._core.RegisterSpi()

    def _SubscribePrivateTopic(self):
        """Subscribes the private stream with _PrivateTopic."""
        self._core.SubscribePrivateTopic()

    def _SubscribePublicTopic(self):
        """Subscribes the public stream with _PublicTopic."""
        self._core.SubscribePublicTopic()

    def _Init(self):
        """Starts the native API: it connects on its own thread and calls back from then on."""
        self._core.Init()

    def _GetTradingDay(self):
        return self._core.GetTradingDay()

    def _GetFrontInfo(self):
        """The front's limits as a CThostFtdcFrontInfoField (FrontAddr, QryFreq, FTDPkgFreq);
        None when the native API offers no GetFrontInfo."""
        info = self._core.GetFrontInfo()
        if info is None:
            return None
        rec = tdapi.CThostFtdcFrontInfoField()
        for k, v in info.items():
            setattr(rec, k, v)
        return rec

    # ---- worker bodies (each runs on the caller's thread until its stop token)
    def _whilereq(self):
        """The query send thread's loop."""
        self._core.whilereq()

    def _whilereq_order(self):
        """The order send thread's loop."""
        self._core.whilereq_order()

    def _checkrsp(self):
        """The response dispatcher's loop over _sendOnRspqueue."""
        self._core.checkrsp()

    def _checkOnRtnOrder(self):
        """The order-return consumer's loop over _OnRtnOrderqueue."""
        self._core.checkOnRtnOrder()

    def _checkOnRtnTrade(self):
        """The trade-return consumer's loop over _OnRtnTradequeue."""
        self._core.checkOnRtnTrade()

    def _NewQuote(self):
        """The quote engine's loop over _quote_queue."""
        self._core.NewQuote()

    def _save_data(self):
        """The snapshot writer's loop over _save_data_queue."""
        self._core.save_data()

    def init_notify(self):
        """The connection watchdog: waits up to 30 s for the first connection."""
        self._core.init_notify()

    def exception_thread_td(self):
        """The shutdown thread's body: waits for the first failure report, then shuts down."""
        self._core.exception_thread_td()

    def log_json(self):
        """Writes PositionTest.json into the log folder."""
        self._core.log_json()

    # ---- callback intake
    def to_dict(self, rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw={'reqfunc': ''}):
        """Turns one callback's arguments (records as wrapper record objects or dicts) into a
        ResponseItem and puts it on _OnRtnOrderqueue (order answers and returns),
        _OnRtnTradequeue (trade returns) or _sendOnRspqueue (every other callback)."""
        self._core.to_dict(rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw)

    def Release(self):
        """Releases the native API."""
        self._core.Release()

    def _Join(self):
        """Waits for the native API's thread to end."""
        return self._core.Join()

    def close(self):
        """Stops the trader: the shutdown runs (stop tokens, PositionTest.json, release of the
        native API) and every thread is joined."""
        core = self.__dict__.get('_core')
        if core is not None:
            core.close()

    _callbacks = _native.trader_callbacks()
    _channel_names = ('_TimeFrequency', '_RoadOne', '_sendReqQryqueue', '_sendReqQryqueue_order',
                      '_sendOnRspqueue', '_OnRtnOrderqueue', '_OnRtnTradequeue',
                      '_save_data_queue', '_exception_queue')


for _n, _f in _core_callbacks(TraderApi._callbacks, 'trader').items():
    setattr(TraderApi, _n, _f)
del _n, _f
