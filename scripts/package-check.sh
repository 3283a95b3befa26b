#!/usr/bin/env bash
# Builds the Debian package and checks it on this machine, as root: lintian, the unit (verify, security score),
# install, a run of the installed executable as the unit runs it (its user, environment, umask, no new privileges,
# no capabilities, its system-call filter) against a private broker and database, a reinstall that keeps the
# configuration and the state, removal and a purge that leaves nothing behind.
# The package must not be installed beforehand (under CI=true it is purged first): the check purges it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
pkg=tarvo-dados-brutos
unit=/lib/systemd/system/$pkg.service
home=/var/lib/$pkg
logs=/var/log/$pkg
etc=/etc/$pkg
begin=$SECONDS
export DEBIAN_FRONTEND=noninteractive

step() { printf '== %s (%d s)\n' "$*" $((SECONDS - begin)); }
fail() { echo "FALHOU: $*" >&2; exit 1; }
# quiet COMMAND...: runs it with its output shown only when it fails.
quiet() {
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  ((rc == 0)) || printf '%s\n' "$out" >&2
  return "$rc"
}
# wait_for SECONDS COMMAND...: polls the command until it succeeds, for at most that long.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < end)) || return 1; sleep 0.2; done
}
package_state() { dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true; }

[ "$(id -u)" -eq 0 ] || fail "a verificação instala e expurga o pacote: rode como root"
state=$(package_state)
if [ -n "$state" ] && [ "$state" != not-installed ]; then
  [ "${CI:-}" = true ] || fail "o pacote $pkg já está nesta máquina ($state); a verificação o expurga com a configuração e o estado: remova-o antes (apt-get purge $pkg)"
  quiet apt-get purge -y "$pkg"
fi

bash scripts/setup.sh
extra=()
for p in lintian python3-seccomp man-db; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || extra+=("$p")
done
if ((${#extra[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${extra[@]}"
fi

step "pacote"
deb=$(bash scripts/package.sh | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh não produziu o pacote"
echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"
dpkg-deb -f "$deb" Depends

work=$(mktemp -d /tmp/dadosbrutos-package-check-XXXXXX)
chmod 755 "$work"
source scripts/local-servers.sh
svc=
installed=
cleanup() {
  local status=$?
  trap - EXIT
  if [ -n "$svc" ]; then kill -TERM "$svc" 2>/dev/null || true; wait "$svc" 2>/dev/null || true; fi
  stop_local_servers
  # A check that stopped half-way does not leave the package behind.
  if [ -n "$installed" ] && [ "$(package_state)" != not-installed ]; then apt-get purge -y -qq "$pkg" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

step "lintian"
rc=0; lintian --fail-on error --display-info "$deb" >"$work/lintian.txt" 2>&1 || rc=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
[ "$rc" -eq 0 ] || fail "lintian encontrou erros"

step "unidade: nota de segurança"
dpkg-deb -x "$deb" "$work/deb"
systemd-analyze security --offline=yes --no-pager --threshold=20 "$work/deb$unit" >"$work/security.txt" 2>&1 ||
  { cat "$work/security.txt"; fail "a nota de segurança da unidade passa de 2.0"; }
grep -- '→ Overall exposure level' "$work/security.txt"

step "instalação"
installed=1
quiet apt-get install -y "$deb"
getent passwd "$pkg" >/dev/null || fail "o usuário $pkg não foi criado"
[ "$(readlink "$home/config")" = "$etc" ] || fail "$home/config não aponta para $etc"
[ "$(readlink "$home/Log")" = "$logs" ] || fail "$home/Log não aponta para $logs"
[ "$(stat -c '%a %U %G' "$etc/conf.json")" = "640 root $pkg" ] || fail "conf.json: $(stat -c '%a %U %G' "$etc/conf.json")"
[ -L "/etc/systemd/system/multi-user.target.wants/$pkg.service" ] || fail "a unidade não foi habilitada"
[ -x /usr/bin/TarvoDadosBrutos ] || fail "/usr/bin/TarvoDadosBrutos ausente"

step "unidade: systemd-analyze verify"
# It reports unknown keys and bad values but still exits 0: any word from it fails the check.
rc=0; out=$(systemd-analyze verify "$unit" 2>&1) || rc=$?
[ "$rc" -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify: $out"

step "/install e /uninstall com o pacote instalado"
for switch in /install /uninstall; do
  rc=0; out=$(TarvoDadosBrutos "$switch" 2>&1) || rc=$?
  echo "$out"
  [ "$rc" -eq 1 ] && [[ "$out" == *"systemctl "*" --now $pkg"* ]] || fail "$switch não indicou o systemctl"
done
[ ! -e /etc/systemd/system/TarvoDadosBrutosSvc.service ] || fail "/install gravou uma unidade própria"

step "servidores locais"
start_postgres
start_broker

# The unit's own lines, so that the run is the unit's run.
unit_value() { sed -n "s/^$1=//p" "$unit"; }
user=$(unit_value User)
mapfile -t environment < <(unit_value Environment)
read -r -a exec_start <<<"$(unit_value ExecStart)"
umask_value=$(unit_value UMask)
cp scripts/unit-seccomp.py "$work/"
log_text() { cat "$logs"/DadosBrutos_*.log 2>/dev/null; }
log_has() { log_text | grep -q -- "$1"; }
status_topic() { mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t /IoT/SRV/DADOSBRUTOS -C 1 -W "$1" 2>/dev/null; }

step "execução como a unidade, com o conf.json de exemplo"
(
  cd /
  umask "$umask_value"
  exec setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs --inh-caps=-all --bounding-set=-all -- \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" USER="$user" \
    LOGNAME="$user" SHELL=/usr/sbin/nologin "${environment[@]}" \
    /usr/bin/python3 "$work/unit-seccomp.py" "$unit" "${exec_start[@]}"
) &
svc=$!
wait_for 30 log_has "configuração incompleta" || { log_text; fail "o serviço não disse o que preencher"; }
kill -0 "$svc" 2>/dev/null || { log_text; fail "o serviço terminou com o conf.json de exemplo"; }

step "conf.json preenchido: o serviço começa sozinho"
write_conf "$work/conf"
cat "$work/conf/config/conf.json" >"$etc/conf.json"  # keeps the file's owner and mode
status=$(status_topic 60) || true
[[ "$status" == 1* ]] || { log_text; fail "o serviço não se anunciou no broker ($status)"; }
for i in 1 2 3 4 5; do mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t /IoT/S0001/C1 -m $((100 + i)); done
c1_rows() { PGPASSWORD="$db_password" psql -h 127.0.0.1 -p "$pg_port" -U postgres -d dadosbrutos -Atc 'select count(*) from c1'; }
has_rows() { [ "$(c1_rows)" -ge 5 ]; }
wait_for 30 has_rows || { log_text; fail "linhas de c1: $(c1_rows), esperadas 5"; }
echo "linhas em c1: $(c1_rows)"

step "SIGTERM"
kill -TERM "$svc"
rc=0; wait "$svc" || rc=$?
svc=
[ "$rc" -eq 0 ] || { log_text; fail "o serviço terminou com $rc"; }
log_has "Parando serviço" || fail "o registro não mostra a parada"
[ -d "$home/spool" ] && [ ! -L "$home/spool" ] || fail "$home/spool não é uma pasta"
log_file=$(ls "$logs"/DadosBrutos_*.log | head -n 1)
[ "$(stat -c '%a %U' "$log_file")" = "640 $user" ] || fail "registro: $(stat -c '%a %U' "$log_file")"

step "reinstalação (caminho de atualização)"
before=$(find "$home/" "$logs/" -printf '%p %y %u %m\n' | sort)
quiet dpkg -i "$deb"
cmp -s "$work/conf/config/conf.json" "$etc/conf.json" || fail "a reinstalação alterou o conf.json"
[ "$(stat -c '%a %U %G' "$etc/conf.json")" = "640 root $pkg" ] || fail "conf.json após a reinstalação: $(stat -c '%a %U %G' "$etc/conf.json")"
after=$(find "$home/" "$logs/" -printf '%p %y %u %m\n' | sort)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after") || true; fail "a reinstalação alterou o estado"; }

step "links refeitos sem seguir o que o usuário do serviço pôs no lugar"
install -d -o "$user" -g "$user" "$home/isca"
setpriv --reuid="$user" --regid="$user" --init-groups -- ln -sfnT "$home/isca" "$home/config"
quiet dpkg -i "$deb"
[ "$(readlink "$home/config")" = "$etc" ] || fail "$home/config não voltou a apontar para $etc"
[ -z "$(ls -A "$home/isca")" ] || fail "a configuração do pacote escreveu dentro de $home/isca"
rm -rf "$home/isca"

step "remoção e expurgo"
quiet apt-get remove -y "$pkg"
[ ! -e /usr/bin/TarvoDadosBrutos ] && [ -f "$etc/conf.json" ] && [ -d "$home/spool" ] ||
  fail "a remoção deveria tirar o programa e manter configuração e estado"
quiet apt-get purge -y "$pkg"
left=()
for path in "$etc" "$home" "$logs" /usr/bin/TarvoDadosBrutos /usr/lib/$pkg "$unit" /usr/lib/sysusers.d/$pkg.conf \
  "/etc/systemd/system/multi-user.target.wants/$pkg.service"; do
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done
getent passwd "$pkg" >/dev/null && left+=("usuário $pkg")
getent group "$pkg" >/dev/null && left+=("grupo $pkg")
dpkg-statoverride --list "$etc/conf.json" >/dev/null && left+=("dpkg-statoverride $etc/conf.json")
((${#left[@]} == 0)) || fail "o expurgo deixou: ${left[*]}"
installed=

echo "Verificação do pacote concluída em $((SECONDS - begin)) s."
