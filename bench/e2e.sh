#!/usr/bin/env bash
# End-to-end benchmark: the real broker, the real database, the running service. Prints figures.
#   bash bench/e2e.sh [BURST_MESSAGES] [PACED_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
burst=${1:-1500000}
paced_seconds=${2:-60}
sensors=200

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target TarvoDadosBrutos loadgen broker_alone >/dev/null
loadgen=./build/bench/loadgen

work=$(mktemp -d /tmp/dadosbrutos-e2e-XXXXXX)
chmod 755 "$work"
home="$work/home"
source scripts/local-servers.sh
service_pid=
cleanup() {
  [ -n "$service_pid" ] && cp "$home"/Log/*.log /tmp/e2e-last.log 2>/dev/null; [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  stop_local_servers
  rm -rf "$work"
}
trap cleanup EXIT

start_postgres
start_broker   # the broker's defaults, max_queued_messages 1000 included
export PGPASSWORD=$db_password
sql() { psql -h 127.0.0.1 -p "$pg_port" -U postgres -d dadosbrutos -At -c "$1"; }
rows() { sql "select (select count(*) from h1)+(select count(*) from c1)+(select count(*) from d1)+(select count(*) from horimetro)+(select count(*) from dados)+(select count(*) from talarme)"; }
now() { date +%s.%N; }

echo "== broker alone: $burst messages to a subscriber that does nothing"
coproc ALONE { ./build/bench/broker_alone 127.0.0.1 "$mqtt_port" "$burst" 3000; }
read -r _ <&"${ALONE[0]}"
"$loadgen" publish 127.0.0.1 "$mqtt_port" "$burst" "$sensors" 0 >/dev/null
read -r alone <&"${ALONE[0]}"
wait "$ALONE_PID" || true
echo "   $alone"
broker_rate=$(sed -E 's/.*rate=([0-9]+).*/\1/' <<<"$alone")

# start_service [INI LINES...]: the service with its log fresh, persistence switched on for the enabled sensors.
start_service() {
  write_conf "$home"
  printf '[Geral]\r\nPortaMetricas=0\r\n' > "$home/config/TCncDadosBruto.ini"
  for line in "$@"; do printf '%s\r\n' "$line" >> "$home/config/TCncDadosBruto.ini"; done
  rm -f "$home"/Log/DadosBrutos_*.log
  DADOSBRUTOS_HOME="$home" ./build/TarvoDadosBrutos &
  service_pid=$!
  for _ in $(seq 200); do
    grep -q "Iniciado com sucesso" "$home"/Log/DadosBrutos_*.log 2>/dev/null && break
    sleep 0.05
  done
  "$loadgen" enable 127.0.0.1 "$mqtt_port" "$sensors"
  sleep 1
}
stop_service() {
  kill -"${1:-TERM}" "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}
pg_down() { as_pg "$pg_bin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null; }
pg_up() {
  as_pg "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$work/pg" start >/dev/null
}
expected_rows() {
  awk '{for (i=1;i<=NF;i++) { split($i,kv,"="); if (kv[1] ~ /^(h1|c1|horimetro|dados|d1|talarme)$/) s+=kv[2] } } END {print s}' <<<"$1"
}
# burst LABEL: publishes the burst against the running service; sets rate (messages per second, first publish to
# last row) and prints the figures.
burst_run() {
  local base t0 published expected t_last got
  base=$(rows)
  t0=$(now)
  published=$("$loadgen" publish 127.0.0.1 "$mqtt_port" "$burst" "$sensors" 0)
  expected=$(expected_rows "$published")
  read -r t_last got < <(wait_rows $((base + expected)))
  rate=$(awk -v n="$burst" -v a="$t0" -v b="$t_last" 'BEGIN {printf "%.0f", n / (b - a)}')
  echo "   $published"
  echo "   rows_expected=$expected rows_written=$((got - base)) rows_lost=$((base + expected - got))"
  echo "   $1_rate=$rate msg/s broker_rate=$broker_rate msg/s ratio=$(awk -v s="$rate" -v b="$broker_rate" 'BEGIN {printf "%.2f", s / b}')"
  echo "   $(proc_figures)"
}
proc_figures() {
  local rss cpu ticks
  rss=$(awk '/VmHWM/ {print $2}' "/proc/$service_pid/status")
  ticks=$(getconf CLK_TCK)
  cpu=$(awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$service_pid/stat")
  echo "peak_rss_kib=$rss cpu_seconds=$cpu"
}
# wait_rows EXPECTED: polls until the tables hold EXPECTED rows or nothing moved for 15 s; echoes the time.
wait_rows() {
  local expected=$1 last=-1 still=0 count
  while :; do
    count=$(rows)
    if [ "$count" -ge "$expected" ]; then break; fi
    if [ "$count" = "$last" ]; then still=$((still + 1)); else still=0; last=$count; fi
    [ "$still" -ge 300 ] && break
    sleep 0.05
  done
  echo "$(now) $count"
}

echo "== service, spool off (MaxSpoolMB=0): burst of $burst messages published as fast as the broker takes them"
start_service "MaxSpoolMB=0"
burst_run service_spool_off
rate_off=$rate
stop_service

echo "== service, spool on (the default): the same burst"
start_service
burst_run service
service_rate=$rate
echo "   spool_on_over_off=$(awk -v a="$service_rate" -v b="$rate_off" 'BEGIN {printf "%.2f", a / b}')"

echo "== service: paced run of ${paced_seconds}s at half of that rate"
pace=$(awk -v r="$service_rate" 'BEGIN {printf "%.0f", r / 2}')
count=$((pace * paced_seconds))
base=$(rows)
( for _ in $(seq $((paced_seconds / 5))); do sleep 5; awk '/VmRSS/ {print "   rss_kib=" $2}' "/proc/$service_pid/status"; done ) &
sampler=$!
published=$("$loadgen" publish 127.0.0.1 "$mqtt_port" "$count" "$sensors" "$pace")
t_pub=$(now)
expected=$(expected_rows "$published")
read -r t_last got < <(wait_rows $((base + expected)))
wait "$sampler" 2>/dev/null || true
echo "   $published"
echo "   rows_lost=$((base + expected - got)) last_row_after_last_publish_s=$(awk -v a="$t_pub" -v b="$t_last" 'BEGIN {printf "%.3f", b - a}')"
echo "   $(proc_figures)"

echo "== spool replay: rows kept on disk while the database was down, written back at the next start"
pg_down
base_published=$("$loadgen" publish 127.0.0.1 "$mqtt_port" "$((burst / 3))" "$sensors" 0)
expected=$(expected_rows "$base_published")
sleep 1   # the spool writes every 10 ms; a second covers the last records of the burst
stop_service KILL
pg_up
base=$(rows)
t0=$(now)
# Started by hand: start_service pauses after the connection, while the replay already runs.
write_conf "$home"
printf '[Geral]\r\nPortaMetricas=0\r\n' > "$home/config/TCncDadosBruto.ini"
rm -f "$home"/Log/DadosBrutos_*.log
DADOSBRUTOS_HOME="$home" ./build/TarvoDadosBrutos &
service_pid=$!
# The replay starts with the first persistence thread, at the first broker connection.
until grep -q "Iniciado com sucesso" "$home"/Log/DadosBrutos_*.log 2>/dev/null; do sleep 0.005; done
t_conn=$(now)
read -r t_last got < <(wait_rows $((base + expected)))
echo "   rows_kept=$expected rows_written=$((got - base)) rows_lost=$((base + expected - got))"
echo "   replay_rate=$(awk -v n="$((got - base))" -v a="$t_conn" -v b="$t_last" 'BEGIN {printf "%.0f", n / (b - a)}') rows/s from the connection; $(awk -v a="$t0" -v b="$t_last" 'BEGIN {printf "%.2f", b - a}') s from the start of the process"
