#!/usr/bin/env bash
# End-to-end benchmark: the real broker, the real database, the running service. Prints figures.
#   bash bench/e2e.sh [BURST_MESSAGES] [PACED_SECONDS] [MIXES]
# MIXES: "plant allon" by default (see bench/loadgen.c). The plant mix also runs the spool comparison and the spool
# replay. BUILD_DIR names the build folder (default build); E2E_PERF=FOLDER records a profile of the service during
# each burst (perf record -g; `perf report -i FOLDER/<mix>-<label>.data --sort comm,dso,sym`).
# E2E_QOS=1: the load is published at QoS 1 and the service takes it in a persistent session (SessaoPersistente=1),
# so that every message is acknowledged once its rows are in the spool; the broker queues without limit.
set -euo pipefail
cd "$(dirname "$0")/.."
burst=${1:-1500000}
paced_seconds=${2:-60}
mixes=${3:-plant allon}
build=${BUILD_DIR:-build}
perf_dir=${E2E_PERF:-}
export LOADGEN_QOS=${E2E_QOS:-0}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target TarvoDadosBrutos loadgen broker_alone null_subscriber >/dev/null
loadgen=./$build/bench/loadgen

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
if [ "${E2E_QOS:-0}" = 1 ]; then
  start_broker "max_queued_messages 0"   # QoS 1 is never dropped for a slow client; the in-flight window stays 20
else
  start_broker   # the broker's defaults, max_queued_messages 1000 included
fi
export PGPASSWORD=$db_password
sql() { psql -h 127.0.0.1 -p "$pg_port" -U postgres -d dadosbrutos -At -c "$1"; }
history_tables="h1 c1 d1 horimetro dados"
# Exact row count of the history tables and the alarms: a scan of every table, for the figures only.
rows() {
  local q="select 0" t
  for t in $history_tables; do q="$q + (select count(*) from $t)"; done
  sql "$q + (select count(*) from talarme)"
}
# The same count read off the largest key of each table (an index probe): what the waits poll, so that polling
# does not load the database being measured. A refused row leaves a gap in the keys: the waits end on rows().
ids() {
  local q="select 0" t
  for t in $history_tables; do q="$q + (select coalesce(max(id), 0) from $t)"; done
  sql "$q + (select coalesce(max(talarme_id), 0) from talarme)"
}
now() { date +%s.%N; }
ticks=$(getconf CLK_TCK)

# CPU time in clock ticks: user + system of the process (with "reaped", also of the children it has waited for).
cpu_ticks() {
  local fields
  fields=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  awk -v reaped="${2:-}" '{print $12 + $13 + (reaped ? $14 + $15 : 0)}' <<<"$fields"
}
# CPU time in clock ticks of the service's threads named $1 (as top -H shows them), alive now.
thread_ticks() {
  local task total=0
  for task in /proc/"$service_pid"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = "$1" ] || continue
    total=$((total + $(sed 's/.*) //' "$task/stat" 2>/dev/null | awk '{print $12 + $13}')))
  done
  echo "$total"
}
# PostgreSQL: the postmaster with every backend it has reaped, and those alive now.
pg_ticks() {
  local pm total child
  pm=$(head -n 1 "$work/pg/postmaster.pid")
  total=$(cpu_ticks "$pm" reaped)
  for child in $(ps -o pid= --ppid "$pm"); do total=$((total + $(cpu_ticks "$child"))); done
  echo "$total"
}
# The broker's own process (start_broker's $! may be setsid's, which hands over to it).
broker_process() {
  if [ "$(cat "/proc/$broker_pid/comm" 2>/dev/null)" = mosquitto ]; then echo "$broker_pid"; return; fi
  pgrep -n -f -- "mosquitto -c $work/mosquitto.conf"
}
broker=$(broker_process)
seconds_of() { awk -v t="$1" -v k="$ticks" 'BEGIN {printf "%.2f", t / k}'; }
field() { sed -nE "s/.*(^| )$1=([^ ]+).*/\2/p" <<<"$2"; }

expected_rows() {
  awk '{for (i=1;i<=NF;i++) { split($i,kv,"="); if (kv[1] ~ /^(h1|c1|horimetro|dados|d1|talarme)$/) s+=kv[2] } } END {print s}' <<<"$1"
}

# wait_rows EXPECTED [LAST_VALUES_QUERY LAST_VALUES_EXPECTED]: polls until the tables hold EXPECTED rows (and the
# query answers its expected value), or nothing moved for 15 s; echoes the time and the exact row count.
wait_rows() {
  local expected=$1 lv_query=${2:-} lv_expected=${3:-} last=-1 still=0 count lv= poll=ids
  while :; do
    count=$($poll)
    [ -n "$lv_query" ] && lv=$(sql "$lv_query")
    if [ "$count" -ge "$expected" ] && [ "$lv" = "$lv_expected" ]; then
      [ "$poll" = rows ] && break
      # A gap in the keys would count a row that is not there: from here on the exact count decides.
      poll=rows
      continue
    fi
    if [ "$count.$lv" = "$last" ]; then still=$((still + 1)); else still=0; last=$count.$lv; fi
    [ "$still" -ge 300 ] && break
    sleep 0.05
  done
  echo "$(now) $(rows)"
}

# start_service [INI LINES...]: the service with its log fresh.
start_service() {
  write_conf "$home"
  printf '[Geral]\r\nPortaMetricas=0\r\n' > "$home/config/TCncDadosBruto.ini"
  for line in "$@"; do printf '%s\r\n' "$line" >> "$home/config/TCncDadosBruto.ini"; done
  if [ "${E2E_QOS:-0}" = 1 ]; then printf 'SessaoPersistente=1\r\n' >> "$home/config/TCncDadosBruto.ini"; fi
  rm -f "$home"/Log/DadosBrutos_*.log
  DADOSBRUTOS_HOME="$home" "./$build/TarvoDadosBrutos" &
  service_pid=$!
  for _ in $(seq 200); do
    grep -q "Iniciado com sucesso" "$home"/Log/DadosBrutos_*.log 2>/dev/null && break
    sleep 0.05
  done
}
# enable_sensors: persistence switched on for the mix's enabled sensors. Waits until a DADOS value of the last one
# (its topic is subscribed when it is switched on) reaches the table: from then on every switch is in place.
enable_sensors() {
  local last_sensor before t0
  "$loadgen" enable 127.0.0.1 "$mqtt_port" "$sensors" "$mix"
  last_sensor=$(printf 'S%04d' $((sensors - 1)))
  [ "$mix" = plant ] && last_sensor=$(printf 'S%04d' $(((sensors - 1) / 4 * 4)))   # one in four is enabled
  before=$(sql "select count(*) from dados where tag = 'e2e'")
  t0=$(now)
  while awk -v a="$t0" -v b="$(now)" 'BEGIN {exit !(b - a < 30)}'; do
    "$loadgen" send 127.0.0.1 "$mqtt_port" "/IoT/$last_sensor/DADOS" "e2e|1"
    for _ in $(seq 4); do
      if [ "$(sql "select count(*) from dados where tag = 'e2e'")" -gt "$before" ]; then
        echo "   switched on in $(awk -v a="$t0" -v b="$(now)" 'BEGIN {printf "%.2f", b - a}') s"
        return 0
      fi
      sleep 0.05
    done
  done
  echo "   the service did not switch persistence on within 30 s; its log ends:" >&2
  tail -n 5 "$home"/Log/DadosBrutos_*.log >&2
  return 1
}
stop_service() {
  kill -"${1:-TERM}" "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}

# broker_alone: the burst read by a subscriber that only counts (plain libmosquitto), then by our own client with
# the main loop and nothing else. Sets broker_rate and null_cpu_per_msg.
broker_alone() {
  local out b0 b1 received
  echo "== $mix: broker alone, $burst messages to a libmosquitto subscriber that only counts"
  coproc ALONE { "./$build/bench/null_subscriber" 127.0.0.1 "$mqtt_port" "$burst" 3000; }
  read -r _ <&"${ALONE[0]}"
  b0=$(cpu_ticks "$broker")
  "$loadgen" publish 127.0.0.1 "$mqtt_port" "$burst" "$sensors" 0 "$mix" >/dev/null
  read -r out <&"${ALONE[0]}"
  wait "$ALONE_PID" || true
  b1=$(cpu_ticks "$broker")
  received=$(field received "$out")
  # Past its queue limit the broker drops what a subscriber is too slow to take.
  echo "   $out lost=$((burst - received < 0 ? 0 : burst - received)) broker_cpu_s=$(seconds_of $((b1 - b0)))"
  broker_rate=$(field rate "$out")
  null_cpu_per_msg=$(awk -v c="$(field cpu_seconds "$out")" -v n="$received" 'BEGIN {printf "%.3f", c / n * 1e6}')

  echo "== $mix: the same burst read by our MQTT client and main loop, nothing done with the messages"
  coproc ALONE { "./$build/bench/broker_alone" 127.0.0.1 "$mqtt_port" "$burst" 3000; }
  read -r _ <&"${ALONE[0]}"
  "$loadgen" publish 127.0.0.1 "$mqtt_port" "$burst" "$sensors" 0 "$mix" >/dev/null
  read -r out <&"${ALONE[0]}"
  wait "$ALONE_PID" || true
  received=$(field received "$out")
  echo "   $out lost=$((burst - received < 0 ? 0 : burst - received)) cpu_per_msg_over_null=$(
    awk -v c="$(field cpu_seconds "$out")" -v n="$received" -v z="$null_cpu_per_msg" 'BEGIN {printf "%.2f", c / n * 1e6 / z}')"
}

# burst_run LABEL: publishes the burst against the running service; sets rate (messages per second, first publish
# to last row) and prints the figures.
burst_run() {
  local base t0 published expected t_last got s0 b0 p0 n0 s1 b1 p1 n1 lv_query= lv_expected= perf_pid=
  base=$(rows)
  if [ -n "$perf_dir" ]; then
    mkdir -p "$perf_dir"
    perf record -q -F 499 -g -o "$perf_dir/$mix-$1.data" -p "$service_pid" 2>/dev/null &
    perf_pid=$!
  fi
  s0=$(cpu_ticks "$service_pid"); b0=$(cpu_ticks "$broker"); p0=$(pg_ticks); n0=$(thread_ticks mqtt-net)
  t0=$(now)
  published=$("$loadgen" publish 127.0.0.1 "$mqtt_port" "$burst" "$sensors" 0 "$mix")
  expected=$(expected_rows "$published")
  if [ "$mix" = allon ]; then
    lv_query="select coalesce(sum(valor::bigint), 0) from resumo_ultimosvalores where sensorid <= '$(printf 'S%04d' $((sensors - 1)))' and sensorid like 'S%' and tagmtconnect_id in ('10', '11', '12', '13')"
    lv_expected=$(field last_values_sum "$published")
  fi
  read -r t_last got < <(wait_rows $((base + expected)) "$lv_query" "$lv_expected")
  s1=$(cpu_ticks "$service_pid"); b1=$(cpu_ticks "$broker"); p1=$(pg_ticks); n1=$(thread_ticks mqtt-net)
  [ -n "$perf_pid" ] && { kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; }
  rate=$(awk -v n="$burst" -v a="$t0" -v b="$t_last" 'BEGIN {printf "%.0f", n / (b - a)}')
  echo "   $published"
  echo "   rows_expected=$expected rows_written=$((got - base)) rows_lost=$((base + expected - got))$(
    [ -n "$lv_query" ] && echo " last_values_sum=$(sql "$lv_query") (expected $lv_expected)")"
  echo "   $1_rate=$rate msg/s broker_rate=$broker_rate msg/s ratio=$(awk -v s="$rate" -v b="$broker_rate" 'BEGIN {printf "%.2f", s / b}')"
  echo "   cpu_s service=$(seconds_of $((s1 - s0))) broker=$(seconds_of $((b1 - b0))) postgres=$(seconds_of $((p1 - p0)))"
  echo "   cpu_per_msg_us service=$(awk -v t=$((s1 - s0)) -v k="$ticks" -v n="$burst" 'BEGIN {printf "%.3f", t / k / n * 1e6}') null_subscriber=$null_cpu_per_msg ratio=$(
    awk -v t=$((s1 - s0)) -v k="$ticks" -v n="$burst" -v z="$null_cpu_per_msg" 'BEGIN {printf "%.2f", t / k / n * 1e6 / z}') network_thread=$(
    awk -v t=$((n1 - n0)) -v k="$ticks" -v n="$burst" 'BEGIN {printf "%.3f", t / k / n * 1e6}')"
  echo "   $(proc_figures)"
}
proc_figures() {
  echo "peak_rss_kib=$(awk '/VmHWM/ {print $2}' "/proc/$service_pid/status") cpu_seconds=$(seconds_of "$(cpu_ticks "$service_pid")")"
}

# paced_run: half the burst's rate for paced_seconds; RSS sampled every 5 s.
paced_run() {
  local pace count base published t_pub expected t_last got sampler
  echo "== $mix: service, paced run of ${paced_seconds}s at half of the burst's rate"
  pace=$(awk -v r="$rate" 'BEGIN {printf "%.0f", r / 2}')
  count=$((pace * paced_seconds))
  base=$(rows)
  ( for _ in $(seq $((paced_seconds / 5))); do sleep 5; awk '/VmRSS/ {print "   rss_kib=" $2}' "/proc/$service_pid/status"; done ) &
  sampler=$!
  published=$("$loadgen" publish 127.0.0.1 "$mqtt_port" "$count" "$sensors" "$pace" "$mix")
  t_pub=$(now)
  expected=$(expected_rows "$published")
  read -r t_last got < <(wait_rows $((base + expected)))
  wait "$sampler" 2>/dev/null || true
  echo "   $published"
  echo "   rows_lost=$((base + expected - got)) last_row_after_last_publish_s=$(awk -v a="$t_pub" -v b="$t_last" 'BEGIN {printf "%.3f", b - a}')"
  echo "   $(proc_figures)"
}

replay_run() {
  local base_published expected base t0 t_conn t_last got
  echo "== spool replay: rows kept on disk while the database was down, written back at the next start"
  pg_down
  base_published=$("$loadgen" publish 127.0.0.1 "$mqtt_port" "$((burst / 3))" "$sensors" 0 "$mix")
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
  DADOSBRUTOS_HOME="$home" "./$build/TarvoDadosBrutos" &
  service_pid=$!
  # The replay starts with the first persistence thread, at the first broker connection.
  until grep -q "Iniciado com sucesso" "$home"/Log/DadosBrutos_*.log 2>/dev/null; do sleep 0.005; done
  t_conn=$(now)
  read -r t_last got < <(wait_rows $((base + expected)))
  echo "   rows_kept=$expected rows_written=$((got - base)) rows_lost=$((base + expected - got))"
  echo "   replay_rate=$(awk -v n="$((got - base))" -v a="$t_conn" -v b="$t_last" 'BEGIN {printf "%.0f", n / (b - a)}') rows/s from the connection; $(awk -v a="$t0" -v b="$t_last" 'BEGIN {printf "%.2f", b - a}') s from the start of the process"
}

for mix in $mixes; do
  case $mix in
    plant) sensors=200 ;;
    allon) sensors=100 ;;
    *) echo "unknown mix $mix" >&2; exit 2 ;;
  esac
  if [ "${E2E_QOS:-0}" = 1 ]; then
    broker_rate=1 null_cpu_per_msg=1   # no comparison run: the subscribers that only count take QoS 0
  else
    broker_alone
  fi

  if [ "$mix" = plant ]; then
    echo "== $mix: service, spool off (MaxSpoolMB=0): burst of $burst messages published as fast as the broker takes them"
    start_service "MaxSpoolMB=0"
    enable_sensors
    burst_run service_spool_off
    rate_off=$rate
    stop_service
  fi

  echo "== $mix: service, spool on (the default): burst of $burst messages published as fast as the broker takes them"
  start_service
  enable_sensors
  burst_run service
  [ "$mix" = plant ] && echo "   spool_on_over_off=$(awk -v a="$rate" -v b="$rate_off" 'BEGIN {printf "%.2f", a / b}')"

  paced_run
  if [ "$mix" = plant ]; then replay_run; fi
  stop_service
done
