#!/usr/bin/env bash
# Fault soak: the real service, a private broker (persistence on) and a private database, under a steady QoS 1 load
# of unique C1 values, with a fault every SOAK_INTERVAL seconds, in turn: kill -9 of the service, SIGTERM of the
# service, the database stopped, the database frozen (SIGSTOP), the broker restarted, the spool's disk filled, an
# older copy of the spool folder put back, the spool's disk stalled (every write and sync there takes 1.5 s: the
# preloaded library of the tests), the broker killed (-9) and started again from its last autosave (every 10 s: what
# it took since is lost by the broker itself, and its lost values are reported beside the fault). The service is started again after a fault that ends it, and after an
# end of its own (as the unit's Restart= would). Then the load stops, the service drains, every value the broker
# acknowledged to the publisher is looked up in the database, and one line goes to stdout:
#   soak: 300 s, N values acknowledged, N lost, N written twice, N unplanned ends, peak RSS N MB, faults: kill9=N ...
# Progress, lost values by fault and anything odd go to stderr.
#
#   bash bench/soak.sh [--strict] [SECONDS]      SECONDS of load and faults, default 300
#
# Exits non-zero when the harness itself failed; with --strict also when a value was lost or written twice or the
# service ended on its own. SOAK_RATE values/s (default 2000), SOAK_INTERVAL seconds between faults (default 40),
# SOAK_FAULTS the rotation (default all nine, names as in the line above), SOAK_RESTART_SEC the pause before a
# restart (default 5, the unit's RestartSec), SOAK_KEEP=FOLDER keeps the logs, BUILD_DIR the build (default build).
# Root mounts a small tmpfs for the spool (the disk-full fault needs it; without root that fault is skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
strict=
if [ "${1:-}" = --strict ]; then strict=1; shift; fi
duration=${1:-300}
rate=${SOAK_RATE:-2000}
interval=${SOAK_INTERVAL:-40}
read -r -a rotation <<<"${SOAK_FAULTS:-kill9 sigterm pg_stop pg_freeze broker_restart disk_full spool_restore disk_stall broker_crash}"
restart_sec=${SOAK_RESTART_SEC:-5}
keep=${SOAK_KEEP:-}
build=${BUILD_DIR:-build}
sensors=50
hold=$((interval / 2 < 15 ? interval / 2 : 15))   # how long the database, broker or disk stays at fault
for f in "${rotation[@]}"; do
  case $f in kill9 | sigterm | pg_stop | pg_freeze | broker_restart | disk_full | spool_restore | disk_stall | broker_crash) ;;
    *) echo "soak: unknown fault $f" >&2; exit 2 ;;
  esac
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target TarvoDadosBrutos soak_publisher loadgen stall_disk >/dev/null
stall_lib=$PWD/$build/tests/libstall_disk.so

work=$(mktemp -d /tmp/dadosbrutos-soak-XXXXXX)
chmod 755 "$work"
home=$work/home
mkdir -p "$home"
source scripts/local-servers.sh

service_pid= publisher_pid= frozen= spool_fs=
cleanup() {
  set +e
  [ -n "$publisher_pid" ] && kill -KILL "$publisher_pid" 2>/dev/null && wait "$publisher_pid" 2>/dev/null
  [ -n "$frozen" ] && kill -CONT $frozen 2>/dev/null
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null
    wait_exit "$service_pid" 30 || kill -KILL "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$home"/Log/*.log "$work/service.out" "$work/mosquitto.log" "$work/pg/server.log" "$keep/" 2>/dev/null
  fi
  stop_local_servers
  [ -n "$spool_fs" ] && umount "$spool_fs"
  rm -rf "$work"
}
trap cleanup EXIT

# ---- clock, processes ----
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
t0=$(now_ms)
elapsed() { echo $((($(now_ms) - t0) / 1000)); }
say() { echo "soak: [$(elapsed) s] $*" >&2; }
fail() { say "harness failure: $*"; exit 2; }
# running PID: the process is there and not a zombie.
running() {
  local st
  st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "${st%% *}" != Z ]
}
# wait_exit PID SECONDS: true once the process has ended (not reaped), false when the bound passed first.
wait_exit() {
  local until=$(($(now_ms) + $2 * 1000))
  while running "$1"; do
    [ "$(now_ms)" -lt "$until" ] || return 1
    sleep 0.05
  done
}

start_postgres
mkdir -p "$work/broker"
if [ "$(id -u)" -eq 0 ]; then chown mosquitto: "$work/broker"; fi
# No bound on what the broker keeps for the service's session while the service is away.
start_broker "persistence true" "persistence_location $work/broker/" "max_queued_messages 0" "autosave_interval 10"
export PGPASSWORD=$db_password PGCONNECT_TIMEOUT=10
sql() { psql -h 127.0.0.1 -p "$pg_port" -U postgres -d dadosbrutos -v ON_ERROR_STOP=1 -At -c "$1"; }

# The spool on a small file system of its own, so that it can be filled.
spool_root=$work/spoolfs
mkdir -p "$spool_root"
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=64m dadosbrutos-soak "$spool_root"; then
  spool_fs=$spool_root
else
  say "no tmpfs for the spool (not root?): disk_full is skipped"
fi
spool=$spool_root/spool

write_conf "$home"
printf '[Geral]\r\nPortaMetricas=0\r\nSessaoPersistente=1\r\nPastaSpool=%s\r\n' "$spool" > "$home/config/TCncDadosBruto.ini"

# ---- the service ----
peak_rss_kib=0 unplanned=0 stop_hangs=0 restart_at=0
stall_control=$work/stall-ms
echo 0 >"$stall_control"
start_service() {
  DADOSBRUTOS_HOME="$home" LD_PRELOAD="$stall_lib" STALL_DISK_FOLDER="$spool" STALL_DISK_CONTROL="$stall_control" \
    "./$build/TarvoDadosBrutos" >>"$work/service.out" 2>&1 &
  service_pid=$!
  restart_at=0
}
sample_rss() {
  local k v _
  [ -n "$service_pid" ] || return 0
  while read -r k v _; do
    if [ "$k" = VmHWM: ]; then [ "$v" -le "$peak_rss_kib" ] || peak_rss_kib=$v; break; fi
  done 2>/dev/null <"/proc/$service_pid/status" || true
}
# stop_service SIGNAL: ends the service on purpose; a SIGTERM that does not end it within the unit's
# TimeoutStopSec (60 s) is reported and followed by SIGKILL, as systemd would.
stop_service() {
  local st=0
  sample_rss
  kill -"$1" "$service_pid"
  # SIGKILL ends it for sure; reaped at once, the shell's own "Killed" line goes nowhere.
  if [ "$1" != KILL ] && ! wait_exit "$service_pid" 60; then
    say "the service did not end within 60 s of SIG$1: SIGKILL"
    stop_hangs=$((stop_hangs + 1))
    kill -KILL "$service_pid"
  fi
  wait "$service_pid" 2>/dev/null || st=$?
  [ "$1" = KILL ] || [ "$st" -eq 0 ] || say "the service ended with status $st after SIG$1"
  service_pid=
}
restart_later() { restart_at=$(($(now_ms) + restart_sec * 1000)); }
# tick: what the service manager does meanwhile: notices an end of the service's own and starts it again.
tick() {
  if [ -n "$service_pid" ]; then
    if running "$service_pid"; then
      sample_rss
      return
    fi
    local st=0
    wait "$service_pid" 2>/dev/null || st=$?
    service_pid=
    unplanned=$((unplanned + 1))
    say "the service ended on its own (status $st); its log ends:"
    tail -n 5 "$home"/Log/*.log >&2 || true
    restart_later
  elif [ "$restart_at" -gt 0 ] && [ "$(now_ms)" -ge "$restart_at" ]; then
    start_service
  fi
}
pause_for_ms() {
  local until=$(($(now_ms) + $1))
  while [ "$(now_ms)" -lt "$until" ]; do tick; sleep 0.2; done
}
pause_for() { pause_for_ms $(($1 * 1000)); }
# pause_until SECONDS: until that long after the load started.
pause_until() { pause_for_ms $(($1 * 1000 - ($(now_ms) - t0))); }

# ---- faults ----
declare -A done_faults=()
fault_kill9() { stop_service KILL; restart_later; }
fault_sigterm() { stop_service TERM; restart_later; }
fault_pg_stop() { pg_down; pause_for "$hold"; pg_up; }
fault_pg_freeze() {
  local pm children
  pm=$(head -n 1 "$work/pg/postmaster.pid")
  frozen=$pm
  kill -STOP "$pm"   # first, so that it forks no backend that would escape
  children=$(ps -o pid= --ppid "$pm" | tr '\n' ' ')
  frozen="$pm $children"
  [ -z "$children" ] || kill -STOP $children
  pause_for "$hold"
  kill -CONT $frozen
  frozen=
}
fault_broker_restart() { stop_broker; launch_broker; }
fault_broker_crash() {
  kill -KILL "$broker_pid"
  stop_broker  # reaps it
  launch_broker
}
fault_disk_stall() {
  echo 1500 >"$stall_control"
  pause_for "$hold"
  echo 0 >"$stall_control"
}
# The file grows into whatever the spool frees meanwhile: the disk stays full for the whole hold.
fault_disk_full() {
  local until=$(($(now_ms) + hold * 1000))
  while [ "$(now_ms)" -lt "$until" ]; do
    dd if=/dev/zero of="$spool_root/enche" bs=64k oflag=append conv=notrunc status=none 2>/dev/null || true
    tick
    sleep 0.2
  done
  rm -f "$spool_root/enche"
}
copy_spool() {
  rm -rf "$work/spool-copia"
  # Copied while the service writes: a segment released meanwhile is simply missing from the copy.
  cp -a "$spool" "$work/spool-copia" 2>/dev/null || true
}
# Puts back the copy taken when the load started, or at the previous restore: a rotation older, with restarts of
# the service in between.
fault_spool_restore() {
  [ -d "$work/spool-copia" ] || fail "no copy of the spool to put back"
  if [ -n "$service_pid" ]; then stop_service TERM; fi
  rm -rf "$spool"
  cp -a "$work/spool-copia" "$spool"
  copy_spool
  start_service
}

# ---- run ----
say "work folder $work; broker 127.0.0.1:$mqtt_port, database 127.0.0.1:$pg_port; $rate values/s"
start_service
# The broker keeps what arrives for the service's session only once it has subscribed: wait for a probe value.
ready=
for i in $(seq 60); do
  "./$build/bench/loadgen" send 127.0.0.1 "$mqtt_port" /IoT/SONDA/C1 "$i"
  pause_for 1
  if [ "$(sql "select count(*) from c1 where sensor = 'SONDA'")" -gt 0 ]; then ready=1; break; fi
done
[ -n "$ready" ] || fail "the service did not store a probe value within 60 s"

acked=$work/confirmados.txt resent=$work/reenviados.txt
copy_spool
"./$build/bench/soak_publisher" 127.0.0.1 "$mqtt_port" "$rate" "$sensors" "$acked" "$resent" >"$work/publisher.out" &
publisher_pid=$!
t0=$(now_ms)
say "load started"

marks=()   # "fault last-acknowledged-value-before-it"
k=1
while :; do
  at=$((k * interval))
  name=${rotation[$(((k - 1) % ${#rotation[@]}))]}
  [ $((at + hold + restart_sec)) -le "$duration" ] || break
  pause_until "$at"
  running "$publisher_pid" || fail "the publisher ended: $(cat "$work/publisher.out")"
  k=$((k + 1))
  if [ "$name" = disk_full ] && [ -z "$spool_fs" ]; then continue; fi
  mark=$(tail -n 1 "$acked" 2>/dev/null || true)
  marks+=("$name ${mark:-0}")
  say "$name (last value acknowledged so far: ${mark:-none})"
  "fault_$name"
  done_faults[$name]=$((${done_faults[$name]:-0} + 1))
done
pause_until "$duration"

kill -TERM "$publisher_pid"
wait_exit "$publisher_pid" 60 || fail "the publisher did not end within 60 s"
wait "$publisher_pid" || fail "the publisher failed: $(cat "$work/publisher.out")"
publisher_pid=
say "load stopped: $(cat "$work/publisher.out")"
[ -n "$service_pid" ] || start_service

sql "create table soak_confirmados (id bigint not null); create table soak_reenviados (id bigint not null)" >/dev/null
sql "\\copy soak_confirmados from '$acked'" >/dev/null
sql "\\copy soak_reenviados from '$resent'" >/dev/null
sql "create table soak_perdidos as select distinct id from soak_confirmados" >/dev/null
acknowledged=$(sql "select count(*) from soak_perdidos")
# What is still missing: shrinks while the service drains (the broker's queue, the spool, memory).
missing() {
  sql "delete from soak_perdidos p where exists (select 1 from c1 where sensor like 'SOAK%' and valor = p.id::text)" >/dev/null
  sql "select count(*) from soak_perdidos"
}
# Drained once nothing is missing, or once no row has arrived for 30 s; at most 5 minutes.
last= still=0 left=$acknowledged
for _ in $(seq 300); do
  tick
  top=$(sql "select coalesce(max(id), 0) from c1")
  if [ "$top" = "$last" ]; then still=$((still + 1)); else still=0; last=$top; fi
  if [ "$still" -ge 3 ]; then
    left=$(missing)
    [ "$left" -eq 0 ] && break
  fi
  [ "$still" -ge 30 ] && break
  sleep 1
done
[ "$still" -ge 3 ] || say "the service was still writing after 5 minutes"
[ "$unplanned" -eq 0 ] || say "the service ended on its own $unplanned times"
[ "$stop_hangs" -eq 0 ] || say "a SIGTERM did not end the service within 60 s $stop_hangs times"
lost=$(missing)
doubled="select valor::bigint id from c1 where sensor like 'SOAK%' group by valor having count(*) > 1"
twice=$(sql "select count(*) from ($doubled) d")
resent_twice=$(sql "select count(*) from ($doubled) d where id in (select id from soak_reenviados)")
[ "$twice" -eq 0 ] || say "of the $twice values written twice, $resent_twice were in flight at the publisher when its connection dropped (sent again by it)"

# runs WHAT QUERY: the values the query selects (as id), in runs of consecutive ones, each with the fault whose mark
# lies nearest; the first 20 runs.
runs() {
  local first final count near best d m
  while IFS='|' read -r first final count; do
    near=none best=
    for m in "${marks[@]}"; do
      d=$((first - ${m#* })); d=${d#-}
      if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; near=${m% *}; fi
    done
    say "$1 $count values $first-$final (nearest fault: $near)"
  done < <(sql "select min(id), max(id), count(*) from (select id, id - row_number() over (order by id) g
                from ($2) v) r group by g order by 1 limit 20")
}
runs lost "select id from soak_perdidos"
runs "written twice" "$doubled"

faults=
for f in "${rotation[@]}"; do
  [[ " $faults " == *" $f="* ]] || faults="$faults $f=${done_faults[$f]:-0}"
done
echo "soak: $duration s, $acknowledged values acknowledged, $lost lost, $twice written twice, $unplanned unplanned ends, peak RSS $(((peak_rss_kib + 1023) / 1024)) MB, faults:$faults"
if [ -n "$strict" ] && [ $((lost + twice + unplanned + stop_hangs)) -gt 0 ]; then exit 1; fi
exit 0
