"""fei4monitor: gathers the live data of any number of scans and runs over ZeroMQ and
shows them in a browser page. Read-only: it never sends anything to a board."""
import argparse
import asyncio
import os
import signal
import sys
import time

from aiohttp import web

import alarms
import monitor_state
import page as page_web
import receiver
import replay
import run_replay

USAGE_EXIT = 2


def arguments(argv):
    parser = argparse.ArgumentParser(
        prog="fei4monitor",
        description="Live monitor of FE-I4B scans and runs: binds a ZeroMQ PULL socket that "
                    "'fei4ctl scan --publish' and Board.scan(publish=) connect to, and serves a page "
                    "with occupancy, histograms, rates, progress and alarms of every chip.",
        epilog="Alarm rules (--rule NAME=VALUE): " + ", ".join(
            f"{k}={v}" for k, v in alarms.RULE_SETTINGS.items()) +
        ". The page: http://LISTEN/ ; its data: /api/state, /events (server-sent events).")
    parser.add_argument("--bind", default="tcp://*:5600", metavar="ENDPOINT",
                        help="where publishers connect (default tcp://*:5600)")
    parser.add_argument("--listen", default="127.0.0.1:8600", metavar="HOST:PORT",
                        help="the page's address (default 127.0.0.1:8600; port 0 picks a free one)")
    parser.add_argument("--rate", type=float, default=4.0, metavar="HZ",
                        help="page updates per second (default 4)")
    parser.add_argument("--rule", action="append", default=[], metavar="NAME=VALUE",
                        help="an alarm rule's setting (repeatable)")
    parser.add_argument("--replay", metavar="FILE.h5",
                        help="play a scan's result file or a run file into the page, from when the first page opens")
    parser.add_argument("--speed", type=float, default=4.0, metavar="STEPS",
                        help="replay speed: a scan's steps or a run's flushes per second (default 4)")
    parser.add_argument("--ready-file", metavar="FILE",
                        help="write 'http=URL zmq=ENDPOINT' here once both are open (for scripts)")
    args = parser.parse_args(argv)
    host, colon, port = args.listen.rpartition(":")
    if not colon or not port.isdigit():
        parser.error(f"--listen '{args.listen}' is not HOST:PORT")
    args.host, args.port = host, int(port)
    if not 0.5 <= args.rate <= 50:
        parser.error("--rate takes 0.5 to 50 updates a second")
    if args.speed <= 0:
        parser.error("--speed takes a positive number of steps a second")
    rules = dict(alarms.RULE_SETTINGS)
    for text in args.rule:
        try:
            alarms.parse_rule(text, rules)
        except ValueError as error:
            parser.error(str(error))
    args.rules = rules
    return args


async def serve(args):
    state = monitor_state.MonitorState()
    try:
        zmq_side = receiver.Receiver(args.bind, state)
    except Exception as error:  # zmq.ZMQError: address in use, bad endpoint
        print(f"fei4monitor: cannot bind {args.bind}: {error}", file=sys.stderr)
        return 1
    playing = None
    if args.replay:
        try:
            kind = run_replay.RunReplay if run_replay.is_run_file(args.replay) else replay.Replay
            playing = kind(args.replay, state, args.speed)
        except (OSError, KeyError, ValueError) as error:
            print(f"fei4monitor: cannot replay '{args.replay}': {error}", file=sys.stderr)
            zmq_side.close()
            return USAGE_EXIT
    page = page_web.Page(state, args.rules, args.rate, time.time())
    runner = web.AppRunner(page_web.application(page))
    await runner.setup()
    # Open event streams never hold up a stop for long.
    site = web.TCPSite(runner, args.host, args.port, shutdown_timeout=1.0)
    try:
        await site.start()
    except OSError as error:
        print(f"fei4monitor: cannot listen on {args.listen}: {error}", file=sys.stderr)
        await runner.cleanup()
        zmq_side.close()
        return 1
    port = site._server.sockets[0].getsockname()[1]
    url = f"http://{args.host}:{port}/"
    print(f"fei4monitor: page {url}, publishers connect to {zmq_side.endpoint}", flush=True)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as ready:
            ready.write(f"http={url} zmq={zmq_side.endpoint}\n")
        os.replace(args.ready_file + ".tmp", args.ready_file)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, stop.set)
    tasks = [asyncio.create_task(zmq_side.run()), asyncio.create_task(page.run())]
    if playing:
        tasks.append(asyncio.create_task(playing.run(page.viewed)))
    await stop.wait()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    await runner.cleanup()
    zmq_side.close()
    return 0


def main(argv=None):
    args = arguments(sys.argv[1:] if argv is None else argv)
    return asyncio.run(serve(args))


if __name__ == "__main__":
    sys.exit(main())
