# shellcheck shell=bash
# Shared by the benchmark scripts: starts tavri-quild under the supervisor
# stand-in with a configuration file and waits until it listens.
#
#   start_daemon CONFIG TCP_PORT LOCAL_SOCKET
# needs $standin, $daemon and $work; sets $standin_pid and $daemon_pid and
# stops both at exit. The configuration gets a run_as_user line for the
# user running the script (the daemon switches to it), and its paths under
# /tmp/quild-bench and its ports 17125 (milter) and 17126 (spamd) move to
# $work and to $milter_port and $milter_port + 1, so that two runs on one
# machine can keep apart (QD_BENCH_DIR, QD_BENCH_PORT in the scripts).
start_daemon() {
  local source=$1 port=$2 local_socket=$3
  # $work, $standin and $daemon are the caller's (see above).
  # shellcheck disable=SC2154
  mkdir -p "$work"
  local config
  config=$work/$(basename "$source")
  local milter=${milter_port:-17125}
  { sed -e "s#/tmp/quild-bench#$work#g" -e "s/port: 17125/port: $milter/" -e "s/port: 17126/port: $((milter + 1))/" \
      "$source"
    echo "run_as_user { uid: $(id -u) }"; } >"$config"

  # shellcheck disable=SC2154 # the caller's, as $work
  "$standin" --config "$config" --daemon "$daemon" >"$work/standin.out" 2>"$work/daemon.err" &
  standin_pid=$!
  trap stop_daemon EXIT

  daemon_pid=
  for _ in $(seq 100); do
    [ -n "$daemon_pid" ] || daemon_pid=$(sed -n 's/.* as pid \([0-9]*\)$/\1/p' "$work/standin.out" | tail -1)
    if [ -n "$daemon_pid" ] && [ -S "$local_socket" ] && (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
      return 0
    fi
    kill -0 "$standin_pid" 2>/dev/null || { cat "$work/standin.out" "$work/daemon.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "$(basename "$0"): the daemon does not listen" >&2
  cat "$work/daemon.err" >&2
  exit 1
}

stop_daemon() {
  if [ -n "${standin_pid:-}" ] && kill -0 "$standin_pid" 2>/dev/null; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
}
