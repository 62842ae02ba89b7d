"""What the Python benchmarks (bench/soak.py, bench/run-fault-load) share:
the daemon started under the supervisor stand-in and waited for, and the
milter side of an MTA with its reader of the daemon's replies."""
import os, socket, struct, subprocess, time


def start_under_standin(build, work, config, siblings):
    """Starts tavri-quild of `build` under the supervisor stand-in with the
    configuration file `config`; `siblings` maps the stand-in's switches of
    the siblings (--ostk, --melvid, --antispam) to their socket paths. The
    stand-in writes the daemon's pids to standin.out in `work`, the daemon
    its log to daemon.err there. Returns the stand-in's process."""
    argv = [os.path.join(build, "testing/korad-standin"), "--config", config]
    argv += ["--daemon", os.path.join(build, "core/tavri-quild")]
    for switch, path in siblings.items():
        argv += [switch, path]
    with open(os.path.join(work, "standin.out"), "w") as out, open(os.path.join(work, "daemon.err"), "wb") as err:
        return subprocess.Popen(argv, stdout=out, stderr=err)


def daemon_pids(work):
    """The pids of the daemons the stand-in started, in order."""
    with open(os.path.join(work, "standin.out")) as f:
        return [int(line.rsplit(" ", 1)[1]) for line in f if " as pid " in line]


def wait_ready(standin, work, ports):
    """Waits until the daemon listens on every loopback port of `ports`;
    returns its pid."""
    for _ in range(300):
        if standin.poll() is not None:
            raise RuntimeError(f"the supervisor stand-in ended with {standin.returncode}; see {work}/daemon.err")
        try:
            for port in ports:
                socket.create_connection(("127.0.0.1", port)).close()
            if daemon_pids(work):
                return daemon_pids(work)[-1]
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"the daemon does not listen; see {work}/daemon.err")


def frame(cmd, payload=b""):
    """One milter packet: its length, the command byte, the payload."""
    return struct.pack(">I", len(payload) + 1) + cmd + payload


class milter_session_t:
    """An MTA's milter side on a loopback port: negotiates version 6 with
    the `actions` it allows and protocol flags 0 (every command is
    answered), then sends the connection (`client` name, `client_port` and
    `address`, bytes) and the HELO."""

    def __init__(self, port, timeout, actions, client, client_port, address):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        if self.call(frame(b"O", struct.pack(">III", 6, actions, 0)))[0] != b"O":
            raise RuntimeError("option negotiation")
        self.expect(frame(b"C", client + b"\x004" + struct.pack(">H", client_port) + address + b"\0"))
        self.expect(frame(b"H", b"client.test\0"))

    def reply(self):
        """The next packet of the daemon: its command byte and payload."""
        while len(self.buf) < 4 or len(self.buf) < 4 + struct.unpack(">I", self.buf[:4])[0]:
            # recv allocates all it may take on every call: a modest size.
            data = self.s.recv(65536)
            if not data:
                raise ConnectionError("closed by the daemon")
            self.buf += data
        n = struct.unpack(">I", self.buf[:4])[0]
        packet, self.buf = self.buf[4 : 4 + n], self.buf[4 + n :]
        return packet[:1], packet[1:]

    def call(self, data):
        self.s.sendall(data)
        return self.reply()

    def expect(self, data):
        """Sends `data`; anything but "continue" as the reply is an error."""
        code, payload = self.call(data)
        if code != b"c":
            raise RuntimeError(f"reply {code!r} {payload[:80]!r} to {data[4:5]!r}")
