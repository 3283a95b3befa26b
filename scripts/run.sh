#!/usr/bin/env bash
# Installs, builds, starts a private broker and PostgreSQL on loopback, writes a configuration for them into
# run/, starts the service and publishes sample machine data. Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target TarvoDadosBrutos

home="$root/run"
work=$(mktemp -d /tmp/dadosbrutos-run-XXXXXX)
chmod 755 "$work"
mkdir -p "$home/config"
pids=()
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

cleanup() {
  trap - INT TERM EXIT
  echo
  echo "Parando..."
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${pg_pid:-}" ] && as_pg "$pg_bin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup INT TERM EXIT

# PostgreSQL: a private cluster with password authentication.
pg_port=$(free_port)
db_password=$(openssl rand -hex 12)
mkdir -p "$work/pg"
[ "$(id -u)" -eq 0 ] && chown postgres: "$work/pg"
echo "$db_password" > "$work/pwfile"; chmod 644 "$work/pwfile"
as_pg "$pg_bin/initdb" -D "$work/pg" -U postgres --auth=scram-sha-256 --pwfile="$work/pwfile" >/dev/null
as_pg "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg/server.log" -w \
  -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$work/pg" start >/dev/null
pg_pid=1
export PGPASSWORD="$db_password"
psql_cmd=(psql -h 127.0.0.1 -p "$pg_port" -U postgres -v ON_ERROR_STOP=1 -q)
"${psql_cmd[@]}" -d postgres -c "create database dadosbrutos"
"${psql_cmd[@]}" -d dadosbrutos -f sql/schema.sql
"${psql_cmd[@]}" -d dadosbrutos -f sql/sample_data.sql

# The broker.
mqtt_port=$(free_port)
cat > "$work/mosquitto.conf" <<CONF
listener $mqtt_port 127.0.0.1
allow_anonymous true
persistence false
log_dest file $work/mosquitto.log
CONF
chmod 644 "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" & pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$mqtt_port) 2>/dev/null && break; sleep 0.1; done

# The configuration that the outside tool would write.
printf '{"mqtt":{"broker_hostname":"127.0.0.1","port":%d,"username":"","password":"","client_id":"","auto_reconnect":true,"auto_reconnect_interval":10,"use_ssl":false},"database":{"server":"127.0.0.1","database":"dadosbrutos","username":"postgres","password":"%s","port":%d}}\r\n' \
  "$mqtt_port" "$db_password" "$pg_port" > "$home/config/conf.json"
chmod 600 "$home/config/conf.json"
cp config/mqtt-defaults.ini "$home/config/" 2>/dev/null || true

DADOSBRUTOS_HOME="$home" ./build/TarvoDadosBrutos & pids+=($!)

# Sample machine data: every message kind, and a machine that changes state.
(
  pub() { mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t "$1" -m "$2"; }
  sleep 2
  pub /IoT/S0001/PERSISTIRDADOSBRUTOS 1
  i=0
  while true; do
    i=$((i + 1))
    pub /IoT/M0012/H1 $((i % 2))
    pub /IoT/S0001/H1 1
    pub /IoT/S0001/C1 $((100 + i))
    pub /IoT/S0001/HORIMETRO $((5000 + i))
    pub /IoT/S0001/DADOS "12|$((300 + i))"
    pub /IoT/S0001/D1 $((i % 3))
    pub /IoT/M0012/DADOSPLUS "12|$((i / 3))"
    pub /IoT/M0012/DADOSPLUS "13|ligada"
    [ $((i % 5)) -eq 0 ] && pub /IoT/M0012/ALARME "Temperatura alta no eixo X"
    [ $((i % 7)) -eq 0 ] && pub /IoT/M0012/MENSAGEM "Troca de ferramenta"
    sleep 1
  done
) & pids+=($!)

cat <<INFO

O serviço está rodando (base: $home, log: $home/Log).
Linhas gravadas:   PGPASSWORD=$db_password psql -h 127.0.0.1 -p $pg_port -U postgres -d dadosbrutos -c 'select * from c1 order by data desc limit 5'
Resumos de estado: mosquitto_sub -h 127.0.0.1 -p $mqtt_port -t '/IoT/+/RESUMO' -t '/IoT/SRV/DADOSBRUTOS' -v
Ctrl-C para parar.
INFO
wait "${pids[1]}"
