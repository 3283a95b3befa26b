#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local run need, and the tests' second MQTT broker
# (aedes, from npm, in tests/support/aedes). Idempotent; quick when everything is there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libpq-dev libpcre2-dev nlohmann-json3-dev libsimpleini-dev libmicrohttpd-dev libcpp-httplib-dev libssl-dev
  libisal-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  # The brokers and the test peers (libmosquitto: the tests' and benchmarks' publishers, not the service's).
  libmosquitto-dev mosquitto mosquitto-clients postgresql postgresql-client openssl
  chromium chromium-driver procps python3 prometheus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# Node.js runs aedes. Looked for as commands, not packages: a machine may have a Node.js of its own, which brings its
# npm and conflicts with Debian's npm package.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# aedes exactly as package-lock.json pins it. The copy of the lock file left beside node_modules tells that this
# lock is installed already.
aedes_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/support/aedes"
if ! cmp -s "$aedes_dir/package-lock.json" "$aedes_dir/node_modules/.installed-lock.json"; then
  (cd "$aedes_dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$aedes_dir/package-lock.json" "$aedes_dir/node_modules/.installed-lock.json"
fi
