"""Fixtures of the monitor tests: emulators and monitors that end with the test."""
import pytest


@pytest.fixture
def start():
    """start(Emulator, options...) or start(Monitor, ...): ended after the test."""
    started = []

    def starter(kind, *options, **named):
        item = kind(*options, **named)
        started.append(item)
        return item

    yield starter
    for item in reversed(started):
        item.stop()
