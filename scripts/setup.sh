#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local run need. Idempotent.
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
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
