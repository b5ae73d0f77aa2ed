#!/bin/sh
# Seeds for the Keyfiles target: one file per key format, made by ssh-keygen
# and puttygen (putty-tools), plus the VanDyke SSH-2 form built from the
# same key by make_vandyke_seed.py. The first byte of each seed picks the
# target's reader; private files carry their public file after a NUL.
# Usage: make_key_seeds.sh <corpus folder>
set -eu
out=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seed() { # seed <name> <mode byte (octal)> <private file> [public file]
  { printf "\\$2"; cat "$3"; if [ $# -ge 4 ]; then printf '\0'; cat "$4"; fi; } > "$out/$1"
}
ssh-keygen -q -t rsa -b 1024 -m PEM -N '' -C 'seed rsa' -f "$work/rsa"
ssh-keygen -q -t dsa -m PEM -N fuzzpass -C 'seed dsa' -f "$work/dsa"
ssh-keygen -e -f "$work/rsa.pub" > "$work/rsa.rfc"
puttygen "$work/rsa" -O private --ppk-param version=2 -o "$work/rsa.ppk"
puttygen "$work/dsa" --old-passphrase /dev/fd/3 --new-passphrase /dev/fd/3 -O private --ppk-param version=2 \
  -o "$work/dsa.ppk" 3<<P
fuzzpass
P
puttygen "$work/rsa" -O private-sshcom -o "$work/rsa.sshcom"
puttygen "$work/dsa" --old-passphrase /dev/fd/3 --new-passphrase /dev/fd/4 -O private-sshcom \
  -o "$work/dsa.sshcom" 3<<P 4<<Q
fuzzpass
P
fuzzpass
Q
puttygen -q -t rsa1 -b 1024 -C 'seed ssh1' --new-passphrase /dev/null -o "$work/ssh1"
puttygen -q -t rsa1 -b 1024 -C 'seed ssh1 enc' --new-passphrase /dev/fd/3 -o "$work/ssh1enc" 3<<P
fuzzpass
P
python3 "$here/make_vandyke_seed.py" "$work/rsa" > "$work/rsa.vandyke"
python3 "$here/make_vandyke_seed.py" "$work/dsa" fuzzpass > "$work/dsa.vandyke"
puttygen "$work/dsa" --old-passphrase /dev/fd/3 -O private --ppk-param version=2 --new-passphrase /dev/null \
  -o "$work/dsa-plain.ppk" 3<<P
fuzzpass
P
puttygen "$work/rsa" -O private --ppk-param version=2 --new-passphrase /dev/fd/3 -o "$work/rsa-pass.ppk" 3<<P
fuzzpass
P
seed sshcom-rsa 000 "$work/rsa.sshcom" "$work/rsa.pub"
seed sshcom-dsa-pass 000 "$work/dsa.sshcom"
seed vandyke-rsa 001 "$work/rsa.vandyke" "$work/rsa.pub"
seed vandyke-dsa 001 "$work/dsa.vandyke" "$work/dsa.pub"
seed ppk-rsa 002 "$work/rsa.ppk"
seed ppk-rsa-pass 002 "$work/rsa-pass.ppk"
seed ppk-dsa 002 "$work/dsa-plain.ppk"
seed ppk-dsa-pass 002 "$work/dsa.ppk"
seed ssh1 003 "$work/ssh1"
seed ssh1-pass 003 "$work/ssh1enc"
{ printf '\004VANDYKE SSH PRIVATE KEY FILE FORMAT 1.1\n'; tail -c +33 "$work/ssh1"; } > "$out/vandyke-ssh1-header"
seed pem-rsa 005 "$work/rsa" "$work/rsa.rfc"
seed pem-dsa-pass 005 "$work/dsa" "$work/dsa.pub"
seed public-openssh 007 "$work/rsa.pub"
seed public-rfc4716 007 "$work/rsa.rfc"
