# Private PostgreSQL and mosquitto instances on loopback for the run command and the end-to-end benchmark.
# Source this file; it defines start_postgres, start_broker, stop_local_servers. Everything lives in $work.

pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
server_pids=()

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

# start_postgres: a cluster with password authentication, the schema and the sample rows.
# Sets pg_port and db_password.
start_postgres() {
  pg_port=$(free_port)
  db_password=$(openssl rand -hex 12)
  mkdir -p "$work/pg"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$work/pg"
  echo "$db_password" > "$work/pwfile"
  chmod 644 "$work/pwfile"
  as_pg "$pg_bin/initdb" -D "$work/pg" -U postgres --auth=scram-sha-256 --pwfile="$work/pwfile" >/dev/null
  rm -f "$work/pwfile"
  pg_up
  pg_started=1
  local psql_cmd=(psql -h 127.0.0.1 -p "$pg_port" -U postgres -v ON_ERROR_STOP=1 -q)
  PGPASSWORD="$db_password" "${psql_cmd[@]}" -d postgres -c "create database dadosbrutos"
  PGPASSWORD="$db_password" "${psql_cmd[@]}" -d dadosbrutos -f sql/schema.sql
  PGPASSWORD="$db_password" "${psql_cmd[@]}" -d dadosbrutos -f sql/spool.sql
  PGPASSWORD="$db_password" "${psql_cmd[@]}" -d dadosbrutos -f sql/sample_data.sql
}

# start_broker [extra config lines...]: sets mqtt_port.
start_broker() {
  mqtt_port=$(free_port)
  {
    echo "listener $mqtt_port 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence false"
    echo "log_dest file $work/mosquitto.log"
    for line in "$@"; do echo "$line"; done
  } > "$work/mosquitto.conf"
  chmod 644 "$work/mosquitto.conf"
  touch "$work/mosquitto.log"; chmod 666 "$work/mosquitto.log"
  launch_broker
}

# launch_broker: the broker of $work/mosquitto.conf, again after stop_broker; sets broker_pid.
launch_broker() {
  # A session of its own: a Ctrl-C in the terminal must not reach it before the service has stopped.
  setsid mosquitto -c "$work/mosquitto.conf" &
  broker_pid=$!
  server_pids+=("$broker_pid")
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null && return 0; sleep 0.1; done
  echo "the broker did not start" >&2
  return 1
}

# stop_broker: SIGTERM (a persistent broker saves its state), at most 30 s, then SIGKILL.
stop_broker() {
  local pid=$broker_pid kept=() p
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 300); do [ -d "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ] || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in "${server_pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  server_pids=("${kept[@]}")
  broker_pid=
}

pg_down() { as_pg "$pg_bin/pg_ctl" -D "$work/pg" -m fast -t 60 stop >/dev/null; }
pg_up() {
  as_pg "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$work/pg" start >/dev/null
}

# write_conf HOME: the configuration that the plant's configuration tool would write.
write_conf() {
  mkdir -p "$1/config"
  printf '{"mqtt":{"broker_hostname":"127.0.0.1","port":%d,"username":"","password":"","client_id":"","auto_reconnect":true,"auto_reconnect_interval":10,"use_ssl":false},"database":{"server":"127.0.0.1","database":"dadosbrutos","username":"postgres","password":"%s","port":%d}}\r\n' \
    "$mqtt_port" "$db_password" "$pg_port" > "$1/config/conf.json"
  chmod 600 "$1/config/conf.json"
  cp config/mqtt-defaults.ini "$1/config/" 2>/dev/null || true
}

stop_local_servers() {
  for pid in "${server_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  server_pids=()
  if [ -n "${pg_started:-}" ]; then
    as_pg "$pg_bin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null 2>&1 || true
    pg_started=
  fi
}
