#!/usr/bin/env bash
# The Debian package installed with dpkg -i, run, and removed again. Changes the machine, so it
# runs only as root (CI's throw-away machine) and skips (status 77) elsewhere, and also where a
# kesto package or any of the package's files is already there: it never replaces an installation.
#   package_install_test.sh <folder holding the one kesto_*.deb>
# Proves: dpkg installs it with its dependencies met and its files match their md5sums; kestodesk
# is on the path; the installed backend runs, creates the user's data folder and answers /health;
# removing the package leaves no file or folder of its own behind, and the user's data folder
# stays.
set -euo pipefail

dir="$(cd "${1:?usage: package_install_test.sh <folder with the package>}" && pwd)"
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root (CI runs this test)"
for tool in dpkg dpkg-deb dpkg-query curl python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps)"; exit 1; }
done
shopt -s nullglob
debs=("$dir"/kesto_*.deb)
shopt -u nullglob
[ "${#debs[@]}" -eq 1 ] || { echo "FAIL: want one kesto_*.deb in $dir, found ${#debs[@]}"; exit 1; }
deb="${debs[0]}"

if dpkg-query -W -f='${db:Status-Status}' kesto 2>/dev/null | grep -qv '^not-installed$'; then
  skip "a kesto package is already on this machine"
fi
mapfile -t files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
mapfile -t dirs < <(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ { sub(/^\./, "", $6); sub(/\/$/, "", $6); if ($6 != "") print $6 }')
for f in "${files[@]}"; do
  [ ! -e "$f" ] || skip "$f is already on this machine"
done
# The package's own folders: those that are not there before it is installed.
new_dirs=()
for d in "${dirs[@]}"; do
  [ -e "$d" ] || new_dirs+=("$d")
done

work="$(mktemp -d /tmp/kesto-install-test-XXXXXX)"
installed=0
sidecar_pid=""
cleanup() {
  [ -n "$sidecar_pid" ] && kill "$sidecar_pid" 2>/dev/null || true
  [ "$installed" -eq 1 ] && dpkg_locked --purge kesto >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
pass() { echo "ok: $*"; }

# dpkg refuses to run while another dpkg or apt holds its lock; wait for it rather than fail. Each
# run is bounded, so that the test ends by itself (and removes the package) before CTest's limit.
dpkg_locked() {
  local out status
  for ((try = 0; try < 60; try++)); do
    status=0
    out="$(timeout 180 dpkg "$@" 2>&1)" || status=$?
    if [ "$status" -ne 0 ] && grep -q "lock.*locked\|locked by another process" <<<"$out"; then
      sleep 1
      continue
    fi
    echo "$out"
    return "$status"
  done
  echo "$out"
  return 1
}

# --- install ---------------------------------------------------------------------------------------
installed=1
dpkg_locked -i "$deb" >"$work/install.log" || fail "dpkg -i failed: $(cat "$work/install.log")"
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' kesto)" = "ii " ] ||
  fail "kesto is not installed and configured: $(dpkg-query -W -f='${db:Status-Abbrev}' kesto)"
verify="$(timeout 120 dpkg -V kesto)" || fail "dpkg -V failed"
[ -z "$verify" ] || fail "installed files differ from their md5sums: $verify"
[ "$(PATH=/usr/local/bin:/usr/bin:/bin command -v kestodesk)" = /usr/bin/kestodesk ] ||
  fail "kestodesk is not on the path"
for f in "${files[@]}"; do
  [ -f "$f" ] || fail "$f was not installed"
done
pass "dpkg -i installed ${#files[@]} files; dpkg -V finds them intact; kestodesk is on the path"

# --- the installed backend runs and keeps the user's data ------------------------------------------
home="$work/home"
mkdir -p "$home"
mkfifo "$work/out"
(
  cd "$home"
  exec env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
    LSAN_OPTIONS="${LSAN_OPTIONS:-}" \
    KESTO_REFGENE_URL=http://127.0.0.1:9/refGene.txt.gz KESTO_SNPEDIA_API_URL=http://127.0.0.1:9/api.php \
    KESTO_EUTILS_BASE_URL=http://127.0.0.1:9/eutils KESTO_LOCAL_BASE_URL=http://127.0.0.1:9/v1 \
    /usr/bin/kesto-sidecar >"$work/out" 2>"$work/sidecar.err"
) &
sidecar_pid=$!
exec 3<"$work/out"
IFS= read -r -t 60 line <&3 || fail "the installed backend announced no port: $(tail -n 20 "$work/sidecar.err")"
[[ "$line" =~ ^KESTO_PORT=([0-9]+)$ ]] || fail "unexpected first line: $line"
port="${BASH_REMATCH[1]}"
cat <&3 >/dev/null &
health="$(curl -sS --max-time 10 -w '\n%{http_code}' "http://127.0.0.1:$port/health")" || fail "/health did not answer"
[ "$(tail -n 1 <<<"$health")" = 200 ] || fail "/health answered $(tail -n 1 <<<"$health")"
python3 -c 'import json,sys; sys.exit(0 if json.loads(sys.argv[1]).get("ok") is True else 1)' "$(head -n -1 <<<"$health")" ||
  fail "unexpected /health answer: $health"
kill -TERM "$sidecar_pid"
status=0
wait "$sidecar_pid" || status=$?
sidecar_pid=""
exec 3<&-
[ "$status" -eq 0 ] || fail "the installed backend ended with status $status: $(tail -n 40 "$work/sidecar.err")"
! grep -E "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:" "$work/sidecar.err" ||
  fail "the installed backend printed a sanitizer report"
[ -d "$home/.kesto" ] || fail "the backend made no data folder in $home/.kesto"
find "$home/.kesto" | sort >"$work/data-before"
pass "the installed kesto-sidecar answered /health, made the data folder and ended with status 0"

# --- remove ----------------------------------------------------------------------------------------
dpkg_locked --remove kesto >"$work/remove.log" || fail "dpkg --remove failed: $(cat "$work/remove.log")"
left=()
for f in "${files[@]}"; do
  [ ! -e "$f" ] || left+=("$f")
done
for d in "${new_dirs[@]}"; do
  [ ! -e "$d" ] || left+=("$d/")
done
[ "${#left[@]}" -eq 0 ] || fail "removal left behind: ${left[*]}"
dpkg_locked --purge kesto >"$work/purge.log" || fail "dpkg --purge failed: $(cat "$work/purge.log")"
installed=0
[ "$(dpkg-query -W -f='${db:Status-Status}' kesto 2>/dev/null || echo not-installed)" = not-installed ] ||
  fail "dpkg still records kesto after the purge"
find "$home/.kesto" 2>/dev/null | sort | cmp -s - "$work/data-before" || fail "the user's data folder changed on removal"
pass "removal left no file or folder of the package (${#files[@]} files and the ${#new_dirs[@]} new folder(s)); the data folder stays"
echo "PASS"
