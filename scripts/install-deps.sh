#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and
# non-interactive; run as root on Debian 12.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libsimdjson-dev libfmt-dev
  libboost1.81-dev libboost-url1.81-dev
  libzip-dev libarchive-dev libssh-dev libbrotli-dev brotli libtomlplusplus-dev zlib1g-dev
  libssl-dev openssl
  libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev libsecret-1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs
  openjdk-17-jdk-headless
  openssh-server openssh-client
  chromium xvfb xauth dbus-x11 libxtst-dev
  dbus gnome-keyring
  clamav
  # the social backend's test stack: the server (run by the tests as the
  # unprivileged postgres user) and libpq for the gateway
  postgresql libpq-dev
  curl ca-certificates
  # the Linux installer (scripts/package.sh)
  makeself
  # the benchmark scripts only (bench/): GNU time for peak memory, Python for the drivers,
  # bsdtar as the pack extraction's yardstick
  time python3 libarchive-tools
  # zip as the modpack export's yardstick (bench/export_bench), unzip to read
  # exported archives back in the window's end-to-end test
  zip unzip
  # the FiveM freeplay resource's scripts run against stubbed natives
  lua5.4 lua-dkjson
  # the title bar's test in the WebKitGTK window: a window manager under Xvfb
  # (plain Xvfb has none, so nothing would move or maximise), real pointer
  # events, and the window's state and geometry read back
  openbox xdotool x11-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm may come from the npm registry itself (newer than Debian's); Debian's
# package only when no npm is on PATH.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: these packages are missing and need root: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Deno from the npm registry, for the social backend's edge functions in the
# test stack.
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ -f "$root/supabase/package-lock.json" && ! -x "$root/supabase/node_modules/.bin/deno" ]]; then
  (cd "$root/supabase" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The SFTP tests' accounts: the tests start a real sshd of their own that
# logs these users in with a password made here once (a root-only file); they
# may use SFTP only and have no shell. /run/sshd is sshd's privilege
# separation folder.
if [[ $(id -u) -eq 0 ]]; then
  mkdir -p /run/sshd
  install -d -m 0700 /var/lib/kelvo-tests
  sftp_secret=/var/lib/kelvo-tests/sftp-password
  [[ -s $sftp_secret ]] || (umask 077 && openssl rand -hex 24 >"$sftp_secret")
  for sftp_user in kelvo-sftp kelvo.95dd8701; do
    id -u "$sftp_user" >/dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$sftp_user"
    echo "$sftp_user:$(cat "$sftp_secret")" | chpasswd
  done
fi
echo "install-deps: all packages present"
