"""The hostile-peer phases of run-fault-load that the message budget, the
envelope bounds, the request-head deadline, stalled replies, milter parse
failures and peer-named log lines answer. Each prints figures; none sets a
pass mark beyond the one it returns (others' mail served)."""
import os, socket, struct, subprocess, threading, time

from fault_load import milter_port, spamd_port, rspamd_port, rss_fds, load, frame, mta_t, log_lines, report, work, build


def budget_kb():
    """The daemon's budget as net/message_budget.h sizes it, in kB."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            text = open(path).read().strip()
            if text.isdigit() and 0 < int(text) < memory:
                memory = int(text)
        except OSError:
            pass
    return max(memory // 8, 768 << 20) >> 10


def target(text, met):
    """A phase's figure against its target, as the run reports it."""
    return f"[target {text}: {'met' if met else 'NOT met'}]"


def rspamd_check(message, timeout=10):
    """One legitimate rspamd CHECK; True when a verdict line comes back."""
    try:
        with socket.create_connection(("127.0.0.1", rspamd_port), timeout=timeout) as s:
            s.sendall(b"CHECK RSPAMC/1.3\r\nContent-length: %d\r\n\r\n" % len(message) + message)
            reply = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.startswith(b"RSPAMD/1.1 0 EX_OK")
    except OSError:
        return False


def lines_per_source(seen, hostile):
    lines, _ = log_lines(seen)
    return len(lines), len(lines) / max(1, hostile)


# Milter senders that pause after `mb` of body, then one 200 KB message
# beside them: its verdict (others' mail served) and the RSS they hold.
def paused_senders_phase(pid, base, count, mb):
    print(f"paused: {count} milter senders pausing after {mb} MB each, then a 200 KB message", flush=True)
    paused = []
    body = b"x" * 65535
    for n in range(count):
        mta = mta_t(400 + n)
        mta.head(([(b"Subject", b"paused")], b""), True)
        sent = 0
        while sent < mb * 1_000_000:
            if mta.call(frame(b"B", body))[0] != b"c":
                break
            sent += len(body)
        paused.append(mta)
    rss = rss_fds(pid)[0]
    other = mta_t(499)
    verdict = other.transaction(([(b"Subject", b"beside")], b"small line\r\n" * 17000), True)
    other.quit()
    served = verdict.startswith("a") or verdict.startswith("y 541")
    print(
        f"  200 KB message beside them: {verdict} {target('accepted', served)}; RSS {rss} kB "
        f"({rss - base[0]:+d} kB, budget {budget_kb()} kB, a connection's share {budget_kb() // 4} kB) "
        f"{target('growth within the budget', rss - base[0] <= budget_kb())}",
        flush=True,
    )
    for mta in paused:
        mta.s.close()
    report(pid, "paused", base)
    return served


# 1,200 recipients in one message, and macros past their bound: the replies
# and the lines the daemon writes for them.
def envelope_phase(pid, base):
    print("envelope: 1,200 recipients in one milter message; 1 MiB of macros on one connection", flush=True)
    _, seen = log_lines()
    mta = mta_t(500)
    mta.expect(frame(b"M", b"<a@client.test>\0"))
    codes = {}
    for i in range(1200):
        code = mta.call(frame(b"R", b"<r%d@example.test>\0" % i))[0]
        codes[code] = codes.get(code, 0) + 1
    mta.quit()
    mta = mta_t(501)
    for i in range(16):
        mta.s.sendall(frame(b"D", b"M{m%d}\0" % i + b"v" * 65536 + b"\0"))
    macro_code = mta.call(frame(b"M", b"<a@client.test>\0"))[0]
    mta.quit()
    time.sleep(0.5)
    lines, _ = log_lines(seen)
    print(
        f"  recipients: "
        + " ".join(f"{k.decode()}={v}" for k, v in sorted(codes.items()))
        + f"; MAIL after 1 MiB of macros: {macro_code.decode()}; daemon lines: {len(lines)}",
        flush=True,
    )
    for line in lines[:3]:
        print(f"    {line}")
    report(pid, "envelope", base)
    return codes.get(b"c", 0) == 1000 and macro_code == b"t"


# Connections each sending one request-head byte every 0.5 s while nine
# legitimate clients come one after another: how many are served (spamd:
# spamc, which passes mail unfiltered when it cannot connect, so a verdict
# line on its output is what counts; rspamd: a CHECK answered EX_OK).
def slowloris_phase(pid, base, front_end="spamd", count=1030, clients=9):
    port = spamd_port if front_end == "spamd" else rspamd_port
    print(
        f"slowloris ({front_end}): {count} connections sending one head byte every 0.5 s, {clients} clients", flush=True
    )
    _, seen = log_lines()
    stop = threading.Event()
    command = b"CHECK SPAMC/1.5\r\n" if front_end == "spamd" else b"CHECK RSPAMC/1.3\r\n"
    request = command + b"X-Slow: " + b"s" * 4000 + b"\r\n"

    def trickle():
        socks = []
        while not stop.is_set():
            while len(socks) < count and not stop.is_set():
                s = socket.socket()
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", port))
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    break
                socks.append([s, 0])
            keep = []
            for s, at in socks:
                try:
                    s.send(request[at % len(request) : at % len(request) + 1])
                    keep.append([s, at + 1])
                except (BlockingIOError, InterruptedError):
                    keep.append([s, at])
                except OSError:
                    s.close()
            socks = keep
            time.sleep(0.5)
        for s, _ in socks:
            s.close()

    flood = threading.Thread(target=trickle)
    flood.start()
    time.sleep(3)
    message = b"Subject: slowloris probe\r\n\r\nbody\r\n"
    served = 0
    start = time.monotonic()
    for _ in range(clients):
        if front_end == "spamd":
            r = subprocess.run(
                ["spamc", "-p", str(port), "-d", "127.0.0.1", "-c", "-t", "10"],
                input=message,
                capture_output=True,
                timeout=60,
            )
            served += b"/" in r.stdout
        else:
            served += rspamd_check(message)
        time.sleep(1)
    took = time.monotonic() - start
    stop.set()
    flood.join()
    n, per = lines_per_source(seen, count)
    print(
        f"  clients served: {served} of {clients} {target(f'>= {clients - 1}', served >= clients - 1)}; daemon "
        f"lines {n} in {took:.0f} s ({per:.2f} per hostile connection) "
        f"{target('<= 100 per 10 s', n <= 100 * max(1, took / 10))}",
        flush=True,
    )
    report(pid, f"slowloris ({front_end})", base)
    return served >= clients - 1


# rspamd request heads that never end: 400 connections each sending up to
# 999 "Rcpt:" lines of 4 KB. The envelope bound ends each; a request beside
# them must be served, the RSS stay within the budget.
def rspamd_envelope_phase(pid, base, count=400, lines=999):
    print(f"rspamd envelope: {count} unfinished heads of up to {lines} Rcpt lines of 4 KB, then a CHECK", flush=True)
    _, seen = log_lines()
    line = b"Rcpt: <" + b"r" * 4090 + b">\r\n"
    socks, cut, peak = [], 0, 0
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", rspamd_port))
        s.settimeout(5)
        s.sendall(b"CHECK RSPAMC/1.3\r\nContent-length: 10\r\n")
        try:
            for _ in range(lines):
                s.sendall(line)
        except OSError:
            cut += 1
        socks.append(s)
        if len(socks) % 50 == 0:
            peak = max(peak, rss_fds(pid)[0])
    peak = max(peak, rss_fds(pid)[0])
    served = rspamd_check(b"Subject: beside\r\n\r\nbody\r\n")
    for s in socks:
        s.close()
    time.sleep(0.5)
    n, per = lines_per_source(seen, count)
    print(
        f"  heads cut by the daemon: {cut} of {count}; CHECK beside them: "
        f"{'served' if served else 'NOT served'} {target('served', served)}; peak RSS {peak} kB "
        f"({peak - base[0]:+d} kB) {target('growth within the budget', peak - base[0] <= budget_kb())}; "
        f"daemon lines {n} ({per:.2f} per connection)",
        flush=True,
    )
    report(pid, "rspamd envelope", base)
    return served


# spamd clients that send 30 MB for PROCESS and never read the reply: how
# long the daemon holds them, and its RSS meanwhile.
def unread_reply_phase(pid, base, count=2, mb=30):
    print(f"unread: {count} spamd clients sending {mb} MB for PROCESS, never reading the reply", flush=True)
    body = b"Subject: unread\r\n\r\n" + b"line of the body\r\n" * (mb * 1_000_000 // 18)
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", spamd_port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"PROCESS SPAMC/1.5\r\nContent-length: %d\r\n\r\n" % len(body) + body)
        s.shutdown(socket.SHUT_WR)  # as spamc ends its request
        socks.append(s)
    start = time.monotonic()
    peak = 0
    closed_at = None
    while time.monotonic() - start < 150:
        peak = max(peak, rss_fds(pid)[0])
        if rss_fds(pid)[1] <= base[1]:
            closed_at = time.monotonic() - start
            break
        time.sleep(0.5)
    print(
        f"  given up after {closed_at if closed_at is None else round(closed_at, 1)} s (none: still held at 150 s); "
        f"peak RSS {peak} kB ({peak - base[0]:+d} kB)",
        flush=True,
    )
    for s in socks:
        s.close()
    report(pid, "unread", base)
    return closed_at is not None and closed_at < 30


# Milter packets whose field ends before its NUL: how long until the daemon
# closes each, and the lines it writes for 2,000 such connections.
def milter_garbage_phase(pid, base, count=2000):
    print(f"garbage: milter fields without their NUL; {count} connections of garbage", flush=True)
    cases = {"header with one NUL": frame(b"L", b"Subject\0value"), "MAIL without its NUL": frame(b"M", b"<a@b>")}
    for name, packet in cases.items():
        mta = mta_t(600)
        start = time.monotonic()
        mta.s.sendall(packet)
        mta.s.settimeout(30)
        try:
            closed = mta.s.recv(1) == b""
        except OSError:
            closed = True
        print(f"  {name}: {'closed' if closed else 'answered'} after {time.monotonic() - start:.3f} s", flush=True)
        mta.s.close()
    _, seen = log_lines()
    start = time.monotonic()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", milter_port))
        s.sendall(b"\0\0\0\x05zzzzz")
        s.close()
    took = time.monotonic() - start
    time.sleep(1)
    lines, _ = log_lines(seen)
    addressed = sum("(0x" in line for line in lines)
    print(
        f"  {count} garbage connections in {took:.1f} s: {len(lines)} daemon lines, {addressed} with an object "
        f"address",
        flush=True,
    )
    for line in lines[:3]:
        print(f"    {line}")
    report(pid, "garbage", base)
    return addressed == 0 and len(lines) <= 100 * max(1, took / 10)


# Garbage frames on the native socket: the lines written for them.
def native_garbage_phase(pid, base, count=2000):
    print(f"native garbage: {count} connections each sending one garbage frame", flush=True)
    path = os.path.join(work, "quild.sock")
    _, seen = log_lines()
    start = time.monotonic()
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        s.sendall(b"\0\0\0\x02\xff\xff")
        s.close()
    took = time.monotonic() - start
    time.sleep(1)
    lines, _ = log_lines(seen)
    print(f"  {count} garbage frames in {took:.1f} s: {len(lines)} daemon lines", flush=True)
    for line in lines[:2]:
        print(f"    {line}")
    report(pid, "native garbage", base)
    return len(lines) <= 100 * max(1, took / 10)
