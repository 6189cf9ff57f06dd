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
