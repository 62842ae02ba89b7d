# shellcheck shell=bash
# Shared by scripts/demo and the benchmarks: a Postfix instance entirely
# in directories of its own, started by its master process
# (postfix-script checks the whole installation and takes seconds).
#
#   private_postfix_prepare ETC SPOOL DATA SMTP_PORT
#     copies the system's master.cf and its companions into ETC, moves
#     smtpd to 127.0.0.1:SMTP_PORT, runs every service outside a chroot
#     and makes SPOOL and DATA with the owners Postfix checks. The caller
#     then writes ETC/main.cf and calls private_postfix_settle ETC.
#   private_postfix_settle ETC
#     dates the configuration back: Postfix waits for files written in the
#     last second.
#   private_postfix_stop SPOOL
#     stops the master of the instance whose queue is SPOOL, if it runs.
# For the scripts that source this file (they start the master themselves).
# shellcheck disable=SC2034
private_postfix_master=/usr/lib/postfix/sbin/master

private_postfix_prepare() {
  local etc=$1 spool=$2 data=$3 smtp_port=$4 d
  mkdir -p "$etc" "$spool/pid" "$data"
  cp /etc/postfix/master.cf /etc/postfix/dynamicmaps.cf /etc/postfix/postfix-files "$etc/"
  cp -r /etc/postfix/dynamicmaps.cf.d /etc/postfix/postfix-files.d "$etc/" 2>/dev/null || true
  sed -i -E "s/^smtp(\s+)inet(\s)/127.0.0.1:$smtp_port\1inet\2/" "$etc/master.cf"
  sed -i -E 's/^([a-z0-9.:]+\s+(unix|inet|fifo|unix-dgram|pass)\s+\S+\s+\S+\s+)y(\s)/\1n\3/' "$etc/master.cf"
  for d in active bounce corrupt defer deferred flush hold incoming private saved trace; do
    install -d -o postfix -m 700 "$spool/$d"
  done
  install -d -o postfix -g postdrop -m 730 "$spool/maildrop"
  install -d -o postfix -g postdrop -m 710 "$spool/public"
  chown postfix "$data"
}

private_postfix_settle() {
  touch -d '-10 seconds' "$1/main.cf" "$1/master.cf"
}

private_postfix_stop() {
  local spool=$1 pid
  pid=$(cat "$spool/pid/master.pid" 2>/dev/null || true)
  pid=${pid//[[:space:]]/}
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$spool/pid/master.pid"
}
