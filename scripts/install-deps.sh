#!/usr/bin/env bash
# Installs every Debian package that nubix needs to build, test and benchmark.
# Runs as root; does nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  tcl-dev libexpat1-dev libtirpc-dev libdb-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libssl-dev libspdlog-dev libxxhash-dev
  clang libclang-rt-14-dev
  tcl swaks python3-aiosmtpd logrotate libpugixml-dev rapidjson-dev
  libcrypt-dev libpq-dev postgresql openssl doxygen mandoc man-db lintian dpkg-dev fakeroot debhelper
  postfix
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# postfix is a peer of the nubixd benchmark only (its smtp-source, smtp-sink
# and an instance on loopback ports with its own configuration): installed
# unconfigured, so it sets up no mail system of the machine's.
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
