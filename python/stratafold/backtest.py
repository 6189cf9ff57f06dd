"""Back-test data and reporting object handed to the back-test gateways."""

__all__ = ['BackTest']


class BackTest:
    """Recorded data of one back-test and its reporting.

    Holds the instrument table (`symbol_infos`), the starting capital (`balance`), the replay
    sources (`quote_dfs`), the per-instrument frames (`data_dfs`), the common time axis
    (`union_time`), the period (`start_datetime`, `end_datetime`), the folder of the result
    file (`result_file`) and the chart switch (`draw_line`).
    """

    def __init__(self, symbol_infos=None, balance=0.0, quote_dfs=None, data_dfs=None,
                 union_time=None, start_datetime=None, end_datetime=None, result_file='',
                 draw_line=False):
        self.symbol_infos = {} if symbol_infos is None else symbol_infos
        self.balance = balance
        self.quote_dfs = [] if quote_dfs is None else quote_dfs
        self.data_dfs = [] if data_dfs is None else data_dfs
        self.union_time = union_time
        self.start_datetime = start_datetime
        self.end_datetime = end_datetime
        self.result_file = result_file
        self.draw_line = draw_line

    def push_draw_data(self, current_datetime=None, current_balance=None, pre_balance=None,
                       current_risk_ratio=None):
        """One point of the equity chart (no chart is drawn by this object)."""

    def calculate_risk_metrics(self, result):
        """Risk metrics of a result table; none are computed by this object."""
        return {}

    def finish_backtest(self, result):
        """End of the replay."""
