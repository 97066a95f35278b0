#!/bin/sh
# Runs a test or benchmark program (as root) in its own network and mount namespaces, entered by
# the caller with `unshare -n -m`: only the loopback device, brought up, and a hosts file that
# sends the speech provider's host name ($TARVINEX_SPEECH_HOST) to 127.0.0.1, bound over
# /etc/hosts inside the namespace only. Then the program runs in the private secret-store session
# of the keyring tests.
set -eu
export TARVINEX_SPEAK_NETNS=1
ip link set lo up
hosts=$(mktemp)
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$TARVINEX_SPEECH_HOST" > "$hosts"
mount --bind "$hosts" /etc/hosts
rm -f "$hosts"
exec "$(dirname "$0")/../../provider/testdata/keyring-session.sh" "$@"
