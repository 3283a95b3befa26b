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
source scripts/local-servers.sh
pids=()

cleanup() {
  trap - INT TERM EXIT
  echo
  echo "Parando..."
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_local_servers
  rm -rf "$work"
}
trap cleanup INT TERM EXIT

start_postgres
# Set to queue for a persistent session (SessaoPersistente=1), as the README explains.
start_broker "queue_qos0_messages true" "max_queued_messages 1000000"
write_conf "$home"

# The operator page with the log mirrored: INICIAR starts the collection. The page's address (with its access
# token) is printed below and opened in the desktop's browser when there is one.
DADOSBRUTOS_HOME="$home" setsid ./build/TarvoDadosBrutos cfg logtela & pids+=($!)

# Sample machine data: every message kind, and a machine that changes state.
(
  pub() { mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t "$1" -m "$2"; }
  i=0
  while true; do
    i=$((i + 1))
    # The switch is repeated: each new broker connection of the service starts with no sensor enabled.
    [ $((i % 10)) -eq 1 ] && pub /IoT/S0001/PERSISTIRDADOSBRUTOS 1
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

A página de controle está no endereço impresso acima; pressione INICIAR para começar a coleta.
Base: $home (log em $home/Log).
Linhas gravadas:   PGPASSWORD=$db_password psql -h 127.0.0.1 -p $pg_port -U postgres -d dadosbrutos -c 'select * from c1 order by data desc limit 5'
Resumos de estado: mosquitto_sub -h 127.0.0.1 -p $mqtt_port -t '/IoT/+/RESUMO' -t '/IoT/SRV/DADOSBRUTOS' -v
Ctrl-C para parar.
INFO
wait "${pids[0]}"
