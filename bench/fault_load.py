"""The shared pieces of run-fault-load: where the build and the work
directory are, the daemon's ports, its configuration and start under the
supervisor stand-in (bench/daemon_link.py), its resident size, descriptors
and CPU time, the private Postfix and its probe, the MTA's transactions
over its milter session (bench/daemon_link.py) and the corpus it sends."""
import email.message, os, pwd, random, re, shutil, signal, socket, struct, subprocess, time

from daemon_link import frame, milter_session_t, start_under_standin, wait_ready

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.join(root, os.environ.get("QD_BUILD_DIR", "build/release"))
work = "/tmp/quild-fault-load"
milter_port, spamd_port, smtp_port = 17127, 17128, 17129
rspamd_port = 17130
# The rspamd front end of the run (the bench configuration has none): the
# same reject rule as the others.
rspamd_config = f"""
rspamd_socket {{ socket {{ ip {{ address: "127.0.0.1" port: {rspamd_port} }} }} }}
rspamd_scan_timeout: 30
rspamd_packer_max_level: 8
rspamd_archive_max_level: 8
rspamd_mail_max_level: 8
rspamd_container_max_level: 8
rspamd_max_compression_ratio: 100
rspamd_rule_set {{
  rule {{
    condition {{ body_match {{ item: "QUILD-BENCH-REJECT" }} }}
    action {{ reject {{ description: "Rejected by the benchmark rules" }} }}
  }}
  rule {{ action {{ pass {{}} }} }}
}}
"""
reset_every = 10
melvid_socket, ostrel_socket = os.path.join(work, "melvid.sock"), os.path.join(work, "ostrel.sock")
reject_marker = "QUILD-BENCH-REJECT"


def rss_fds(pid):
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


# A private Postfix, started with its master process directly.
class postfix_t:
    def __init__(self, base):
        self.dir = os.path.join(base, "postfix")
        shutil.rmtree(self.dir, ignore_errors=True)
        etc, spool = os.path.join(self.dir, "etc"), os.path.join(self.dir, "spool")
        os.makedirs(etc)
        for name in ("dynamicmaps.cf", "postfix-files"):
            shutil.copy(os.path.join("/etc/postfix", name), etc)
        for name in ("dynamicmaps.cf.d", "postfix-files.d"):
            if os.path.isdir(os.path.join("/etc/postfix", name)):
                shutil.copytree(os.path.join("/etc/postfix", name), os.path.join(etc, name))
        with open("/etc/postfix/master.cf") as f, open(os.path.join(etc, "master.cf"), "w") as out:
            for line in f:
                fields = line.split()
                if line[:1].isspace() or line.startswith("#") or len(fields) < 8:
                    out.write(line)
                    continue
                if fields[0] == "smtp" and fields[1] == "inet":
                    fields[0] = f"127.0.0.1:{smtp_port}"
                if fields[4] == "y":
                    fields[4] = "n"  # no chroot: the queue is not below one
                out.write(" ".join(fields) + "\n")
        with open(os.path.join(etc, "main.cf"), "w") as f:
            f.write(
                f"""compatibility_level = 3.6
queue_directory = {spool}
data_directory = {self.dir}/data
inet_interfaces = loopback-only
mynetworks = 127.0.0.0/8
mydestination =
default_transport = error:no outbound
virtual_mailbox_domains = example.test
virtual_mailbox_base = {self.dir}/vmail
virtual_mailbox_maps = static:inbox/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
maillog_file = {self.dir}/maillog
maillog_file_prefixes = /var, /dev/stdout, {self.dir}
disable_dns_lookups = yes
smtpd_peername_lookup = no
alias_maps =
smtpd_milters = inet:127.0.0.1:{milter_port}
milter_protocol = 6
milter_default_action = tempfail
milter_connect_timeout = 30s
milter_command_timeout = 30s
milter_content_timeout = 300s
in_flow_delay = 0
"""
            )
        # Postfix waits for configuration files written in the last second.
        for name in ("main.cf", "master.cf"):
            t = time.time() - 10
            os.utime(os.path.join(etc, name), (t, t))
        postfix, postdrop = pwd.getpwnam("postfix"), self.group("postdrop")
        os.makedirs(os.path.join(spool, "pid"))
        for d in (
            "active",
            "bounce",
            "corrupt",
            "defer",
            "deferred",
            "flush",
            "hold",
            "incoming",
            "private",
            "saved",
            "trace",
        ):
            self.own(os.path.join(spool, d), postfix.pw_uid, postfix.pw_gid, 0o700)
        for d, mode in (("maildrop", 0o730), ("public", 0o710)):
            self.own(os.path.join(spool, d), postfix.pw_uid, postdrop, mode)
        self.own(os.path.join(self.dir, "data"), postfix.pw_uid, postfix.pw_gid, 0o700)
        self.own(os.path.join(self.dir, "vmail"), 65534, 65534, 0o755)

    @staticmethod
    def group(name):
        import grp

        return grp.getgrnam(name).gr_gid

    @staticmethod
    def own(path, uid, gid, mode):
        os.makedirs(path, exist_ok=True)
        os.chown(path, uid, gid)
        os.chmod(path, mode)

    def start(self):
        r = subprocess.run(
            ["/usr/lib/postfix/sbin/master", "-c", os.path.join(self.dir, "etc"), "-w"], capture_output=True, text=True
        )
        if r.returncode != 0:
            raise RuntimeError(f"postfix master: status {r.returncode}: {r.stdout}{r.stderr}")

    def stop(self):
        try:
            with open(os.path.join(self.dir, "spool/pid/master.pid")) as f:
                pid = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if ") Z " in f.read():
                        break
            except OSError:
                break
            time.sleep(0.1)


# One message through Postfix: the daemon's verdict is 541, the default
# action's 451.
def probe(label):
    start = time.monotonic()
    r = subprocess.run(
        [
            "swaks",
            "--server",
            f"127.0.0.1:{smtp_port}",
            "--from",
            "a@client.test",
            "--to",
            "rcpt@example.test",
            "--header",
            f"Subject: probe {label}",
            "--body",
            f"probe during {label}\n{reject_marker}\n",
            "--timeout",
            "400",
        ],
        capture_output=True,
        text=True,
    )
    took = time.monotonic() - start
    replies = re.findall(r"^<\*\* (\d{3} .*)$", r.stdout, re.M)
    reply = replies[-1] if replies else "no refusal (" + (r.stdout.strip().splitlines() or ["?"])[-1] + ")"
    verdict = "daemon's verdict" if reply.startswith("541") else "NOT the daemon's verdict"
    print(f"  Postfix probe during {label}: {reply!r} in {took:.2f} s: {verdict}", flush=True)
    return reply.startswith("541")


def report(pid, label, base):
    time.sleep(2)
    rss, fds = rss_fds(pid)
    print(
        f"  after {label}: RSS {rss} kB (baseline {base[0]} kB, {rss - base[0]:+d} kB), descriptors {fds} "
        f"(baseline {base[1]}); load {load()}",
        flush=True,
    )


# The milter side of an MTA, protocol flags 0: every command is answered.
class mta_t(milter_session_t):
    def __init__(self, n):
        super().__init__(milter_port, 30, 0x3F, b"client%d.test" % n, 40000 + n, b"192.0.2.7")

    def head(self, message, first):
        if not first:
            self.s.sendall(frame(b"A"))
        self.expect(frame(b"M", b"<a@client.test>\0"))
        self.expect(frame(b"R", b"<b@example.test>\0"))
        self.expect(frame(b"T"))
        for name, value in message[0]:
            self.expect(frame(b"L", name + b"\0" + value + b"\0"))
        self.expect(frame(b"N"))

    # A whole message; returns the verdict's code.
    def transaction(self, message, first):
        self.head(message, first)
        body = message[1]
        for at in range(0, len(body), 65535):
            self.expect(frame(b"B", body[at : at + 65535]))
        self.s.sendall(frame(b"E"))
        while True:
            code, payload = self.reply()
            if code in b"hmb+-qpie":
                continue
            return code.decode() + (" " + payload[:3].decode() if code == b"y" else "")

    # Half a body frame, then a reset.
    def reset_in_body(self, message, first):
        self.head(message, first)
        chunk = frame(b"B", message[1][:65535])
        self.s.sendall(chunk[: len(chunk) // 2])
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.s.close()

    def quit(self):
        self.s.sendall(frame(b"Q"))
        self.s.close()


# A few messages of 3 to 100 KB, a third with a base64 attachment; some the
# rules reject, some get a header added.
def corpus():
    rng = random.Random(7)
    out = []
    for i in range(24):
        m = email.message.EmailMessage()
        m["From"], m["To"], m["Message-ID"] = "a@client.test", "b@example.test", f"<{i}@client.test>"
        m["Subject"] = "invoice %d" % i if i % 5 == 0 else "message %d" % i
        if i % 4 == 0:
            m["X-Spam-Flag"] = "YES"
        size = int(3000 * (100 / 3) ** (i / 23))
        text = "".join(rng.choice("abcdefghij klmnop\n") for _ in range(size // 2))
        if i % 6 == 0:
            text += "\n" + reject_marker + "\n"
        m.set_content(text)
        if i % 3 == 0:
            m.add_attachment(
                bytes(rng.getrandbits(8) for _ in range(size // 2)),
                maintype="application",
                subtype="octet-stream",
                filename=f"a{i}.bin",
            )
        raw = m.as_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        head, body = raw.split(b"\r\n\r\n", 1)
        fields = []
        for line in head.split(b"\r\n"):
            if line[:1] in (b" ", b"\t"):
                fields[-1][1] += b"\r\n" + line
            else:
                name, value = line.split(b":", 1)
                fields.append([name, value.lstrip()])
        out.append(([tuple(f) for f in fields], body))
    return out


def mta_worker(n, count, messages, stats, lock):
    verdicts, latencies, failed, resets = {}, [], 0, 0
    mta, in_session = None, 0
    for i in range(count):
        message = messages[(n * 7 + i) % len(messages)]
        try:
            if mta is not None and in_session == 20:
                mta.quit()
                mta = None
            if mta is None:
                mta, in_session = mta_t(n), 0
            if i % reset_every == reset_every - 1:
                mta.reset_in_body(message, in_session == 0)
                mta, resets = None, resets + 1
                continue
            start = time.monotonic()
            v = mta.transaction(message, in_session == 0)
            latencies.append(time.monotonic() - start)
            verdicts[v] = verdicts.get(v, 0) + 1
            in_session += 1
        except (OSError, RuntimeError) as e:
            failed += 1
            if failed <= 3:
                print(f"  client {n}: transaction {i}: {e}", flush=True)
            mta = None
        with lock:
            stats["done"] += 1
    if mta is not None:
        mta.quit()
    with lock:
        for k, v in verdicts.items():
            stats["verdicts"][k] = stats["verdicts"].get(k, 0) + v
        stats["latencies"] += latencies
        stats["failed"] += failed
        stats["resets"] += resets


def log_lines(since=0):
    with open(os.path.join(work, "daemon.err"), errors="replace") as f:
        lines = f.read().splitlines()
    return lines[since:], len(lines)


def count_matching(lines, text):
    return sum(text in line for line in lines)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_daemon():
    config = os.path.join(work, "fault.conf")
    with open(os.path.join(root, "bench/milter-bench.conf")) as f:
        text = f.read().replace("17125", str(milter_port)).replace("17126", str(spamd_port))
    text = text.replace("/tmp/quild-bench", work)
    text += f"run_as_user {{ uid: {os.getuid()} }}\n" + rspamd_config
    with open(config, "w") as f:
        f.write(text)
    # The sibling phases start MelviD and Ostrel stand-ins on these paths.
    standin = start_under_standin(build, work, config, {"--melvid": melvid_socket, "--ostk": ostrel_socket})
    try:
        return standin, wait_ready(standin, work, (milter_port, spamd_port, rspamd_port))
    except RuntimeError:
        standin.terminate()
        raise
