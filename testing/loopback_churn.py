#!/usr/bin/env python3
"""Keeps thousands of outgoing loopback connections open and churning, for
stress runs of the tests on a busy machine (README, "Stress run").

    python3 testing/loopback_churn.py [--connections N] [--rate R] [--seconds S]

It listens on 127.0.0.1 on a port the kernel picks, keeps N connections to
itself open (default 3000) and replaces R of them a second (default 2000),
each new one on a fresh port from the kernel's ephemeral range, the range
tests' listeners would draw from if they let the kernel choose late. It
ends by itself after S seconds (default 600), or on SIGINT/SIGTERM, and
closes everything. Connections end with a reset, so that none lingers in
TIME_WAIT after it. Limits: N <= 10000, R <= 20000, S <= 3600; the file
limit is raised to what N needs, and N is lowered when the hard limit is
too small. Standard library only.
"""
import argparse
import collections
import errno
import resource
import selectors
import signal
import socket
import struct
import sys
import time

MAX_CONNECTIONS = 10000
MAX_RATE = 20000
MAX_SECONDS = 3600
TICK = 0.01  # longest wait for events between rounds
LINGER_RESET = struct.pack("ii", 1, 0)  # on close: RST, no TIME_WAIT


def bounded(value, low, high, name):
    if not low <= value <= high:
        raise SystemExit(f"loopback_churn: {name} must be between {low} and {high}")
    return value


def fit_file_limit(connections):
    """Two descriptors a connection (both ends live here) and some slack."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2 * connections + 64
    if hard != resource.RLIM_INFINITY and wanted > hard:
        connections = max(1, (hard - 64) // 2)
        wanted = 2 * connections + 64
        print(f"loopback_churn: file limit {hard}: {connections} connections", flush=True)
    if soft == resource.RLIM_INFINITY or soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return connections


class churn_t:
    def __init__(self, connections, rate):
        self.target = connections
        self.rate = rate
        self.replaced = 0
        self.began = time.monotonic()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.address = self.listener.getsockname()
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ)
        self.clients = collections.deque()
        self.opened = 0
        self.failed = 0

    def open_one(self):
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        client.setblocking(False)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
        code = client.connect_ex(self.address)
        if code not in (0, errno.EINPROGRESS):
            client.close()
            self.failed += 1
            return
        self.clients.append(client)
        self.opened += 1

    def serve(self, timeout):
        """Accepts new connections and closes the server ends whose client
        has gone."""
        for key, _ in self.selector.select(timeout):
            sock = key.fileobj
            if sock is self.listener:
                for _ in range(4096):
                    try:
                        accepted, _ = self.listener.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        self.failed += 1
                        break
                    accepted.setblocking(False)
                    self.selector.register(accepted, selectors.EVENT_READ)
                continue
            try:
                gone = sock.recv(4096) == b""
            except (BlockingIOError, InterruptedError):
                gone = False
            except OSError:
                gone = True
            if gone:
                self.selector.unregister(sock)
                sock.close()

    def round(self):
        # Replace the oldest at the rate, then fill up to the target, 1000
        # at a time so that the listener keeps up.
        due = min(int((time.monotonic() - self.began) * self.rate) - self.replaced, len(self.clients))
        for _ in range(max(due, 0)):
            self.clients.popleft().close()
            self.replaced += 1
        for _ in range(min(self.target - len(self.clients), 1000)):
            self.open_one()

    def close(self):
        while self.clients:
            self.clients.popleft().close()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def main():
    parser = argparse.ArgumentParser(description="Loopback connection churn for stress runs.")
    parser.add_argument("--connections", type=int, default=3000)
    parser.add_argument("--rate", type=int, default=2000, help="connections replaced a second")
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()
    connections = fit_file_limit(bounded(args.connections, 1, MAX_CONNECTIONS, "--connections"))
    rate = bounded(args.rate, 0, MAX_RATE, "--rate")
    seconds = bounded(args.seconds, 0, MAX_SECONDS, "--seconds")

    stopping = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.append(True))
    churn = churn_t(connections, rate)
    print(
        f"loopback_churn: listening on {churn.address[0]}:{churn.address[1]}, "
        f"{connections} connections, {rate}/s replaced, {seconds:g} s",
        flush=True,
    )
    began = churn.began
    next_report = began + 10
    try:
        while not stopping and time.monotonic() - began < seconds:
            churn.round()
            churn.serve(TICK)
            now = time.monotonic()
            if now >= next_report:
                next_report = now + 10
                print(
                    f"loopback_churn: {now - began:.0f} s: {len(churn.clients)} open, "
                    f"{churn.opened} opened, {churn.failed} failed",
                    flush=True,
                )
    finally:
        elapsed = time.monotonic() - began
        opened, failed = churn.opened, churn.failed
        churn.close()
        print(f"loopback_churn: done after {elapsed:.0f} s: {opened} opened, {failed} failed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
