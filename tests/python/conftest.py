"""Shared fixtures of the Python tests."""
import pytest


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
