# The class `MdApi`, run in the namespace of the module `futgate` when the module frame
# creates its classes (names such as tdapi, mirachannel, logs_txt and the helpers
# _gateway_live_set and _core_property come from there).

def _runtime_settings(names, get, set_, reset):
    """The gateways' time-outs and poll periods, in seconds, as one object whose attributes
    read and write the process-wide figures (tests shorten them)."""
    class RuntimeSettings:
        __slots__ = ()

        def reset(self):
            """Back to the defaults."""
            reset()

        def __repr__(self):
            return 'RuntimeSettings(%s)' % ', '.join('%s=%r' % (n, get(n)) for n in names)

    for n in names:
        setattr(RuntimeSettings, n, property(lambda self, n=n: get(n),
                                             lambda self, v, n=n: set_(n, float(v))))
    return RuntimeSettings()


class MdApi(mdapi.CThostFtdcMdSpi):
    """Market-data gateway on the CThostFtdcMdSpi callbacks (its constructor says what it starts); the
    callbacks give the market-data answers, and a subclass may override them.
    CThostFtdcMdSpi提供了行情相关的回调接口,用户需要继承该类并重载这些接口,以获取响应数据"""

    _core_type = _native.MdGateway
    _blank = staticmethod(_native.md_volume_zero)
    _response_item = staticmethod(_native.response_item)
    _live = _gateway_live_set()
    _defaults = _gateway_defaults({'Session': 6, 'ReqQry': 1, 'OrderInsert': 6, 'OrderAction': 6})
    _preset_error = staticmethod(_preset_errors())
    _unused = _keywords_unused()
    # Time-outs and poll periods of the gateways, in seconds (connect_timeout_s, poll_s, ...).
    _settings = _runtime_settings(_native.settings_names(), _native.settings_get,
                                  _native.settings_set, _native.settings_reset)

    def __init__(self, BrokerID: str, UserID: str, Password: str, AppID: str = '',
                 AuthCode: str = '', MdFrontAddr: str = '', backtest: BackTest = None,
                 Subscribequeue: 'mirachannel.ThreadChan' = None,
                 quote_queue: 'mirachannel.ProcessChan' = None, Notify: dict = None,
                 bIsUsingUdp: bool = False, bIsMulticast: bool = False,
                 _FTDmaxsize: dict = None, s: str = '', flowfile: str = '',
                 ProductionMode: bool = True, **kwargs):
        """Live market-data gateway: logs in to the market-data front (a preset's fastest one
        when MdFrontAddr is empty), takes SubscriptionRequests from Subscribequeue, puts every
        changed depth quote on quote_queue and the ready signal True on Notify['ans_queue']
        after every login. Notify and _FTDmaxsize left as None give the gateway a fresh
        default of its own (an empty dict; Session 6, ReqQry 1, OrderInsert 6, OrderAction 6).
        Path segments from BrokerID, UserID and s may not hold a separator or "..". A Notify
        key other than 'ans_queue' and 'rtn_queue' ('quote_queue' of a Notify shared with a
        trader aside) is refused (ValueError naming it); keywords not named here are taken and
        logged once, in a warning line naming them. close() stops the gateway's threads and releases the native API. A subclass may
        override any On... callback: the native API's thread calls the override (with the GIL)
        and its super() call runs the gateway's own handling; such a gateway is kept alive until
        close()."""
        super().__init__()
        if Notify is None:
            Notify = {}
        _FTDmaxsize, flowfile = self._defaults(_FTDmaxsize, flowfile)
        self._quote_queue = quote_queue
        self._Subscribequeue = Subscribequeue
        self._Notify = Notify
        self._FTDmaxsize = _FTDmaxsize
        self._exception_queue = mirachannel.ThreadChan()
        self._nReason = dict(disconnectedreason)
        self.blsProductionMode = ProductionMode
        # Callbacks a subclass overrides come to it on the native API's thread; the others never
        # leave the core.
        overridden = [n for n, _ in MdApi._callbacks
                      if getattr(type(self), n) is not getattr(MdApi, n)]
        try:
            self._core = self._core_type(
                BrokerID, UserID, Password, AppID, AuthCode, MdFrontAddr, Subscribequeue,
                quote_queue, Notify, bool(bIsUsingUdp), bool(bIsMulticast), _FTDmaxsize, s,
                os.fspath(flowfile), ProductionMode, self._exception_queue,
                self if overridden else None, overridden)
        except KeyError as e:
            # The core names only the id; say which presets there are and what else serves.
            if e.args and e.args[0] in (BrokerID, repr(BrokerID)):
                raise self._preset_error(BrokerID, AuthCode, 'MdFrontAddr') from None
            raise
        # The core's own channels and native API object (puts from Python feed the core).
        self._TimeFrequency = self._core.channel('_TimeFrequency')
        self._sendReqQryqueue = self._core.channel('_sendReqQryqueue')
        self.CMdApi = self._core.CMdApi
        MdApi._live.add(self)
        self._unused(type(self).__name__, kwargs, self._logfile)
        # Every attribute is in place: the native API starts, then the worker threads.
        self._core.start()

    def __repr__(self):
        core = self.__dict__.get('_core')
        if core is None:
            return '<futgate.MdApi (not built)>'
        return '<futgate.MdApi BrokerID=%r UserID=%r front=%r%s>' % (
            core.BrokerID, core.UserID, core.MdFrontAddr,
            ' closed' if core.closed else ' logged in' if core.is_login else '')

    # ---- state, read from the gateway core (copies)
    _BrokerID = _core_property('BrokerID', 'broker id (a preset resolved)')
    _UserID = _core_property('UserID')
    _Password = _core_property('Password', 'login password (never logged or shown)')
    _AppID = _core_property('AppID')
    _AuthCode = _core_property('AuthCode', 'stored only (never logged or shown)')
    _MdFrontAddr = _core_property('MdFrontAddr', 'the front in use')
    lat = _core_property('lat', "the front's TCP connect time, ms")
    _nRequestID = _core_property('nRequestID')
    _s = _core_property('s')
    _is_login = _core_property('is_login')
    Disconnected = _core_property('Disconnected')
    _flowfile = _core_property('flowfile')
    _logfile = _core_property('logfile')
    flowTrader = _core_property('flowTrader')
    _Quote = _core_property('Quote',
                            'a copy of the quote cache: InstrumentID -> latest forwarded quote')
    _UnsubQuote = _core_property('UnsubQuote', 'a copy of the set of ids whose quotes are dropped')
    init_queue = _core_property('init_queue')
    exception = _core_property('exception')
    CheckSubscribeMarketData = _core_property('CheckSubscribeMarketData')
    sendreqqry = _core_property('sendreqqry')
    threads = property(lambda self: [self._core.CheckSubscribeMarketData, self._core.sendreqqry])

    @property
    def TradingDay(self):
        """Trading day of the latest login; absent before the first one."""
        day = self._core.TradingDay
        if day is None:
            raise AttributeError("'MdApi' object has no attribute 'TradingDay'")
        return day

    # ---- operations
    def SubscribeMarketData(self, InstrumentIDList):
        """Subscribes the ids in one native call once the rate gate admits it."""
        self._core.SubscribeMarketData(InstrumentIDList)

    def UnSubscribeMarketData(self, InstrumentIDList):
        """Unsubscribes the ids in one native call once the rate gate admits it."""
        self._core.UnSubscribeMarketData(InstrumentIDList)

    def ReqBack(self, data, rtn):
        """Puts data on Notify['rtn_queue'] (rtn true) or Notify['ans_queue'] (rtn false)
        when the owner gave that channel."""
        self._core.ReqBack(data, bool(rtn))

    def sendreq(self, reqfuncname, kw={}):
        """Queues one send item of reqfuncname ("SubscribeMarketData" or
        "UnSubscribeMarketData") for the send thread, from kw's InstrumentIDList (at most 200
        ids) and ReqID when kw holds one."""
        self._core.sendreq(reqfuncname, kw)

    def to_dict(self, rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw={'reqfunc': ''}):
        """The ResponseItem of one callback's arguments (records as wrapper record objects or
        dicts, converted to dicts of their upper-case members in name order): the gateway has
        no response channel, so the item is returned."""
        return MdApi._response_item(rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw)

    # ---- native API wrappers
    def _RegisterFront(self):
        """Registers the chosen front (_MdFrontAddr) with the native API."""
        self._core.RegisterFront()

    def _RegisterSpi(self):
        """Registers the gateway as the native API's callback object."""
        self._core.RegisterSpi()

    def _Init(self):
        """Starts the native API: it connects on its own thread and calls back from then on."""
        self._core.Init()

    # ---- worker bodies (each runs on the caller's thread)
    def init_notify(self):
        """The connection watchdog: waits up to 30 s for the first connection."""
        self._core.init_notify()

    def exception_thread_md(self):
        """Body of the worker `exception`: does nothing."""

    def _SubscribeMarketData(self):
        """The subscription thread's loop over Subscribequeue."""
        self._core.subscribe_loop()

    def _whilereq(self):
        """The send thread's loop over _sendReqQryqueue."""
        self._core.send_loop()

    def _volume_zero(self, quote):
        """Blanks, in place, the prices of quote that no trade or order stands behind (nan)
        and returns quote."""
        return MdApi._blank(quote)

    def Release(self):
        """Releases the native API."""
        self._core.Release()

    def _Join(self):
        """Waits for the native API's thread to end."""
        self._core.Join()

    def close(self):
        """Stops the gateway's four threads and releases the native API."""
        core = self.__dict__.get('_core')
        if core is not None:
            core.close()


MdApi._callbacks = _native.md_callbacks()
for _n, _f in _core_callbacks(MdApi._callbacks, 'market-data gateway').items():
    setattr(MdApi, _n, _f)
del _n, _f, _runtime_settings
