#!/bin/sh
# The round trip's git commands in the same order, with nothing around them:
# the baseline that bench/roundtrip.sh times the verification program against.
set -eu
work=$(mktemp -d "${TMPDIR:-/tmp}/qev-plain-XXXXXX")
trap 'rm -rf "$work"' EXIT
remote=$work/fake-remote.git a=$work/clone-a b=$work/clone-b
email=qev-test@example.invalid name=qev-test

git --version >/dev/null
git init -q --bare --initial-branch=main "$remote"
git clone -q "$remote" "$a" 2>/dev/null
git -C "$a" config user.email "$email"
git -C "$a" config user.name "$name"
branch=$(git -C "$a" symbolic-ref --short HEAD)
printf 'from A\n' > "$a/alpha.txt"
git -C "$a" add alpha.txt
git -C "$a" -c user.email="$email" -c user.name="$name" commit -q -m "add alpha"
git -C "$a" rev-parse --short HEAD >/dev/null
git -C "$a" push -q origin "$branch"
git -C "$remote" log "$branch" --oneline | grep -q "add alpha"
git clone -q "$remote" "$b"
git -C "$b" config user.email "$email"
git -C "$b" config user.name "$name"
printf 'from B\n' > "$b/beta.txt"
git -C "$b" add beta.txt
git -C "$b" -c user.email="$email" -c user.name="$name" commit -q -m "add beta"
git -C "$b" rev-parse --short HEAD >/dev/null
git -C "$b" push -q origin "$branch"
git -C "$a" stash --include-untracked >/dev/null
git -C "$a" fetch -q origin "$branch"
git -C "$a" rebase -q -X theirs "origin/$branch"
test -f "$a/beta.txt"
