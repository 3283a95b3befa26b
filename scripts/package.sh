#!/usr/bin/env bash
# Builds the Debian package tarvo-dados-brutos_<version>_<arch>.deb into dist/ (installs its build dependencies
# with apt-get first). The build runs on a copy of the sources in a temporary folder, so the work tree gets no
# build files. Prints the package's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
apt_updated=
apt_install() {
  [ -n "$apt_updated" ] || { "${as_root[@]}" apt-get update -qq; apt_updated=1; }
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "$@"
}

tools=(build-essential dpkg-dev debhelper fakeroot git)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
((${#missing[@]} == 0)) || apt_install "${missing[@]}"
# The libraries come from debian/control's Build-Depends, the one list of them.
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  [ -n "$apt_updated" ] || { "${as_root[@]}" apt-get update -qq; apt_updated=1; }
  "${as_root[@]}" apt-get build-dep -y -qq --no-install-recommends ./
fi

stage=$(mktemp -d /tmp/dadosbrutos-package-XXXXXX)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/src"
# The files of the source tree as git sees them (tracked or new, never ignored ones such as the build folders).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar -c --null -T - | tar -x -C "$stage/src"
else
  tar -c --exclude='./build*' --exclude=./dist --exclude=./run --exclude=./.git . | tar -x -C "$stage/src"
fi

cd "$stage/src"
# The package carries the version of the CMake project; a changelog not yet at that version gets an entry.
version=$(sed -n 's/^project(TarvoDadosBrutos VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "versão do projeto não encontrada em CMakeLists.txt" >&2; exit 1; }
if [ "$(dpkg-parsechangelog -S Version)" != "$version" ]; then
  echo "debian/changelog não está na versão $version: uma entrada é acrescentada só a este pacote." >&2
  maintainer=$(dpkg-parsechangelog -S Maintainer)
  {
    printf 'tarvo-dados-brutos (%s) bookworm; urgency=medium\n\n  * Version %s.\n\n -- %s  %s\n\n' \
      "$version" "$version" "$maintainer" "$(date -R)"
    cat debian/changelog
  } > debian/changelog.new
  mv debian/changelog.new debian/changelog
fi

dpkg-buildpackage -b -us -uc -j"$(nproc)" >"$stage/build.log" 2>&1 || {
  tail -n 60 "$stage/build.log" >&2
  echo "dpkg-buildpackage falhou (acima, o fim do registro)." >&2
  exit 1
}

mkdir -p "$root/dist"
rm -f "$root"/dist/tarvo-dados-brutos_*.deb "$root"/dist/tarvo-dados-brutos-dbgsym_*.deb
cp "$stage"/tarvo-dados-brutos_"$version"_*.deb "$root/dist/"
cp "$stage"/tarvo-dados-brutos-dbgsym_"$version"_*.deb "$root/dist/" 2>/dev/null || true
ls "$root"/dist/tarvo-dados-brutos_"$version"_*.deb
