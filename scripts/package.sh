#!/usr/bin/env bash
# Builds Kelvo Launcher's Linux release: a self-extracting installer
# (Debian's makeself) that installs per user under ~/.local/opt/kelvo-launcher,
# and its signed update manifest kelvo-update.json.
#
#   bash scripts/package.sh --key KEY.pem [--out DIR] [--repository OWNER/NAME]
#                           [--notes TEXT] [-- CMAKE-ARGS...]
#       a release: configured and built in build-release/ with the tests and
#       their seams off, the update key's public half built in.
#   bash scripts/package.sh --test --version V --key KEY.pem [--out DIR]
#       packs the test build in build/ (nothing is rebuilt) as a stand-in
#       release of version V, for the end-to-end update test.
#
# KEY.pem is the Ed25519 private key that signs the manifest (as written by
# `openssl genpkey -algorithm ed25519`); it is read from that file only.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

test_mode=0
version=
key=
out=
repository=kelvo-launcher/kelvo-launcher
notes=
cmake_args=()
while (($#)); do
  case $1 in
    --test) test_mode=1 ;;
    --version) version=$2; shift ;;
    --key) key=$2; shift ;;
    --out) out=$2; shift ;;
    --repository) repository=$2; shift ;;
    --notes) notes=$2; shift ;;
    --) shift; cmake_args=("$@"); break ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[[ -n $key ]] || { echo "package.sh: --key KEY.pem is required (the manifest's signing key)" >&2; exit 2; }
[[ -f $key ]] || { echo "package.sh: the key file $key does not exist" >&2; exit 2; }
# Paths given are taken from where the script was started.
key=$(realpath -- "$key")
out=$(realpath -m -- "${out:-$repo/dist}")
cd "$repo"
command -v makeself >/dev/null || { echo "package.sh: makeself is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

if ((test_mode)); then
  [[ -n $version ]] || { echo "package.sh: --test needs --version V" >&2; exit 2; }
  build=$(realpath -m -- "${KELVO_BUILD_DIR:-build}")
  for f in kelvo-launcher kelvo-launcher-window.so kelvo-sign-update; do
    [[ -f $build/$f ]] || { echo "package.sh: $build/$f is missing; build the project first" >&2; exit 1; }
  done
  level=1
else
  [[ -z $version ]] || { echo "package.sh: a release has the version it is built as; --version is for --test" >&2; exit 2; }
  version=$(sed -n 's/^inline constexpr std::string_view kBuildVersion = "\(.*\)";$/\1/p' src/core/app_version.hpp)
  [[ -n $version ]] || { echo "package.sh: the build version could not be read" >&2; exit 1; }
  # The public half of the signing key, built into the release so that it
  # accepts exactly the manifests this key signs.
  public_key=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0)
  build=build-release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=OFF \
    -DKELVO_UPDATE_REPOSITORY="$repository" -DKELVO_UPDATE_PUBLIC_KEY="$public_key" "${cmake_args[@]}"
  ninja -C "$build" kelvo-launcher kelvo_window kelvo-sign-update
  # No test seam is compiled into a release: none of the KELVO_TEST_*
  # variables is even named in its programs.
  for f in kelvo-launcher kelvo-launcher-window.so; do
    if grep -q -a 'KELVO_TEST_' "$build/$f"; then
      echo "package.sh: $build/$f still reads KELVO_TEST_* variables" >&2
      exit 1
    fi
  done
  level=9
fi

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/kelvo-launcher
mkdir -p "$stage"
objcopy --strip-debug "$build/kelvo-launcher" "$stage/kelvo-launcher"
objcopy --strip-debug "$build/kelvo-launcher-window.so" "$stage/kelvo-launcher-window.so"
cp scripts/installer/install.sh "$stage/install.sh"
printf '%s\n' "$version" >"$stage/.kelvo-install"
if ((test_mode)); then printf '%s\n' "$version" >"$stage/kelvo-test-version"; fi

installer_name=kelvo-launcher-$version.run
makeself --quiet --nox11 --gzip --complevel "$level" --sha256 "$stage" "$out/$installer_name" \
  "Kelvo Launcher $version" ./install.sh

"$build/kelvo-sign-update" --key "$key" --installer "$out/$installer_name" --version "$version" \
  --url "https://github.com/$repository/releases/download/app-v$version/$installer_name" \
  --description "$notes" --repository "$repository" --output "$out/kelvo-update.json"
echo "package.sh: $out/$installer_name and $out/kelvo-update.json"
