"""Back-test data and reporting object handed to the back-test gateways."""
import json
import os

__all__ = ['BackTest', 'load_backtest_data']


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


def _inside(folder, name):
    """The path of a file the data set names, which must lie inside its folder: a name that is
    absolute or climbs out with '..' is refused (ValueError), whoever wrote the data set."""
    parts = name.replace('\\', '/').split('/')
    if os.path.isabs(name) or '..' in parts or '' in parts:
        raise ValueError('the data set names a file outside its folder: %r' % (name,))
    return os.path.join(folder, *parts)


def load_backtest_data(folder):
    """Reads a data set written by ``futgate-simfront --record FOLDER`` (its README.md tells the
    format) into the members a `BackTest` takes: a dict with `symbol_infos` (instrument id to its
    fields, in the table's order), `data_dfs` (one polars frame per instrument, rows in time
    order, `datetime` and `ctp_datetime` as Datetime("us")) and `balance`, so that
    ``BackTest(**load_backtest_data(folder))`` holds it."""
    import polars as pl

    kinds = {'String': pl.String, 'Int64': pl.Int64, 'Float64': pl.Float64,
             'Datetime': pl.Datetime('us')}
    with open(os.path.join(folder, 'dataset.json'), encoding='utf-8') as f:
        dataset = json.load(f)
    with open(_inside(folder, dataset['instruments']), encoding='utf-8') as f:
        symbol_infos = json.load(f)
    schema = {name: kinds[kind] for name, kind in dataset['columns'].items()}
    data_dfs = [pl.read_csv(_inside(folder, entry['file']), schema=schema)
                for entry in dataset['quotes']]
    return {'symbol_infos': symbol_infos, 'data_dfs': data_dfs, 'balance': dataset['balance']}
