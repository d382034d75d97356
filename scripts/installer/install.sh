#!/bin/sh
# Kelvo Launcher's installer, run by the self-extracting package from the
# folder it unpacked into. Installs for the current user only:
#   the program into ~/.local/opt/kelvo-launcher (or --target DIR),
#   dev.kelvo.launcher.desktop into $XDG_DATA_HOME/applications with the
#   kelvo: link scheme.
# --update is the quiet mode of the launcher's self-update: it prints
# nothing, and only replaces a folder that this installer made.
set -eu

update=0
target=
while [ $# -gt 0 ]; do
  case $1 in
    --update) update=1 ;;
    --target)
      [ $# -ge 2 ] || { echo "kelvo-installer: --target needs a folder" >&2; exit 2; }
      target=$2
      shift
      ;;
    *) echo "kelvo-installer: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "${HOME:-}" ]; then
  echo "kelvo-installer: HOME is not set." >&2
  exit 2
fi
[ -n "$target" ] || target=$HOME/.local/opt/kelvo-launcher
case $target in
  /*) ;;
  *) echo "kelvo-installer: the target must be an absolute path." >&2; exit 2 ;;
esac
case $target in
  *'
'*) echo "kelvo-installer: the target must not hold a line break." >&2; exit 2 ;;
esac

version=$(cat ./.kelvo-install)
if [ "$update" -eq 1 ] && [ ! -f "$target/.kelvo-install" ]; then
  echo "kelvo-installer: $target is not a folder this installer made." >&2
  exit 3
fi

# The new files are put together beside the target and then swapped in, so
# a failure on the way leaves the installed copy as it was.
parent=$(dirname -- "$target")
mkdir -p -- "$parent"
staging=$(mktemp -d "$target.new.XXXXXX")
trap 'rm -rf -- "$staging"' EXIT
for f in kelvo-launcher kelvo-launcher-window.so .kelvo-install; do
  cp -- "./$f" "$staging/$f"
done
if [ -f ./kelvo-test-version ]; then cp -- ./kelvo-test-version "$staging/kelvo-test-version"; fi
chmod 0755 "$staging" "$staging/kelvo-launcher"
chmod 0644 "$staging/kelvo-launcher-window.so" "$staging/.kelvo-install"
if [ -d "$target" ]; then
  old=$(mktemp -d "$target.old.XXXXXX")
  rmdir -- "$old"
  mv -- "$target" "$old"
  mv -- "$staging" "$target"
  rm -rf -- "$old"
else
  mv -- "$staging" "$target"
fi
trap - EXIT

# The desktop entry, the same file the launcher itself keeps up to date at
# each start: the program's path quoted for the Exec key.
apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
case $apps in /*) ;; *) apps=$HOME/.local/share/applications ;; esac
mkdir -p -- "$apps"
exec_path=$(printf '%s' "$target/kelvo-launcher" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
entry=$apps/dev.kelvo.launcher.desktop
cat >"$entry.tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Kelvo Launcher
Comment=Game launcher and mod manager
Exec="$exec_path" %u
Icon=dev.kelvo.launcher
Terminal=false
Categories=Game;
MimeType=x-scheme-handler/kelvo;
StartupWMClass=dev.kelvo.launcher
DESKTOP
mv -f -- "$entry.tmp" "$entry"
if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database -q "$apps" >/dev/null 2>&1 || true; fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default dev.kelvo.launcher.desktop x-scheme-handler/kelvo >/dev/null 2>&1 || true
fi

if [ "$update" -eq 0 ]; then
  echo "Kelvo Launcher $version was installed in $target."
  echo "Start it from your applications menu or with: \"$target/kelvo-launcher\""
fi
