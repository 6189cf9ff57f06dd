"""scripts/check_layers.py over small source trees: which includes break the layers (the
back-test folder above both gateways among them), and the real tree keeping them."""
import os
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, 'scripts', 'check_layers.py')
FILES = ['core/value.hpp', 'marketdata/md.hpp', 'trader/common/ctx.hpp', 'trader/session/gw.hpp',
         'backtest/bt.hpp']


def check(src):
    return subprocess.run([sys.executable, SCRIPT, '--src', str(src)], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize('including, included, kept', [
    ('backtest/bt2.hpp', 'trader/session/gw.hpp', True),   # the back-test stands above the trader
    ('backtest/bt2.hpp', 'marketdata/md.hpp', True),       # and above the market-data gateway
    ('backtest/bt2.hpp', 'core/value.hpp', True),
    ('trader/session/x.hpp', 'backtest/bt.hpp', False),    # nothing below includes it
    ('marketdata/x.hpp', 'backtest/bt.hpp', False),
    ('core/x.hpp', 'backtest/bt.hpp', False),
    ('trader/common/x.hpp', 'marketdata/md.hpp', False),   # the gateways meet only through channels
    ('trader/common/x.hpp', 'trader/session/gw.hpp', False),
])
def test_one_include(tmp_path, including, included, kept):
    src = tmp_path / 'src'
    for f in FILES:
        (src / f).parent.mkdir(parents=True, exist_ok=True)
        (src / f).write_text('// empty\n')
    (src / including).parent.mkdir(parents=True, exist_ok=True)
    (src / including).write_text('#include "%s"\n' % included)
    done = check(src)
    assert (done.returncode == 0) == kept, done.stdout
    if not kept:
        assert including in done.stdout


def test_the_source_tree_keeps_its_layers():
    done = check(os.path.join(REPO, 'src'))
    assert done.returncode == 0, done.stdout
