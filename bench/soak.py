#!/usr/bin/env python3
"""The soak run: mixed mail over milter and spamd for a number of minutes
while the sibling stand-ins are killed at random.

    python3 bench/soak.py [--build DIR] [--minutes N] [--milter-senders N]
                          [--spamd-senders N] [--kill-every MIN MAX]
                          [--down-for MIN MAX] [--seed N] [--work DIR]

Starts tavri-quild (build/asan by default) under the supervisor stand-in
with the Ostrel, MelviD and ULM stand-ins on local sockets of a temporary
directory and milter and spamd on free loopback ports. Senders send the
mix of bench/soak_mail.py, each message with its expected verdict; every
few seconds one sibling stand-in is killed (SIGKILL) and started again a
moment later on the same path. Each answer is classified: right (the
expected verdict), unchecked (the fail-closed answer for a message that
needed a sibling which was down during its life or in the second after),
wrong (anything else, an unchecked answer while its sibling was up
included), missing (no answer within the scan time-out and a margin).
Prints the table, the kinds, the kills, and exits 1 when a message was
wrong or missing, the daemon wrote a sanitizer report or did not live
through the run."""
import argparse, os, random, re, signal, socket, subprocess, sys, tempfile, threading, time

import daemon_link, soak_mail
from daemon_link import frame

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
scan_timeout_ms = 10000
answer_margin_s = 20
back_grace_s = 1.0
sanitizer_line = re.compile(rb"==\d+==ERROR: |runtime error: |==\d+==WARNING: .*Sanitizer")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def memory_stall_s():
    """The seconds in which every task of the host waited for memory
    (pressure stall information), or 0 where the kernel has none."""
    try:
        with open("/proc/pressure/memory") as f:
            full = next(line for line in f if line.startswith("full"))
        return int(full.rsplit("total=", 1)[1]) / 1e6
    except (OSError, StopIteration, ValueError):
        return 0.0


class sibling_t:
    """One sibling stand-in on its socket, started again after each kill;
    remembers when it was down."""

    def __init__(self, name, argv, work):
        self.name, self.argv, self.work = name, argv, work
        self.proc, self.down, self.lock = None, [], threading.Lock()

    def start(self):
        err = open(os.path.join(self.work, self.name + ".err"), "ab")
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=err)
        err.close()
        line = self.proc.stdout.readline()
        if b"listening on" not in line:
            raise RuntimeError(f"{self.name} stand-in did not start: {line!r}")

    def kill(self, down_for):
        with self.lock:
            self.down.append([time.monotonic(), None])
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()
        time.sleep(down_for)
        self.start()
        with self.lock:
            self.down[-1][1] = time.monotonic()

    def was_down(self, start, end):
        """Returns "down" when it was down at some time from `start` to `end`,
        "back" when it came back less than a grace period before `start`,
        else None."""
        with self.lock:
            if any(d <= end and (u is None or u >= start) for d, u in self.down):
                return "down"
            if any(u is not None and u <= start <= u + back_grace_s for _, u in self.down):
                return "back"
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class tally_t:
    """The classified answers; times are the monotonic clock's."""

    def __init__(self, t0):
        self.lock, self.t0 = threading.Lock(), t0
        self.counts = {"right": 0, "unchecked": 0, "wrong": 0, "missing": 0}
        self.kinds, self.wrong, self.unchecked_texts, self.after_restart = {}, [], {}, 0

    def add(self, transport, mail, observed, start, end, siblings):
        sibling = siblings[mail.needs].was_down(start, end) if mail.needs else None
        if observed is None:
            verdict = "missing"
        elif observed == mail.expected:
            verdict = "right"
        elif observed[0] == "unchecked" and sibling:
            verdict = "unchecked"
        else:
            verdict = "wrong"
        with self.lock:
            self.counts[verdict] += 1
            if verdict == "unchecked" and sibling == "back":
                self.after_restart += 1
            row = self.kinds.setdefault((transport, mail.kind), {"right": 0, "unchecked": 0, "wrong": 0, "missing": 0})
            row[verdict] += 1
            if verdict in ("wrong", "missing") and row[verdict] <= 3:
                self.wrong.append(
                    f"{transport} {mail.kind} {mail.fields[2][1].decode()}: expected {mail.expected}, "
                    f"got {observed} at {start - self.t0:.1f}-{end - self.t0:.1f} s"
                )
            if verdict == "unchecked":
                self.unchecked_texts.setdefault(mail.needs, set()).add(observed[1][:120])


class milter_session_t(daemon_link.milter_session_t):
    """An MTA's milter side, protocol flags 0: every command is answered."""

    def __init__(self, port, address):
        timeout = scan_timeout_ms / 1000 + answer_margin_s
        super().__init__(port, timeout, 0x1FF, b"client.test", 40000, address.encode())

    def message(self, mail):
        self.expect(frame(b"M", b"<sender@client.test>\0"))
        self.expect(frame(b"R", b"<rcpt@example.test>\0"))
        self.expect(frame(b"T"))
        for name, value in mail.fields:
            self.expect(frame(b"L", name + b"\0" + value + b"\0"))
        self.expect(frame(b"N"))
        for at in range(0, len(mail.body), 65535):
            self.expect(frame(b"B", mail.body[at : at + 65535]))
        self.s.sendall(frame(b"E"))
        # Progress replies keep the socket busy: the answer has a deadline of its own.
        deadline = time.monotonic() + scan_timeout_ms / 1000 + answer_margin_s
        changes = []
        while True:
            code, payload = self.reply()
            if code == b"p":
                if time.monotonic() > deadline:
                    raise socket.timeout("progress past the deadline")
                continue
            if code in b"hmb+-":
                changes.append((code, payload))
                continue
            return soak_mail.milter_outcome(code, payload, changes)

    def quit(self):
        try:
            self.s.sendall(frame(b"Q"))
        except OSError:
            pass
        self.s.close()


def milter_sender(n, port, stop, tally, siblings):
    rng = random.Random(1000 + n)
    serial = n * 10_000_000
    while not stop.is_set():
        listed = rng.random() < 0.5
        address = (soak_mail.listed_prefix if listed else soak_mail.unlisted_prefix) + str(rng.randint(1, 254))
        try:
            session = milter_session_t(port, address)
        except (OSError, RuntimeError) as e:
            refused = soak_mail.make_mail(rng, serial, "clean", listed)
            refused.kind = "no session"
            tally.add("milter", refused, None, time.monotonic(), time.monotonic(), siblings)
            print(f"  milter sender {n}: no session: {e}", flush=True)
            time.sleep(1)
            continue
        for _ in range(rng.randint(1, 8)):
            if stop.is_set():
                break
            serial += 1
            mail = soak_mail.make_mail(rng, serial, soak_mail.pick_kind(rng, True), listed)
            start = time.monotonic()
            try:
                observed = session.message(mail)
            except socket.timeout:
                observed = None
            except RuntimeError as e:
                observed = ("other", str(e))
            except OSError as e:
                observed = None if isinstance(e, ConnectionError) else ("other", str(e))
            tally.add("milter", mail, observed, start, time.monotonic(), siblings)
            if observed is None or observed[0] == "other":
                break
        session.quit()


def spamd_request(port, mail):
    text = mail.text()
    with socket.create_connection(("127.0.0.1", port), timeout=scan_timeout_ms / 1000 + answer_margin_s) as s:
        s.sendall(b"PROCESS SPAMC/1.5\r\nContent-length: %d\r\n\r\n" % len(text) + text)
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while True:
            data = s.recv(1 << 20)
            if not data:
                return reply
            reply += data


def spamd_sender(n, port, stop, tally, siblings):
    rng = random.Random(2000 + n)
    serial = (100 + n) * 10_000_000
    while not stop.is_set():
        serial += 1
        mail = soak_mail.make_mail(rng, serial, soak_mail.pick_kind(rng, False), False)
        start = time.monotonic()
        try:
            observed = soak_mail.spamd_outcome(spamd_request(port, mail), mail.text())
        except (socket.timeout, ConnectionError):
            observed = None
        except OSError as e:
            observed = ("other", str(e))
        tally.add("spamd", mail, observed, start, time.monotonic(), siblings)


def killer(rng, siblings, stop, every, down_for, kills):
    names = sorted(siblings)
    while not stop.wait(rng.uniform(*every)):
        name = rng.choice(names)
        siblings[name].kill(rng.uniform(*down_for))
        kills[name] = kills.get(name, 0) + 1


def write_config(path, work, milter_port, spamd_port):
    per_front_end = "".join(
        f"{p}_scan_timeout: {scan_timeout_ms}\n{p}_packer_max_level: 8\n{p}_archive_max_level: 8\n"
        f"{p}_mail_max_level: 8\n{p}_container_max_level: 8\n{p}_max_compression_ratio: 100\n"
        f"{p}_block_unchecked: true\n{p}_rule_set {{{soak_mail.rule_set}}}\n"
        for p in ("milter", "spamd")
    )
    with open(path, "w") as f:
        f.write(
            f"""log_level: LOG_LEVEL_WARNING
actual_log {{ type: STDERR }}
actual_socket: "{work}/quild.sock"
templates_dir: "{root}/templates"
report_languages {{ item: "en" }}
repack_password {{ type: NONE }}
milter_socket {{ socket {{ ip {{ address: "127.0.0.1" port: {milter_port} }} }} }}
spamd_socket {{ socket {{ ip {{ address: "127.0.0.1" port: {spamd_port} }} }} }}
run_as_user {{ uid: {os.getuid()} }}
{per_front_end}"""
        )


def sanitizer_reports(path):
    with open(path, "rb") as f:
        return sum(1 for line in f if sanitizer_line.search(line))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(root, "build/asan"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--milter-senders", type=int, default=6)
    parser.add_argument("--spamd-senders", type=int, default=4)
    parser.add_argument("--kill-every", type=float, nargs=2, default=(5, 30), metavar=("MIN", "MAX"))
    parser.add_argument("--down-for", type=float, nargs=2, default=(0.2, 3), metavar=("MIN", "MAX"))
    parser.add_argument("--seed", type=int, default=1, help="the sequence of kills")
    parser.add_argument("--work", default=None, help="directory for sockets and logs (default: a new temporary one)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = args.work or tempfile.mkdtemp(prefix="quild-soak-")
    os.makedirs(work, exist_ok=True)
    milter_port, spamd_port = free_port(), free_port()
    config = os.path.join(work, "soak.conf")
    write_config(config, work, milter_port, spamd_port)
    with open(os.path.join(work, "melvid.lists"), "w") as f:
        f.write(soak_mail.melvid_lists)
    paths = {name: os.path.join(work, name + ".sock") for name in ("ostrel", "melvid", "ulm")}
    tools = os.path.join(build, "testing")
    siblings = {
        "ostrel": sibling_t(
            "ostrel", [os.path.join(tools, "ostrel-standin"), "--socket", paths["ostrel"], "--quiet"], work
        ),
        "melvid": sibling_t(
            "melvid",
            [
                os.path.join(tools, "melvid-standin"),
                "--socket",
                paths["melvid"],
                "--lists",
                os.path.join(work, "melvid.lists"),
            ],
            work,
        ),
        "ulm": sibling_t("ulm", [os.path.join(tools, "ulm-standin"), "--socket", paths["ulm"]], work),
    }
    for s in siblings.values():
        s.start()
    standin = daemon_link.start_under_standin(
        build, work, config, {"--ostk": paths["ostrel"], "--melvid": paths["melvid"], "--antispam": paths["ulm"]}
    )
    code = 1
    try:
        pid = daemon_link.wait_ready(standin, work, (milter_port, spamd_port))
        time.sleep(1)
        rss_start, load_start, stall_start = rss_kb(pid), load(), memory_stall_s()
        print(
            f"soak: {build}, {args.minutes:g} min, {args.milter_senders} milter and {args.spamd_senders} spamd "
            f"senders, a sibling killed every {args.kill_every[0]:g}-{args.kill_every[1]:g} s for "
            f"{args.down_for[0]:g}-{args.down_for[1]:g} s; daemon pid {pid}, RSS {rss_start} kB; {os.cpu_count()} "
            f"CPUs, load {load_start}; logs in {work}",
            flush=True,
        )
        t0 = time.monotonic()
        tally, stop, stop_kills, kills = tally_t(t0), threading.Event(), threading.Event(), {}
        senders = [
            threading.Thread(target=milter_sender, args=(n, milter_port, stop, tally, siblings))
            for n in range(args.milter_senders)
        ]
        senders += [
            threading.Thread(target=spamd_sender, args=(n, spamd_port, stop, tally, siblings))
            for n in range(args.spamd_senders)
        ]
        kill_thread = threading.Thread(
            target=killer, args=(random.Random(args.seed), siblings, stop_kills, args.kill_every, args.down_for, kills)
        )
        for t in senders + [kill_thread]:
            t.start()
        end = t0 + args.minutes * 60
        rss_peak, rss_minute, late = rss_start, None, 0.0
        while time.monotonic() < end and standin.poll() is None:
            nap = min(10, max(0, end - time.monotonic()))
            woke = time.monotonic()
            time.sleep(nap)
            try:
                rss = rss_kb(pid)
            except OSError:
                break
            rss_peak = max(rss_peak, rss)
            if rss_minute is None and time.monotonic() - t0 >= 60:
                rss_minute = rss
            with tally.lock:
                c = dict(tally.counts)
            print(
                f"  {time.monotonic() - t0:4.0f} s: {sum(c.values())} messages, "
                + ", ".join(f"{k} {v}" for k, v in c.items())
                + f"; kills {sum(kills.values())}; RSS {rss} kB; "
                f"load {load()}",
                flush=True,
            )
            # A host short of memory stalls every process, this one too.
            late = max(late, time.monotonic() - woke - nap)
        stop_kills.set()
        kill_thread.join()
        stop.set()
        for t in senders:
            t.join()
        minutes = (time.monotonic() - t0) / 60
        alive = standin.poll() is None and daemon_link.daemon_pids(work) == [pid]
        rss_end = rss_kb(pid) if alive else 0
        load_end, stall = load(), memory_stall_s() - stall_start
    finally:
        if standin.poll() is None:
            standin.send_signal(signal.SIGTERM)
            try:
                standin.wait(60)
            except subprocess.TimeoutExpired:
                standin.kill()
                standin.wait()
        for s in siblings.values():
            s.stop()
    # After the daemon's exit: LeakSanitizer reports at exit.
    reports = sanitizer_reports(os.path.join(work, "daemon.err"))
    standin_reports = sum(sanitizer_reports(os.path.join(work, n + ".err")) for n in siblings)
    c = tally.counts
    print(
        "\n| messages | right | unchecked | wrong | missing | sanitizer reports | RSS start / end (kB) | minutes | "
        "host load (1/5/15 min) start / end |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    print(
        f"| {sum(c.values()):,} | {c['right']:,} | {c['unchecked']:,} | {c['wrong']} | {c['missing']} | {reports} | "
        f"{rss_start:,} / {rss_end:,} | {minutes:.1f} | {load_start} / {load_end} |\n"
    )
    minute = f"after the first minute {rss_minute:,} kB, " if rss_minute else ""
    print(
        f"RSS {minute}peak {rss_peak:,} kB (ASan keeps freed memory in its quarantine: the first minute's rise "
        f"is that, growth after it would not be)"
    )
    print(
        "kills: "
        + ", ".join(f"{k} {v}" for k, v in sorted(kills.items()))
        + f"; {sum(c.values()) / (minutes * 60):.0f} messages/s; unchecked within {back_grace_s:g} s after the "
        f"sibling came back: {tally.after_restart}; sanitizer reports of the sibling stand-ins: {standin_reports}"
    )
    print(
        f"host: every task stalled for memory {stall:.1f} s of the run; this script's 10 s rounds overran by up to "
        f"{late:.1f} s"
    )
    for (transport, kind), row in sorted(tally.kinds.items()):
        print(f"  {transport:6} {kind:14} " + " ".join(f"{k} {v}" for k, v in row.items()))
    for sibling, texts in sorted(tally.unchecked_texts.items()):
        print(f"  unchecked texts while {sibling} was down: " + " | ".join(sorted(texts)[:4]))
    for line in tally.wrong:
        print("  " + line)
    if not alive:
        print(
            f"the daemon did not live through the run: daemon pids {daemon_link.daemon_pids(work)}; see {work}/daemon.err"
        )
    with open(os.path.join(work, "standin.out")) as f:
        print("  " + "".join(line for line in f if "exited with status" in line).strip())
    code = 1 if c["wrong"] or c["missing"] or reports or not alive else 0
    return code


if __name__ == "__main__":
    sys.exit(main())
