#!/usr/bin/env bash
# The Debian package, unpacked into a throw-away folder (dpkg-deb -x) and started from there.
#   package_test.sh <folder holding the one kesto_*.deb>
# Proves: the package holds exactly the installation's files, owned by root, with md5sums that
# match and no maintainer scripts; its Depends names exactly the packages of the libraries its
# programs load; the launcher entry, the AppStream metadata and the icons are valid and agree
# with each other and with the committed screenshots; and the unpacked kestodesk, started under
# Xvfb from a folder whose path has a space in it, starts the kesto-sidecar unpacked beside it,
# which answers /health, and both end cleanly (status 0, no sanitizer report) on SIGTERM.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if [ "${KESTO_PACKAGE_TEST_INNER:-}" != "1" ]; then
  dir="$(cd "${1:?usage: package_test.sh <folder with the package>}" && pwd)"
  for tool in xvfb-run dbus-run-session dpkg-deb dpkg-query desktop-file-validate appstreamcli readelf \
    ldconfig strace curl python3; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps)"; exit 1; }
  done
  export KESTO_PACKAGE_TEST_INNER=1 KESTO_PACKAGE_TEST_DIR="$dir"
  exec xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" dbus-run-session -- "$0"
fi

shopt -s nullglob
debs=("$KESTO_PACKAGE_TEST_DIR"/kesto_*.deb)
shopt -u nullglob
[ "${#debs[@]}" -eq 1 ] || { echo "FAIL: want one kesto_*.deb in $KESTO_PACKAGE_TEST_DIR, found ${#debs[@]}"; exit 1; }
deb="${debs[0]}"

work="$(mktemp -d /tmp/kesto-package-test-XXXXXX)"
shell_pid=""
strace_pid=""
cleanup() {
  for pid in "$strace_pid" "$shell_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  # The web engine's helper processes can still be writing their caches for a moment after the
  # shell has gone: try again briefly, and never fail the test over its temporary folder.
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$work" 2>/dev/null && break; sleep 0.2; done
  true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  if [ -s "$work/shell.err" ]; then
    echo "--- kestodesk stderr (last lines)"
    tail -n 60 "$work/shell.err"
  fi
  exit 1
}
pass() { echo "ok: $*"; }

# shellcheck source=../shell/wait.sh
source "$here/../shell/wait.sh"

echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

# --- the control archive: control and md5sums, no maintainer scripts ----------------------------
members="$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')"
[ "$members" = "control md5sums " ] ||
  fail "the control archive holds '$members': a maintainer script needs a test of its own here"
for field in Package Version Architecture Maintainer Installed-Size Depends Section Priority Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the control file has no $field"
done
[ "$(dpkg-deb -f "$deb" Package)" = kesto ] || fail "the package is not named kesto"
[ "$(basename "$deb")" = "kesto_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb" ] ||
  fail "the file name $(basename "$deb") does not follow the control file"
pass "control archive: control and md5sums only; the control file names every field"

# --- the files: exactly the installation, owned by root ---------------------------------------------
expected="$(sort <<'EOF'
usr/bin/kesto-sidecar
usr/bin/kestodesk
usr/share/applications/com.kestodesk.app.desktop
usr/share/doc/kesto/changelog.gz
usr/share/doc/kesto/copyright
usr/share/icons/hicolor/128x128/apps/kesto.png
usr/share/icons/hicolor/256x256/apps/kesto.png
usr/share/icons/hicolor/32x32/apps/kesto.png
usr/share/icons/hicolor/scalable/apps/kesto.svg
usr/share/man/man1/kesto-sidecar.1.gz
usr/share/man/man1/kestodesk.1.gz
usr/share/metainfo/com.kestodesk.app.metainfo.xml
EOF
)"
listing="$(dpkg-deb -c "$deb")"
actual="$(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' <<<"$listing" | sort)"
[ "$actual" = "$expected" ] || fail "the package's files differ from the installation's: $(diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | tr '\n' ' ')"
! awk '{ print $2 }' <<<"$listing" | grep -qv '^root/root$' || fail "a file is not owned by root: $listing"
! awk '$1 !~ /^d/ && $1 !~ /^-rw-r--r--$/ && $1 !~ /^-rwxr-xr-x$/' <<<"$listing" | grep -q . ||
  fail "a file has an unusual mode: $(awk '$1 !~ /^d/ && $1 !~ /^-rw-r--r--$/ && $1 !~ /^-rwxr-xr-x$/' <<<"$listing")"
pass "the package holds the installation's $(wc -l <<<"$expected") files, all root's, with usual modes"

# --- unpacked into a throw-away folder: md5sums match ---------------------------------------------
unpacked="$work/any folder/kesto"
mkdir -p "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
dpkg-deb -e "$deb" "$work/control"
(cd "$unpacked" && md5sum --quiet -c "$work/control/md5sums") || fail "md5sums do not match the files"
[ "$(wc -l <"$work/control/md5sums")" -eq "$(wc -l <<<"$expected")" ] || fail "md5sums does not list every file"
pass "unpacked into '$unpacked'; md5sums match every file"

# --- Depends: the packages of the programs' shared libraries, no more, no fewer --------------------
# The packages that hold the libraries the programs load (NEEDED), each found by any of its names:
# /lib is /usr/lib on merged systems, while dpkg records the path the package shipped. One
# dpkg-query for all of them, as each call reads dpkg's whole database.
for program in "$unpacked/usr/bin/kestodesk" "$unpacked/usr/bin/kesto-sidecar"; do
  ! readelf -S "$program" | grep -q '\.symtab' || fail "$(basename "$program") is not stripped"
done
mapfile -t sonames < <(for program in "$unpacked/usr/bin/kestodesk" "$unpacked/usr/bin/kesto-sidecar"; do
  readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
done | sort -u)
[ "${#sonames[@]}" -gt 0 ] || fail "the programs name no shared library"
ldcache="$(ldconfig -p)"
declare -A names_of=()
all_names=()
for soname in "${sonames[@]}"; do
  path="$(awk -v so="$soname" '$1 == so && /x86-64/ && !found { print $NF; found = 1 }' <<<"$ldcache")"
  [ -n "$path" ] || fail "the programs need $soname, which this machine does not have"
  real="$(readlink -f "$path")"
  names_of[$soname]="$real ${real#/usr} $(dirname "$path")/$(basename "$real") /usr$path $path"
  read -ra names <<<"${names_of[$soname]}"
  all_names+=("${names[@]}")
done
declare -A owner_of_path=()
while IFS= read -r line; do
  [[ "$line" == diversion* ]] && continue
  owners="${line%%: /*}"
  owner="${owners%%,*}"
  owner_of_path[${line#*: }]="${owner%%:*}"
done < <(dpkg-query -S "${all_names[@]}" 2>/dev/null || true)
declare -A needed_packages=()
for soname in "${sonames[@]}"; do
  owner=""
  read -ra names <<<"${names_of[$soname]}"
  for name in "${names[@]}"; do
    owner="${owner_of_path[$name]:-}"
    [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package holds $soname (${names_of[$soname]})"
  needed_packages[$owner]=1
done
declare -A depends_packages=()
IFS=',' read -ra clauses <<<"$(dpkg-deb -f "$deb" Depends)"
for clause in "${clauses[@]}"; do
  name="$(sed 's/^ *//; s/[ (|].*//' <<<"$clause")"
  depends_packages[$name]=1
  [ -n "${needed_packages[$name]:-}" ] || fail "Depends names $name, whose libraries the programs do not load"
done
for name in "${!needed_packages[@]}"; do
  [ -n "${depends_packages[$name]:-}" ] || fail "the programs load a library of $name, which Depends does not name"
done
pass "Depends names exactly the ${#needed_packages[@]} packages whose libraries the programs load; both programs are stripped"

# --- launcher entry, AppStream metadata, icons, documentation --------------------------------------
share="$unpacked/usr/share"
desktop_file="$share/applications/com.kestodesk.app.desktop"
metainfo="$share/metainfo/com.kestodesk.app.metainfo.xml"
desktop-file-validate "$desktop_file" || fail "desktop-file-validate rejects the launcher entry"
appstreamcli validate --no-net --no-color "$metainfo" >"$work/appstream.log" 2>&1 ||
  fail "appstreamcli rejects the metadata: $(cat "$work/appstream.log")"
python3 - "$desktop_file" "$metainfo" "$share/icons/hicolor" "$root/packaging/screenshots" <<'PY' ||
import configparser, os, struct, sys, xml.etree.ElementTree as ET
desktop_file, metainfo, hicolor, shots = sys.argv[1:]
entry = configparser.ConfigParser(interpolation=None)
entry.optionxform = str
entry.read(desktop_file, encoding='utf-8')
entry = entry['Desktop Entry']
component = ET.parse(metainfo).getroot()
problems = []
def png_size(path):
    with open(path, 'rb') as f:
        head = f.read(24)
    if head[:8] != b'\x89PNG\r\n\x1a\n':
        return None
    return struct.unpack('>II', head[16:24])
# The entry starts the program on the path and names an icon the theme has, at the size of its folder.
if entry.get('Exec', '').split()[0] != 'kestodesk':
    problems.append('Exec is not kestodesk: ' + entry.get('Exec', ''))
icon = entry.get('Icon', '')
for size in ('32x32', '128x128', '256x256'):
    path = os.path.join(hicolor, size, 'apps', icon + '.png')
    want = tuple(int(n) for n in size.split('x'))
    if not os.path.exists(path):
        problems.append(f'no {size} icon named {icon}')
    elif png_size(path) != want:
        problems.append(f'the {size} icon is {png_size(path)}')
if not os.path.exists(os.path.join(hicolor, 'scalable', 'apps', icon + '.svg')):
    problems.append(f'no scalable icon named {icon}')
# The metadata belongs to this entry and this program.
if component.findtext('launchable') != os.path.basename(desktop_file):
    problems.append('the launchable is not ' + os.path.basename(desktop_file))
if component.findtext('id') + '.desktop' != os.path.basename(desktop_file):
    problems.append('the entry is not named after the component id ' + component.findtext('id'))
if component.findtext('name') != entry.get('Name'):
    problems.append('the names differ: ' + component.findtext('name') + ' / ' + entry.get('Name'))
if component.findtext('provides/binary') != 'kestodesk':
    problems.append('the metadata does not provide the binary kestodesk')
for tag in ('summary', 'description', 'project_license', 'metadata_license', 'content_rating', 'releases/release'):
    if component.find(tag) is None:
        problems.append('the metadata has no ' + tag)
# Each screenshot is a committed file of the size the metadata states.
images = component.findall('screenshots/screenshot/image')
if not images:
    problems.append('the metadata has no screenshots')
for image in images:
    name = os.path.basename(image.text.strip())
    path = os.path.join(shots, name)
    if not os.path.exists(path):
        problems.append(f'screenshot {name} is not in packaging/screenshots')
        continue
    want = (int(image.get('width')), int(image.get('height')))
    if png_size(path) != want:
        problems.append(f'screenshot {name} is {png_size(path)}, the metadata says {want}')
if problems:
    print('\n'.join(problems))
sys.exit(1 if problems else 0)
PY
  fail "the launcher entry, metadata, icons and screenshots disagree (above)"
doc="$share/doc/kesto"
for piece in "SQLCipher" "ZETETIC LLC" "Inter" "JetBrains Mono" "OFL-1.1" "License: proprietary"; do
  grep -q "$piece" "$doc/copyright" || fail "the copyright file does not mention $piece"
done
[ "$(gzip -dc "$doc/changelog.gz" | sed -n '1s/^kesto (\([^)]*\)).*/\1/p')" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "the changelog's latest entry is not the package's version"
for page in kestodesk kesto-sidecar; do
  grep -q "^\.SH NAME" <(gzip -dc "$share/man/man1/$page.1.gz") || fail "no manual page for $page"
done
pass "launcher entry and AppStream metadata validate; icons, screenshots, copyright, changelog and manual pages are in place"

# --- the unpacked kestodesk starts the unpacked backend --------------------------------------------
home="$work/home"
mkdir -p "$home" "$work/run"
chmod 700 "$work/run"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$work/run"
export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
# The test's package is made from the sanitizer build. The backend's standard error goes to the
# shell, which discards it, so reports go to files. No leak checker: GTK and WebKit keep memory
# until exit, and the backend runs under ptrace below.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$work/sanitizer" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$work/sanitizer"
# No outside service is reachable from a test: every one points at a closed local port.
export KESTO_REFGENE_URL=http://127.0.0.1:9/refGene.txt.gz KESTO_SNPEDIA_API_URL=http://127.0.0.1:9/api.php \
  KESTO_EUTILS_BASE_URL=http://127.0.0.1:9/eutils KESTO_LOCAL_BASE_URL=http://127.0.0.1:9/v1
unset KESTO_PARENT_PID KESTO_OLLAMA_LIB KESTO_DESK_TEST_PROBE

cd "$work"
"$unpacked/usr/bin/kestodesk" >"$work/shell.out" 2>"$work/shell.err" &
shell_pid=$!
sidecar_child() { pgrep -P "$shell_pid" -x kesto-sidecar; }
wait_for 60 sidecar_child || fail "kestodesk started no kesto-sidecar"
sidecar_pid="$(sidecar_child)"
[ "$(readlink "/proc/$sidecar_pid/exe")" = "$unpacked/usr/bin/kesto-sidecar" ] ||
  fail "the backend is $(readlink "/proc/$sidecar_pid/exe"), not the unpacked package's"
strace -q -e trace=none -e signal=none -p "$sidecar_pid" -o "$work/sidecar.strace" &
strace_pid=$!
wait_for 10 sh -c "grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/$sidecar_pid/status" ||
  fail "cannot watch the backend's exit"

# The port the backend listens on: the listening TCP socket among its descriptors.
listening_port() {
  python3 - "$sidecar_pid" <<'PY'
import os, sys
pid = sys.argv[1]
inodes = set()
for fd in os.listdir(f'/proc/{pid}/fd'):
    try:
        target = os.readlink(f'/proc/{pid}/fd/{fd}')
    except OSError:
        continue
    if target.startswith('socket:['):
        inodes.add(target[8:-1])
for line in open('/proc/net/tcp').read().splitlines()[1:]:
    f = line.split()
    if f[3] == '0A' and f[9] in inodes and f[1].startswith('0100007F:'):
        print(int(f[1].split(':')[1], 16))
        sys.exit(0)
sys.exit(1)
PY
}
wait_for 60 listening_port || fail "the backend listens on no loopback port"
port="$(listening_port)"
health="$(curl -sS --max-time 10 -w '\n%{http_code}' "http://127.0.0.1:$port/health")" ||
  fail "/health did not answer on port $port"
[ "$(tail -n 1 <<<"$health")" = 200 ] || fail "/health answered $(tail -n 1 <<<"$health")"
python3 -c 'import json,sys; sys.exit(0 if json.loads(sys.argv[1]).get("ok") is True else 1)' "$(head -n -1 <<<"$health")" ||
  fail "unexpected /health answer: $health"
pass "the unpacked kestodesk started the unpacked kesto-sidecar (pid $sidecar_pid), which answers /health on port $port"

kill -TERM "$shell_pid"
wait_for 30 gone "$shell_pid" || fail "kestodesk did not end on SIGTERM"
status=0
wait "$shell_pid" || status=$?
shell_pid=""
[ "$status" -eq 0 ] || fail "kestodesk ended with status $status"
wait_for 30 gone "$sidecar_pid" || fail "the backend outlived kestodesk"
wait "$strace_pid" 2>/dev/null || true
strace_pid=""
grep -q '^+++ exited with 0 +++' "$work/sidecar.strace" ||
  fail "the backend did not end with status 0: $(tail -n 3 "$work/sidecar.strace")"
shopt -s nullglob
reports=("$work"/sanitizer.*)
shopt -u nullglob
[ "${#reports[@]}" -eq 0 ] || fail "sanitizer report: $(cat "${reports[@]}" | head -n 60)"
! grep -E "ERROR: AddressSanitizer|runtime error:" "$work/shell.err" || fail "kestodesk printed a sanitizer report"
pass "SIGTERM ended kestodesk (status 0), and the backend with status 0; no sanitizer report"
echo "PASS"
