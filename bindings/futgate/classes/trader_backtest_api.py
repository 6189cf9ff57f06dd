# The class `TraderBackTestApi`, run in the namespace of the module `futgate` when the module frame
# creates its classes (names such as tdapi, mirachannel and logs_txt come from there).


class TraderBackTestApi(tdapi.CThostFtdcTraderSpi):
    __doc__ = ('\n    客户端与服务端连接断开后,交易接口会自动尝试重新连接。'
               '\n    如果重载的某个回调函数阻塞,则等于阻塞了API工作线程,API与交易系统的通讯会停止。'
               '\n    因此,在 CThostFtdcTraderSpi 派生类的回调函数中,通常应迅速返回,'
               '可以利用将数据放入缓冲区或通过Windows的消息机制来实现'
               '\n    业务数据在程序退出包括异常退出时保存JSON便于查看计算结果\n    ')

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
        """Back-test trading gateway over a BackTest data object. _FTDmaxsize, Notify and
        MarketDataqueue left as None give the trader a fresh default of its own."""
        raise NotImplementedError('TraderBackTestApi is not available yet')
