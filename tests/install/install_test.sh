#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the program, the example configuration and
# the user unit land where they should, the unit names the prefix's program, and
# systemd-analyze accepts the unit (skipped, status 77, where it is absent).
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

[[ -x "$prefix/bin/quellmir" ]] || fail "bin/quellmir missing or not executable"
cmp -s "$source/config/default.yaml" "$prefix/share/quellmir/default.yaml" ||
  fail "share/quellmir/default.yaml is not config/default.yaml"
unit="$prefix/lib/systemd/user/quellmir.service"
[[ -f "$unit" ]] || fail "lib/systemd/user/quellmir.service missing"

for line in \
  "ExecStart=$prefix/bin/quellmir -c %h/.config/quellmir/config.yaml" \
  "Restart=on-failure" "NoNewPrivileges=yes" "PrivateTmp=yes" "ProtectSystem=strict" \
  "ReadWritePaths=%h/.config/quellmir" "WorkingDirectory=%h/.config/quellmir" \
  "WantedBy=default.target"; do
  grep -qxF -- "$line" "$unit" || fail "the unit lacks the line: $line"
done
if grep -q '@' "$unit"; then fail "the unit has an unreplaced placeholder: $(grep '@' "$unit")"; fi

# The installed program runs, and accepts the installed example.
[[ "$("$prefix/bin/quellmir" --version)" == "quellmir "* ]] || fail "installed program does not run"
"$prefix/bin/quellmir" --check-config -c "$prefix/share/quellmir/default.yaml" >/dev/null ||
  fail "the installed example configuration does not pass --check-config"

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze not found (Debian package systemd); the unit was not verified"
  exit 77
fi
# Offline check of the unit's syntax, directives and ExecStart program.
if ! out=$(systemd-analyze verify "$unit" 2>&1); then
  echo "$out" >&2
  fail "systemd-analyze verify refused the unit"
fi
if [[ -n "$out" ]]; then
  echo "$out" >&2
  fail "systemd-analyze verify warned about the unit"
fi
echo "install layout and unit ok"
