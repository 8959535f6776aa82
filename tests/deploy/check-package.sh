#!/usr/bin/env bash
# Builds the Debian package from a finished build folder and checks it as an operator would
# meet it: its name, its files and their modes, the conffile, the control fields, lintian
# (errors fail; warnings are printed), and the installed binary run from a throwaway root.
# Usage: check-package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "check-package: $*" >&2; exit 1; }
for tool in cpack dpkg-deb dpkg lintian; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack --config CPackConfig.cmake -B "$work/out") >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}

version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "planwright_${version}_${arch}.deb" ] ||
  fail "file name $(basename "$deb") is not planwright_${version}_${arch}.deb"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "wrong Architecture"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libmongoc-1.0-0 libsystemd0 libcurl4 libc6; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

# Mode, owner and path of every regular file; directories are checked for owner only.
listing=$(dpkg-deb -c "$deb")
expect_file() {
  local mode=$1 path=$2
  grep -qE "^${mode} root/root +[0-9]+ [0-9-]+ [0-9:]+ \./${path}\$" <<<"$listing" ||
    fail "no ${mode} root/root ./${path} in:"$'\n'"$listing"
}
expect_file -rwxr-xr-x usr/bin/planwright
expect_file -rwxr-xr-x usr/bin/vstp-publish
expect_file -rwxr-xr-x usr/bin/planwright-deadletters
expect_file -rwxr-xr-x usr/bin/planwright-cif
expect_file -rwxr-xr-x usr/bin/planwright-timetable
expect_file -rw-r--r-- lib/systemd/system/planwright.service
expect_file -rw-r--r-- lib/systemd/system/planwright-cif.service
expect_file -rw-r--r-- lib/systemd/system/planwright-cif.timer
expect_file -rw-r--r-- lib/systemd/system/planwright-timetable.service
expect_file -rw------- etc/planwright/planwright.env
for doc in README.md architecture.md copyright changelog.gz; do
  expect_file -rw-r--r-- "usr/share/doc/planwright/$doc"
done
expect_file -rw-r--r-- usr/share/man/man8/planwright.8.gz
expect_file -rw-r--r-- usr/share/man/man1/vstp-publish.1.gz
expect_file -rw-r--r-- usr/share/man/man1/planwright-deadletters.1.gz
expect_file -rw-r--r-- usr/share/man/man1/planwright-cif.1.gz
expect_file -rw-r--r-- usr/share/man/man1/planwright-timetable.1.gz
for f in scrape.yml alerts.yml alerts_test.yml; do
  expect_file -rw-r--r-- "usr/share/planwright/prometheus/$f"
done
files=$(grep -c '^-' <<<"$listing")
[ "$files" -eq 23 ] || fail "expected 23 files, found $files:"$'\n'"$listing"
if grep -v ' root/root ' <<<"$listing" | grep -q .; then fail "an entry not owned by root"; fi
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "/etc/planwright/planwright.env" ] ||
  fail "the settings file is not the one conffile"

# Errors fail; the warnings left are explained in README.md.
lintian_out=$(lintian --fail-on none "$deb" 2>/dev/null) || fail "lintian did not run"
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q '^E:' <<<"$lintian_out"; then fail "lintian reported errors"; fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
bash "$(dirname "$0")/check-unit.sh" "$root/lib/systemd/system/planwright.service" >/dev/null
bash "$(dirname "$0")/check-cif-units.sh" "$root/lib/systemd/system" >/dev/null
bash "$(dirname "$0")/check-timetable-unit.sh" "$root/lib/systemd/system" >/dev/null
# Production runs durable, though the binary's own default is off.
grep -qx 'DYB_NROD_DURABLE=on' "$root/etc/planwright/planwright.env" ||
  fail "the settings file does not turn the durable mode on"

# The installed binary, with its libraries from the system, on its configuration-error path.
mkdir "$work/conf"
rc=0
out=$(env -i DYB_CONF_DIR="$work/conf" "$root/usr/bin/planwright" 2>"$work/stderr") || rc=$?
[ "$rc" -eq 0 ] || fail "installed binary exited $rc: $(cat "$work/stderr")"
[ "$(wc -l <<<"$out")" -eq 1 ] && [[ "$out" == "Error loading configuration Failed to load configuration: "* ]] ||
  fail "installed binary printed: $out"
# The version it logs is the package's, pre-release label and all.
logged=$(env -i DYB_CONF_DIR="$work/conf" DYB_NROD_USER=u DYB_NROD_PASS=p DYB_DB_USER=u \
  DYB_DB_PASS=p DYB_DB_HOST=127.0.0.1 DYB_DB_PORT=1 DYB_VSTP_ON=off \
  timeout -s KILL 3 "$root/usr/bin/planwright" 2>&1 >/dev/null | grep -o 'Initialised Daybrook planwright .*' || true)
[ "$logged" = "Initialised Daybrook planwright ${version/\~/-}" ] ||
  fail "the installed binary logs '$logged' for package version $version"
echo "package ok: $(basename "$deb")"
