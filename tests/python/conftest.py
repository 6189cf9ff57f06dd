"""Shared fixtures of the Python tests."""
import os
import pathlib
import re
import secrets
import sys

import pytest

# A gateway's daily log (YYYY-MM-DD.txt in its log folder) and how much of its end a failure shows.
DAILY_LOG = re.compile(r'^\d{4}-\d{2}-\d{2}\.txt$')
LOG_TAIL_LINES = 60


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failing test shows the end of every gateway's daily log under its tmp_path (the flow
    folders of its traders), after its failure's text: what the trader did is what tells a books
    fault from a timing one."""
    outcome = yield
    report = outcome.get_result()
    if report.when not in ('setup', 'call') or not report.failed:
        return
    folder = getattr(item, 'funcargs', {}).get('tmp_path')
    if folder is None:
        return
    for path in sorted(pathlib.Path(folder).rglob('*.txt')):
        if not DAILY_LOG.match(path.name) or not path.is_file():
            continue
        lines = path.read_text(encoding='utf-8', errors='replace').splitlines()[-LOG_TAIL_LINES:]
        report.sections.append(('daily log, last %d lines: %s' % (len(lines), path.relative_to(folder)),
                                '\n'.join(lines)))


@pytest.fixture(autouse=True)
def own_clients_only():
    """Every test's fronts take only the clients the test started: the test's API objects present
    a key of its own at each link's start and the fronts made meanwhile require it, in this
    process (stratafold.simfront.set_client_key) and in the processes the test starts
    (FG_CTP_CLIENT_KEY, which the native settings also read at their first use). A client that an
    earlier test or another process left reconnecting to a port a stopped front freed is ended
    unanswered, and never counted among the test's clients."""
    key = secrets.token_hex(16)
    saved_env = os.environ.get('FG_CTP_CLIENT_KEY')
    os.environ['FG_CTP_CLIENT_KEY'] = key
    sim = sys.modules.get('stratafold.simfront')
    saved = sim.client_key() if sim else None
    if sim:
        sim.set_client_key(key)
    try:
        yield key
    finally:
        if saved_env is None:
            os.environ.pop('FG_CTP_CLIENT_KEY', None)
        else:
            os.environ['FG_CTP_CLIENT_KEY'] = saved_env
        sim = sys.modules.get('stratafold.simfront')
        if sim:
            sim.set_client_key(saved if saved is not None else key)


@pytest.fixture
def simfront():
    """A simulated front in this process on free ports of 127.0.0.1, quotes pushed only on
    demand (push_depth, tick); stopped after the test."""
    from stratafold.simfront import SimFront
    front = SimFront(tick_ms=0)
    front.start()
    try:
        yield front
    finally:
        front.stop()


@pytest.fixture
def fast_api():
    """API objects made in the test reconnect quickly."""
    from stratafold import simfront as sim
    saved = sim.api_settings()
    sim.set_api_settings(reconnect_ms=100, connect_timeout_ms=500)
    yield
    sim.set_api_settings(**saved)


@pytest.fixture
def settings():
    """The gateways' run-time settings (time-outs, polls), back to their defaults after the test."""
    import futgate
    yield futgate.MdApi._settings
    futgate.MdApi._settings.reset()
