#!/bin/sh
# Runs one keyring test program in a private D-Bus session with its own gnome-keyring and home.
# The test's name picks the store: *NoStore* gets no bus at all, *LockedStore* a login keyring
# with a password that nobody can type (no display), every other test an unlocked empty one.
set -eu
export TARVINEX_KEYRING_SESSION=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
case "$*" in
  *--gtest_list_tests*)
    "$@" ;;
  *NoStore*)
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$@" ;;
  *LockedStore*)
    # The first daemon writes the keyring file and is stopped; the second, on a fresh runtime
    # directory so it does not find the first, starts with the keyring locked.
    dbus-run-session -- sh -c '
      printf "locked-pass\n" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
      daemon=$!; i=0
      while [ ! -f "$HOME/.local/share/keyrings/login.keyring" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
      kill $daemon; wait $daemon || true'
    export XDG_RUNTIME_DIR="$scratch/run2"
    mkdir -p "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    dbus-run-session -- sh -c 'gnome-keyring-daemon --start --components=secrets >/dev/null && exec "$@"' sh "$@" ;;
  *)
    dbus-run-session -- sh -c 'printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@" ;;
esac
