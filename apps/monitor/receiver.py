"""The monitor's ZeroMQ side: one PULL socket bound, messages decoded into the state."""
import json

import numpy
import zmq
import zmq.asyncio

MAX_MESSAGE_BYTES = 16 * 1024 * 1024  # one frame; a full map is 107,520 bytes


def decode(frames):
    """(header, arrays) from a message's frames; raises ValueError when they do not fit."""
    header = json.loads(frames[0])
    if not isinstance(header, dict):
        raise ValueError("the header is not a JSON object")
    described = header.get("arrays", [])
    if len(described) != len(frames) - 1:
        raise ValueError("array frames do not match the header")
    arrays = {}
    for entry, frame in zip(described, frames[1:]):
        array = numpy.frombuffer(frame, dtype=numpy.dtype(entry["dtype"]))
        arrays[entry["name"]] = array.reshape(entry["shape"])
    return header, arrays


class Receiver:
    """Binds `endpoint` and feeds every message to state.take until stopped."""

    def __init__(self, endpoint, state):
        self.context = zmq.asyncio.Context()
        self.socket = self.context.socket(zmq.PULL)
        self.socket.setsockopt(zmq.LINGER, 0)
        # Room for a burst from many publishers; past it ZeroMQ holds them off
        # and they drop on their side, never here.
        self.socket.setsockopt(zmq.RCVHWM, 1000)
        # The port is open to every host that reaches it: a peer sending a
        # huge message is cut off instead of filling the monitor's memory.
        self.socket.setsockopt(zmq.MAXMSGSIZE, MAX_MESSAGE_BYTES)
        self.socket.bind(endpoint)
        self.endpoint = self.socket.getsockopt_string(zmq.LAST_ENDPOINT)
        self.state = state

    async def run(self):
        while True:
            frames = await self.socket.recv_multipart()
            try:
                header, arrays = decode(frames)
            except (ValueError, KeyError, TypeError):
                self.state.malformed += 1
                continue
            self.state.take(header, arrays)

    def close(self):
        self.socket.close(linger=0)
        self.context.term()
