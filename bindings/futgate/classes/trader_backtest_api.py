# The class `TraderBackTestApi`, run in the namespace of the module `futgate` when the module frame
# creates its classes (names such as tdapi, mirachannel, Account and the helpers
# _gateway_live_set, _core_property and _frame_position_methods come from there).


class TraderBackTestApi(tdapi.CThostFtdcTraderSpi):
    __doc__ = ('\n    Back-test trading gateway: the trader\'s operations over the rows a BackTest data object'
               '\n    replays, with no front (its constructor says what it starts).\n'
               '\n    客户端与服务端连接断开后,交易接口会自动尝试重新连接。'
               '\n    如果重载的某个回调函数阻塞,则等于阻塞了API工作线程,API与交易系统的通讯会停止。'
               '\n    因此,在 CThostFtdcTraderSpi 派生类的回调函数中,通常应迅速返回,'
               '可以利用将数据放入缓冲区或通过Windows的消息机制来实现'
               '\n    业务数据在程序退出包括异常退出时保存JSON便于查看计算结果\n    ')

    _core_type = _native.TraderBackTestCore
    _live = _gateway_live_set()
    _callbacks = ()
    _unused = _keywords_unused()

    def __init__(self, BrokerID: str, UserID: str, Password: str, backtest: BackTest,
                 AppID: str = '', AuthCode: str = '', TradeFrontAddr: str = '',
                 PrivateTopic=tdapi.THOST_TERT_QUICK, PublicTopic=tdapi.THOST_TERT_QUICK,
                 _FTDmaxsize: dict = None, Reqqueue: 'mirachannel.ProcessChan' = None,
                 Notify: dict = None, OnRspqueue: 'mirachannel.ProcessChan' = None,
                 MarketDataqueue: 'list[mirachannel.ThreadChan]' = None,
                 Msgqueue: 'mirachannel.ProcessChan' = None,
                 Subscribequeue: 'mirachannel.ThreadChan' = None,
                 quote_queue: 'mirachannel.ThreadChan' = None,
                 QVexception_queue: 'mirachannel.ProcessChan' = None, s: str = '',
                 flowfile: str = '', ProductionMode: bool = True, **kwargs):
        """Back-test trading gateway over a BackTest data object: no native API, no front and no
        login. It builds its instrument table, flat positions, seeded account and first result
        row from `backtest`, pushes them on Notify['rtn_queue'], makes its folders
        (<flowfile>/logs/<s> and <flowfile>/flows/FlowTrader/<s>; the broker and user ids are not
        kept), starts its workers, sends the ready signal True on Notify['ans_queue'] and is then
        logged in. Orders put on Reqqueue (or given to insert_order) fill at once at their limit
        price. An option whose fields lack FixedMargin or OpenRatioByMoney is refused
        (ValueError); `s` may not hold a separator or "..". Keywords not named here are taken
        and logged once, in a warning line naming them; a Notify key other than 'ans_queue',
        'rtn_queue' and 'quote_queue' is refused (ValueError naming it), and so is 'quote_queue'
        without 'rtn_queue' (ValueError: quote notices and the end notice reach the quote channel
        only beside a return channel, so a get there would wait for ever).
        _FTDmaxsize, Notify and MarketDataqueue left as None give the trader a fresh default of its
        own. close() stops and joins its threads."""
        super().__init__()
        if Notify is None:
            Notify = {}
        if MarketDataqueue is None:
            MarketDataqueue = []
        _FTDmaxsize, flowfile = TraderApi._defaults(_FTDmaxsize, flowfile)
        # Identity: no broker is reached, so nothing given is kept.
        self._BrokerID = self._UserID = self._Password = ''
        self._AppID = self._AuthCode = self._TradeFrontAddr = ''
        self.backtest = backtest
        self._PrivateTopic = PrivateTopic
        self._PublicTopic = PublicTopic
        self._FTDmaxsize = _FTDmaxsize
        self._Reqqueue = Reqqueue
        self._OnRspqueue = OnRspqueue
        self._Notify = Notify
        self._Msgqueue = Msgqueue
        self._Subscribequeue = Subscribequeue
        self._quote_queue = quote_queue
        self._MarketDataqueue = MarketDataqueue
        self._QVexception_queue = QVexception_queue
        # The replay reads the data object's own field; this is the same object.
        self.quote_dfs = backtest.quote_dfs
        self._s = s
        self.blsProductionMode = ProductionMode
        self._is_bIsLast = True
        self._check_road = False
        self.TradingParams = {'Algorithm': '2', 'AvailIncludeCloseProfit': '0', 'CurrencyID': 'CNY',
                              'MarginPriceType': '4', 'OptionRoyaltyPriceType': '5'}
        self._reqoperfunc = {
            'OnRspAuthenticate': '请求身份认证', 'OnRspUserLogin': '请求账户登录',
            'OnRspQrySettlementInfo': '请求查询结算单', 'OnRspSettlementInfoConfirm': '请求确认结算单',
            'OnRspQryInvestorPosition': '查询持仓', 'OnRspQryInvestorPositionDetail': '查询持仓明细',
            'OnRspQryInstrument': '查询合约属性', 'OnRspQryTradingAccount': '请求查询账户资金',
            'OnRspQryOrder': '请求查询委托单', 'OnRspQryTrade': '请求查询成交单',
            'OnRspQryDepthMarketData': '查询行情快照', 'OnRspOrderInsert': '下单', 'OnRspOrderAction': '撤单',
            'OnRspQryInstrumentMarginRate': '查询保证金率', 'OnRspQryInstrumentCommissionRate': '查询手续费率',
            'OnRspQryClassifiedInstrument': '查询分类合约属性', 'OnRspQryBrokerTradingParams': '查询经纪公司交易参数'}
        # Books that nothing fills in a back-test.
        self._RspnRequestID = {}
        self._comb_close_order = {}
        self._OrderTrade = {}
        self._quote_task = {}
        self._ClassifiedProductPropertyDict = {}
        self._ClassifiedProductPropertyData = polars.DataFrame()
        # Locks that no operation takes (data_lock is the core's).
        self.txt_lock = threading.Lock()
        self.account_lock = threading.Lock()
        self.position_lock = threading.Lock()
        self.order_lock = threading.Lock()
        self.trade_lock = threading.Lock()
        self.property_lock = threading.Lock()
        self.quote_lock = threading.Lock()
        self._core = self._core_type(
            backtest, int(PrivateTopic), int(PublicTopic), _FTDmaxsize, Reqqueue, Notify,
            MarketDataqueue, Subscribequeue, quote_queue, QVexception_queue, s, os.fspath(flowfile),
            ProductionMode)
        core = self._core
        # The core's channels (puts from Python feed the core); a back-test has no rate gate and
        # no order road.
        for name in self._core_type.channel_names:
            if name not in ('_TimeFrequency', '_sendReqQryqueue_order'):
                setattr(self, name, core.channel(name))
        for name in ('_BackSuccFail', '_ReturnData'):
            setattr(self, name, core.replies(name))
        TraderBackTestApi._live.add(self)
        self._unused(type(self).__name__, kwargs, core.logfile)

    def __repr__(self):
        core = self.__dict__.get('_core')
        if core is None:
            return '<futgate.TraderBackTestApi (not built)>'
        return '<futgate.TraderBackTestApi logfile=%r%s>' % (
            core.logfile, ' closed' if core.closed else ' logged in' if core.is_login else '')

    # ---- folders, numbering, flags
    _flowfile = _core_property('flowfile')
    _logfile = _core_property('logfile', 'log folder: order.csv and the log lines')
    flowTrader = _core_property('flowTrader', 'flow folder (nothing is written there)')
    _nRequestID = _core_property('nRequestID', 'raised with _OrderRef by every order entry')
    _OrderRef = _core_property('OrderRef')
    _OrderActionRef = _core_property('OrderActionRef')
    _is_login = _core_property('is_login')
    Disconnected = _core_property('Disconnected')
    progresss = _core_property('progresss')

    _CancelOrderDict = _core_property('CancelOrderDict', 'order_id -> its last refused cancel (a copy), '
                                                         'kept by the order-return consumer')
    _ReqID = _core_property('ReqID', 'request number -> its request record (copies), as the query road '
                                     'registered them')

    _FrontID = _core_property('FrontID', "the session's FrontID: None until a login answer on the query road "
                                         "gives one")
    _SessionID = _core_property('SessionID', "the session's SessionID: None until a login answer on the query "
                                             "road gives one")

    # ---- books (copies taken under data_lock; the others: _trader_book_properties below)
    _result_data = _core_property('result_data', 'the result rows: the first one, then one per fill '
                                                 'and per trading day')
    data_lock = _core_property('data_lock', "the trader's re-entrant lock (with-statement)")

    @property
    def _AccountDict(self):
        """The account, as a mirastruct.Account record (a copy)."""
        return Account(self._core.AccountDict)

    # ---- workers
    threads = _core_property('threads', 'the listed worker threads: [newquote, testquote,] '
                                        'reqoperation, savedata')
    sendreqqry = _core_property('sendreqqry', 'the query send thread (TD_whilereq), idle, not in threads')
    sendrsp = _core_property('sendrsp', 'the response dispatcher thread, idle, not in threads')
    reqoperation = _core_property('reqoperation')
    savedata = _core_property('savedata')

    newquote = _optional_worker('newquote', "The quote engine's thread; absent without a quote channel.")
    testquote = _optional_worker('testquote', "The replay's thread; absent without a quote channel.")

    # ---- what a back-test does not do
    def _Join(self):
        """Nothing to wait for: there is no native API."""
        return None

    def sendreq(self, reqfuncname, kw={}):
        """Sends nothing: a back-test answers from its own books."""
        return None

    # ---- the query road, the response dispatcher and the return consumers: the live ones under
    # the back-test policy; each loop runs on the caller's thread without the GIL until its stop
    # token ("exception") comes on its channel.
    def _whilereq(self):
        """The query send thread's loop over _sendReqQryqueue (the thread `sendreqqry` runs it).
        An item is a four-sequence (op, field, text, kw): op(field, nRequestID) -> int is called
        with the number the road draws (the GIL taken for that call only), then the road waits on
        _RoadOne for the answer's last CompletionItem."""
        self._core.whilereq()

    def _checkrsp(self):
        """The response dispatcher's loop over _sendOnRspqueue (the thread `sendrsp` runs it)."""
        self._core.checkrsp()

    def _checkOnRtnOrder(self):
        """回报队列,接收所有回报,并对业务数据做相应计算
循环中不能有耗时运算不能阻塞,否则影响其他回报进来

        The order-return consumer's loop over _OnRtnOrderqueue; the trader never starts it."""
        self._core.checkOnRtnOrder()

    def _checkOnRtnTrade(self):
        """The trade-return consumer's loop over _OnRtnTradequeue; the trader never starts it."""
        self._core.checkOnRtnTrade()

    def to_dict(self, rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw=None):
        """Turns one callback's arguments (records as thosttraderapi record objects, dicts or
        None) into a ResponseItem and puts it on _OnRtnOrderqueue (OnRtnOrder, OnErrRtnOrderAction,
        OnErrRtnOrderInsert, OnRtnInstrumentStatus), _OnRtnTradequeue (OnRtnTrade) or
        _sendOnRspqueue (every other name). kw left out: a fresh {'reqfunc': ''}."""
        if kw is None:
            kw = {'reqfunc': ''}
        self._core.to_dict(rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw)

    # ---- replies and the dispatcher
    ReqBack = _reply_router(('quote', 'backtestfinished'))
    ReqBack.__qualname__ = 'TraderBackTestApi.ReqBack'
    ReqBack.__doc__ = ('Pushes (rtn true: quote notices and the end-of-replay notice to '
                       'Notify[\'quote_queue\'], the rest to Notify[\'rtn_queue\'], only when the owner gave '
                       '\'rtn_queue\') or answers (rtn false: Notify[\'ans_queue\']) data. Either channel gets a '
                       'deep copy: a mirachannel channel one made under data_lock, a plain Python channel (any '
                       'object with put) one made by ReqBack.')

    def _ReqOperation(self):
        """The operation dispatcher's loop (the thread `reqoperation` runs it)."""
        self._core.ReqOperation()

    def _NewQuote(self):
        """The quote engine's loop (the thread `newquote` runs it): takes the replayed rows off
        _quote_queue, revalues the position records and the account, writes a day row per trading
        day and pushes pos, account and quote notices; forwards the end-of-replay marker; ends at
        the stop token "exception"."""
        self._core.NewQuote()

    def backtest_quote(self):
        """The lock-step replay and its result report (what the thread `testquote` runs), on the
        caller's thread: each recorded row fed to the quote engine once the engine took the last
        one and the owner every quote notice, the progress line per step, the closing line, the
        end-of-replay marker, then the result table, backtest_result.csv and the summary. A replay
        runs once per trader and the replay thread starts it with the trader, so a call while it
        runs or after it ran raises RuntimeError and feeds nothing; so does a call on a trader
        built without a quote channel. close() ends a replay that runs here."""
        self._core.backtest_quote()

    @property
    def TradingDay(self):
        """The trading day of the last row the quote engine took (every row sets it, dropped
        ones too). AttributeError before the first row."""
        day = self._core.TradingDay
        if not day:
            raise AttributeError("'TraderBackTestApi' object has no attribute 'TradingDay' "
                                 "(the quote engine has taken no row yet)")
        return day

    def _save_data(self):
        """The snapshot writer's loop over _save_data_queue: "order" rewrites order.csv."""
        self._core.save_data()

    # ---- quote and rates
    def get_quote(self, i):
        """The quote of i['InstrumentID'] (a copy): the cached one unless unsubscribed, else the
        first row of its frame in backtest.data_dfs (with price_decs, ins_class, AveragePrice),
        else a blank quote; what is built becomes the cache entry."""
        return self._core.get_quote(i)

    def get_symbol_marginrate(self, InstrumentID: str = '', block: bool = True) -> dict:
        """The record's OpenRatioByMoney as every margin ratio (the two by-volume rates 0)."""
        return self._core.get_symbol_marginrate(InstrumentID, block)

    def get_symbol_commission(self, InstrumentID: str = '', block: bool = True) -> dict:
        """The record's OpenRatioByVolume as the per-lot fee of every offset (by-money fees 0)."""
        return self._core.get_symbol_commission(InstrumentID, block)

    def get_option_marginrate(self, InstrumentID: str, InputPrice, UnderlyingPrice=0, HedgeFlag='1',
                              block: bool = True) -> dict:
        """The option's margin fields from its record (the six margin ratios 0)."""
        return self._core.get_option_marginrate(InstrumentID, InputPrice, UnderlyingPrice, HedgeFlag, block)

    def get_option_commission(self, InstrumentID: str = '', block: bool = True) -> dict:
        """The option's eight fee rates from its record."""
        return self._core.get_option_commission(InstrumentID, block)

    # ---- positions and frozen figures
    def get_position(self, InstrumentID='', block=True, _ctp=None):
        """The position record of InstrumentID (built once, then kept and changed by fills), or
        the whole position book without an id; a copy."""
        if _ctp is not None:
            return self.get_position_ctp(InstrumentID)
        return self._core.get_position(InstrumentID, block, _ctp)

    def _get_position(self, InstrumentID, block=True):
        """The flat position record of InstrumentID, stored nowhere."""
        return self._core.build_position(InstrumentID, bool(block))

    def get_frozen_pos(self, InstrumentID: str) -> dict:
        """Lots frozen by working closes: always zero here (orders never rest)."""
        return self._core.get_frozen_pos(InstrumentID)

    def get_frozen_margin(self, InstrumentID: str = '', block=False) -> float:
        """Margin frozen by working opens: 0.0 here (orders never rest)."""
        return self._core.get_frozen_margin(InstrumentID, block)

    def get_frozen_commission(self, InstrumentID: str = '', block=False) -> float:
        """Fees frozen by working orders: 0.0 here (orders never rest)."""
        return self._core.get_frozen_commission(InstrumentID, block)

    def get_pos_margin(self) -> float:
        """The sum of the margin of every position record."""
        return self._core.get_pos_margin()

    # ---- orders
    def insert_order(self, i):
        """报单: admits the request (funds for an open, closable lots for a close, leg by leg) and
        fills it at once, in whole, at its LimitPrice. i gets wait_return. Returns the refusal
        text, or {order_id: order}; the notices pos, account, order and trade follow."""
        return self._core.insert_order(i)

    # ---- book queries
    def get_symbol_info(self, InstrumentID):
        """获取单个具体合约(期货或期权)属性: the instrument's record (a copy); KeyError for an id
        the instrument table lacks."""
        return self._core.get_symbol_info(InstrumentID, True)

    def get_account(self):
        """The account, as a mirastruct.Account record (a copy)."""
        return Account(self._core.get_account())

    def get_position_ctp(self, InstrumentID=''):
        """通过CTP查询持仓: no front to ask, so the local record of InstrumentID (the whole book
        without an id), as get_position gives it; None (after the time-out line) when none can be
        built."""
        return self._core.get_position_ctp(InstrumentID)

    def get_symbol_trade(self, InstrumentID=''):
        """The trades of InstrumentID (exact id), or all, in book order (copies)."""
        return self._core.get_symbol_trade(InstrumentID)

    def get_symbol_order(self, InstrumentID='', OrderStatus='', CombOffsetFlag='', OrderMemo=''):
        """The orders of InstrumentID (exact id) passing OrderStatus ("Alive", "Finished"),
        CombOffsetFlag ("Open", "Close") and OrderMemo, in book order (copies); another non-empty
        word passes no order."""
        return self._core.get_symbol_order(InstrumentID, OrderStatus, CombOffsetFlag, '', OrderMemo)

    def get_id_order(self, InstrumentID, order_id, OrderMemo=''):
        """The order under order_id (a copy), or None; InstrumentID and OrderMemo are not read."""
        return self._core.get_id_order(InstrumentID, order_id, OrderMemo)

    def get_trade_of_order(self, order_id):
        """The trades the order holds (copies); [] for an order_id not in the book."""
        return self._core.get_trade_of_order(order_id)

    def get_order_of_trade(self, trade_id):
        """A copy of the order of a trade (same ExchangeID and OrderSysID), or {}."""
        return self._core.get_order_of_trade(trade_id)

    def get_order_risk(self, InstrumentID=''):
        """Risk statistics of the orders whose InstrumentID holds the code and the trades of
        exactly that code: cancel_count, open_volume, order_count, self_trade_count, order_exe,
        otr, repeat."""
        return self._core.get_order_risk(InstrumentID)

    def get_symbols_info(self, ProductID='', ExchangeID='', ProductClass='', OptionsType=''):
        """根据交易所ID或品种ID查询合约属性,可查询期货、期权合约属性: the back-test's instrument frame
        has no columns, so this is that empty frame."""
        return self._core.get_symbols_info(ProductID, ExchangeID, ProductClass, OptionsType, None, None)

    def get_symbol_option(self, UnderlyingInstrID, OptionsType):
        """根据标的合约查询上市中的期权合约属性: [] over the back-test's empty instrument frame."""
        return self._core.get_symbol_option(UnderlyingInstrID, OptionsType)

    def get_trade_commission(self, InstrumentID='', TradeID='', block=False) -> float:
        """The fees of the trades of the run (all, one instrument's, or one trade of it), rounded
        to two decimals."""
        return self._core.get_trade_commission(InstrumentID, TradeID, block)

    def get_comb_position(self, CombInstrumentID, best_price=True, block=True):
        """The combination position of CombInstrumentID, paired from its legs' lots: flat in a
        back-test, whose detail book stays empty; {} for an empty or unknown combination id."""
        return self._core.get_comb_position(CombInstrumentID, best_price, block)

    def spread_price(self, quote_leg1, quote_leg2):
        """计算价差合约的理论价格: leg 1 less leg 2 (21 keys, no limit prices)."""
        return self._core.spread_price(quote_leg1, quote_leg2)

    def sort_by_date(self, df, date_col='ExpireDate'):
        """按日期列(YYYYMMDD)升序排序, 该列转为日期; 该列含空文本时原样返回. An empty frame goes the
        same way: it comes back empty with its date column of type Date (the live trader hands an
        empty frame back as it came)."""
        if df.is_empty():
            return df.with_columns(polars.col(date_col).cast(polars.String).str.strptime(polars.Date, '%Y%m%d'))
        return TraderApi.sort_by_date(self, df, date_col)

    def close(self):
        """Stops the trader: every worker gets its stop token and is joined."""
        core = self.__dict__.get('_core')
        if core is not None:
            core.close()


_trader_book_properties(TraderBackTestApi)
# The frame-based position variants the back-test trader offers (frame_positions.py).
_frame_position_methods(TraderBackTestApi, 'filter_with_auto_cast', '_calculate_positiondetail')
# The fee replay of one position side and its stable ordering are the live trader's own; so are
# the frame helpers but sort_by_date, the quote check and the combination record builder (which
# read the back-test policy through the core), the option premium and sold-lot margin, whose
# polars-expression form (a column of prices) lives on this side of the core, and the option
# level of a chain frame, whose missing columns polars itself reports.
for _name in ('_calculate_trade_commission', 'sort_by_datetime_and_tradeid', 'sort_by_datetime', 'align_and_vstack',
              'check_price', '_get__comb_position', 'get_option_royalty', 'get_option_magin', 'get_option'):
    setattr(TraderBackTestApi, _name, getattr(TraderApi, _name))
del _name
