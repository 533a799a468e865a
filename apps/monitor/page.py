"""The page and its data: aiohttp serving the static files, a JSON snapshot and
server-sent events. Every route only reads: nothing here reaches a board."""
import asyncio
import base64
import json
import pathlib

from aiohttp import web

import alarms

STATIC = pathlib.Path(__file__).resolve().parent / "static"
STATIC_TYPES = {".html": "text/html", ".js": "application/javascript", ".css": "text/css"}


def encode(value):
    if isinstance(value, bytes):
        return base64.b64encode(value).decode("ascii")
    raise TypeError(f"cannot send {type(value).__name__}")


class Page:
    """Snapshots of the state, `rate` times a second, to every open page."""

    def __init__(self, state, rules, rate, started):
        self.state = state
        self.rules = rules
        self.period = 1.0 / rate
        self.started = started
        self.tick = 0
        self.ticked = asyncio.Condition()
        self.viewed = asyncio.Event()  # set once a page has opened its event stream

    def resolve(self, selected):
        """The chip the page asked for, or the first one when it names none that exists."""
        if selected in self.state.chips:
            return self.state.chips[selected]
        return min(self.state.chips.values(), key=lambda c: c.key, default=None)

    def snapshot(self, selected, with_maps=True):
        now = self.state.clock()
        chips = sorted(self.state.chips.values(), key=lambda c: c.key)
        chosen = self.resolve(selected)
        return {"tick": self.tick, "time": now, "last_message_time": self.state.last_message_time,
                "malformed": self.state.malformed,
                "sources": [s.summary(now) for s in self.state.sources.values()],
                "chips": [c.summary(now) for c in chips],
                "selected": chosen.detail(now, with_maps) if chosen else None,
                "rules": self.rules}

    async def run(self):
        while True:
            now = self.state.clock()
            for chip in self.state.chips.values():
                chip.alarms = alarms.evaluate(chip, now, self.rules)
            async with self.ticked:
                self.tick += 1
                self.ticked.notify_all()
            await asyncio.sleep(self.period)

    async def index(self, request):
        return web.FileResponse(STATIC / "index.html")

    async def static(self, request):
        name = request.match_info["name"]
        path = STATIC / name
        if "/" in name or path.suffix not in STATIC_TYPES or not path.is_file():
            raise web.HTTPNotFound()
        return web.FileResponse(path, headers={"Content-Type": STATIC_TYPES[path.suffix]})

    async def api_state(self, request):
        body = json.dumps(self.snapshot(request.query.get("chip", "")), default=encode)
        return web.Response(text=body, content_type="application/json")

    async def events(self, request):
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        await response.prepare(request)
        self.viewed.set()
        selected = request.query.get("chip", "")
        sent_version = None
        try:
            while True:
                async with self.ticked:
                    await self.ticked.wait()
                chosen = self.resolve(selected)
                # The map goes only when it changed: 26,880 counts at every tick would be waste.
                version = (chosen.key, chosen.version) if chosen else None
                snapshot = self.snapshot(selected, with_maps=version != sent_version)
                if chosen:
                    sent_version = version
                    selected = chosen.key
                data = json.dumps(snapshot, default=encode)
                await response.write(f"data: {data}\n\n".encode())
        except (ConnectionResetError, asyncio.CancelledError):
            pass
        return response


def application(page):
    app = web.Application()
    app.router.add_get("/", page.index)
    app.router.add_get("/static/{name}", page.static)
    app.router.add_get("/api/state", page.api_state)
    app.router.add_get("/events", page.events)
    return app
