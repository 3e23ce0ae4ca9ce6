#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a temporary root, lays out the state directory and the
# admin token the way postinst does (inside that root), and checks the installed server: the
# korvane-server and korvanectl commands on PATH and their manual pages, the dashboard's files
# where the server serves them from, lintian with no error or warning and the hardening flags in
# place; started through PATH (and so through its link) it reads the configuration from the /etc
# file, serves on loopback, logs a user in, writes its report into the state directory, answers
# korvanectl and the dashboard on its admin listener and stops on SIGTERM.
#
# Usage: packaging/test-package.sh [build-dir]   (default: build-package; an existing build
# directory is reused as it is configured)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-package}
case $build in /*) ;; *) build=$PWD/$build ;; esac

work=$(mktemp -d)
server_pid=
passed=0

stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    [ -d "/proc/$server_pid" ] || break
    sleep 0.1
  done
  [ ! -d "/proc/$server_pid" ] || kill -KILL "$server_pid" 2>/dev/null || true
  server_pid=
}
cleanup() {
  exec 3>&- 4>&-
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "package: $passed passed, 1 failed"
  exit 1
}
ok() {
  passed=$((passed + 1))
  echo "ok: $*"
}

# --- build the package
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -DSERVER_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target korvane-server korvanectl >/dev/null
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB"
}
debs=("$work"/out/*.deb)
[ -f "${debs[0]}" ] || fail "no .deb produced"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = korvane-server ] || fail "package name"
ok "cpack built $(basename "$deb")"

# --- what the package holds
root=$work/root
control=$work/control
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"
bin=$root/usr/lib/korvane-server/korvane-server
conf=$root/etc/korvane-server/korvaneServer.conf
sample=$root/usr/lib/korvane-server/korvaneServer.conf.sample
unit=$root/usr/lib/systemd/system/korvane-server.service
[ -x "$bin" ] || fail "binary missing at /usr/lib/korvane-server/korvane-server"
[ -f "$unit" ] || fail "systemd unit missing"
[ -f "$sample" ] || fail "sample configuration missing"
[ -f "$conf" ] || fail "live configuration missing"
grep -qx /etc/korvane-server/korvaneServer.conf "$control/conffiles" ||
  fail "the /etc configuration is not a conffile"
cmp -s "$conf" "$sample" && fail "the live configuration is the sample itself"
# The sample sets nothing; the live file sets the command rate (off by default), keeps stored
# messages in the state directory, turns the admin listener on, on loopback, with a token file,
# tells users of a stop and delivers at login.
active=$(grep -Ev '^[[:space:]]*(;.*|\[[^]]*\][[:space:]]*)?$' "$sample" || true)
[ -z "$active" ] || fail "$sample sets something: $active"
active=$(grep -Ev '^[[:space:]]*(;.*|\[[^]]*\][[:space:]]*)?$' "$conf" | sort | tr '\n' ' ' || true)
[ "$active" = "AdminListen=127.0.0.1:5481 AdminTokenFile=/etc/korvane-server/admin.token CommandBurst=20000 CommandRate=2000 DeliverOnLogin=1 ShutdownMessage=The server is restarting; reconnect in a minute. StoredMessagesFile=stored-messages.db " ] ||
  fail "$conf sets: $active"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "$script missing"
  sh -n "$control/$script" || fail "$script does not parse"
done
ok "layout, conffile and maintainer scripts"

grep -qx 'Type=notify' "$unit" || fail "unit: Type=notify"
grep -qx 'NotifyAccess=main' "$unit" || fail "unit: NotifyAccess=main"
grep -qx 'WatchdogSec=30s' "$unit" || fail "unit: WatchdogSec=30s"
grep -qx 'ExecStart=/var/lib/korvane-server/korvane-server --foreground' "$unit" ||
  fail "unit: ExecStart"
grep -qx 'Restart=on-failure' "$unit" || fail "unit: Restart=on-failure"
grep -qx 'WorkingDirectory=/var/lib/korvane-server' "$unit" || fail "unit: WorkingDirectory"
grep -qx 'KillSignal=SIGTERM' "$unit" || fail "unit: KillSignal"
grep -qx 'User=korvane' "$unit" || fail "unit: User"
grep -qF 'ln -sfn /usr/lib/korvane-server/korvane-server "$state/korvane-server"' "$control/postinst" &&
  grep -qF 'ln -sfn /etc/korvane-server/korvaneServer.conf "$state/korvaneServer.conf"' \
    "$control/postinst" && grep -qx 'state=/var/lib/korvane-server' "$control/postinst" ||
  fail "postinst does not link the state directory to the installed binary and configuration"
ok "unit and postinst agree on the layout"

# --- the command on PATH and its manual page
cmd=$root/usr/sbin/korvane-server
[ -x "$cmd" ] || fail "no korvane-server in /usr/sbin"
sh -n "$cmd" || fail "/usr/sbin/korvane-server does not parse"
man=$root/usr/share/man/man8/korvane-server.8.gz
[ -f "$man" ] || fail "no manual page at /usr/share/man/man8/korvane-server.8.gz"
for option in $("$bin" --help | grep -o -- '--[a-z-]*' | sort -u); do
  gzip -dc "$man" | sed 's/\\-/-/g' | grep -qF -- "$option" || fail "the manual page lacks $option"
done
# The same command with its paths moved into the temporary root, found through PATH.
pathdir=$work/bin
mkdir -p "$pathdir"
sed -e "s#/usr/lib/korvane-server/#$root/usr/lib/korvane-server/#g" \
  -e "s#/etc/korvane-server/#$root/etc/korvane-server/#g" \
  -e "s#/var/lib/korvane-server/#$root/var/lib/korvane-server/#g" "$cmd" >"$pathdir/korvane-server"
chmod 0755 "$pathdir/korvane-server"
grep -qF "$root/" "$pathdir/korvane-server" || fail "the command names none of the installed paths"
checked=$(cd / && PATH=$pathdir:$PATH korvane-server --check-config 2>&1) ||
  fail "korvane-server --check-config on PATH failed: $checked"
[ "$(echo "$checked" | head -1)" = "configuration: $conf" ] ||
  fail "korvane-server --check-config on PATH did not read the live file: $(echo "$checked" | head -1)"
PATH=$pathdir:$PATH korvane-server --version | grep -q '^korvane-server ' || fail "--version on PATH"
ok "korvane-server on PATH checks the live file; its manual page names every option"

# --- korvanectl on PATH and its manual page
ctl=$root/usr/bin/korvanectl
[ -x "$ctl" ] || fail "no korvanectl in /usr/bin"
[ "$(PATH=$root/usr/bin:$PATH command -v korvanectl)" = "$ctl" ] || fail "korvanectl is not found through PATH"
PATH=$root/usr/bin:$PATH korvanectl --help | grep -q '^Usage: korvanectl ' || fail "korvanectl --help"
ctlman=$root/usr/share/man/man1/korvanectl.1.gz
[ -f "$ctlman" ] || fail "no manual page at /usr/share/man/man1/korvanectl.1.gz"
gzip -dc "$ctlman" | grep -q '^\.SH SYNOPSIS' || fail "korvanectl's manual page has no synopsis"
for word in $("$ctl" --help | grep -o -- '--[a-z-]*' | sort -u) users channels stored kick notice sweep health metrics; do
  gzip -dc "$ctlman" | sed 's/\\-/-/g' | grep -qw -- "$word" || fail "korvanectl's manual page lacks $word"
done
ok "korvanectl on PATH; its manual page names every option and command"

# --- the dashboard, in admin-ui beside the real executable, with Debian's charting library
ui=$root/usr/lib/korvane-server/admin-ui
for file in index.html app.js style.css; do
  cmp -s "$ui/$file" "$repo/src/admin/ui/$file" || fail "admin-ui/$file is not the dashboard's $file"
done
[ "$(find "$ui" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')" = "app.js chart.js index.html style.css " ] ||
  fail "admin-ui holds: $(ls -A "$ui" | tr '\n' ' ')"
[ -L "$ui/chart.js" ] || fail "admin-ui/chart.js is not a link to Debian's file"
chart=$(readlink "$ui/chart.js")
case $chart in /*) fail "admin-ui/chart.js is an absolute link: $chart" ;; esac
chart=$(cd "$ui" && realpath -m "$chart")
case $chart in "$root"/usr/share/javascript/chart.js/*) ;; *) fail "admin-ui/chart.js points at $chart" ;; esac
debian_chart=${chart#"$root"}
[ -f "$debian_chart" ] || fail "$debian_chart, which admin-ui/chart.js points at, is missing (apt-get install libjs-chart.js)"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libjs-chart.js libmicrohttpd12; do
  echo "$depends" | tr ',' '\n' | grep -q "^ *$dep\( \|$\)" || fail "Depends lacks $dep: $depends"
done
ok "dashboard files in /usr/lib/korvane-server/admin-ui, chart.js linked to $debian_chart; Depends names libjs-chart.js, libmicrohttpd12"

# --- the admin token, made by postinst's own lines (here inside the temporary root)
token_block=$(awk '/^    if \[ ! -e "\$token" \]; then$/ { on = 1 } on { print } on && /^    fi$/ { exit }' "$control/postinst")
[ -n "$token_block" ] || fail "postinst makes no admin token"
grep -qx 'token=/etc/korvane-server/admin.token' "$control/postinst" || fail "postinst's token is not the live file's AdminTokenFile"
token=$root/etc/korvane-server/admin.token
token_user=root
token_group=root
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  token_user=nobody
  token_group=$(id -gn nobody)
elif [ "$(id -u)" -ne 0 ]; then
  # chown needs root: check the rest.
  token_block=$(echo "$token_block" | sed 's/^\( *\)chown /\1: chown /')
  token_group=$(id -gn)
fi
make_token() { token=$token user=$token_user sh -ec "$token_block"; }
make_token || fail "postinst's token lines failed"
[ "$(stat -c '%a' "$token")" = 640 ] || fail "the token file's mode is $(stat -c '%a' "$token"), not 0640"
[ "$(id -u)" -ne 0 ] || [ "$(stat -c '%U:%G' "$token")" = "root:$token_group" ] ||
  fail "the token file belongs to $(stat -c '%U:%G' "$token"), not root:$token_group"
first=$(head -1 "$token")
[ "${#first}" -ge 32 ] || fail "the token is ${#first} characters long"
echo "$first" | grep -qx '[0-9a-f]*' || fail "the token is not hex: $first"
[ "$(find "$(dirname "$token")" -name 'admin.token.*' | wc -l)" -eq 0 ] || fail "postinst left a temporary token file"
make_token || fail "postinst's token lines failed the second time"
[ "$(head -1 "$token")" = "$first" ] || fail "a second configure replaced the token"
ok "postinst makes the token file: ${#first} random characters, mode 0640, root:$token_group, kept on upgrade"

# --- the Prometheus scrape example, aimed at the listener the live file turns on
example=$root/usr/share/doc/korvane-server/examples/prometheus.yml
[ -f "$example" ] || fail "no Prometheus example at /usr/share/doc/korvane-server/examples/prometheus.yml"
grep -qF '"127.0.0.1:5481"' "$example" || fail "the Prometheus example does not scrape 127.0.0.1:5481"
if command -v promtool >/dev/null; then
  promtool check config "$example" >/dev/null 2>&1 || fail "promtool check config rejects the example"
fi
ok "Prometheus scrape example$(command -v promtool >/dev/null && echo ", promtool accepts it")"

# --- the unit's hardening: systemd's own exposure score, at most 2.0 (lower is safer)
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (apt-get install systemd)"
score_line=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 | grep 'Overall exposure level') ||
  fail "systemd-analyze gave no exposure score for the unit"
score=$(echo "$score_line" | sed -n 's/.*: \([0-9.]*\) .*/\1/p')
[ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' ||
  fail "unit exposure $score is above 2.0: $score_line"
ok "unit hardening: exposure $score (at most 2.0)"

# --- Debian's own checks: lintian with no error; the docs compressed, their links working
command -v lintian >/dev/null || fail "lintian is missing (apt-get install lintian)"
lintian_args=()
[ "$(id -u)" -ne 0 ] || lintian_args=(--allow-root)
lintian -I "${lintian_args[@]}" "$deb" >"$work/lintian.log" 2>&1 || true
if grep -q '^[EW]: ' "$work/lintian.log"; then
  cat "$work/lintian.log" >&2
  fail "lintian reports errors or warnings"
fi
# Debian's hardening flags: lintian tells of each one missing (at the info level).
if grep -q 'hardening-no-' "$work/lintian.log"; then
  grep 'hardening-no-' "$work/lintian.log" >&2
  fail "the binary lacks hardening flags"
fi
doc=$root/usr/share/doc/korvane-server
[ -f "$doc/copyright" ] || fail "no copyright file"
[ -f "$doc/changelog.gz" ] || fail "no changelog.gz"
pages=(README.md)
for gz in "$doc"/docs/*.md.gz; do pages+=("docs/$(basename "$gz" .gz)"); done
for md in "$repo"/docs/*.md; do
  [ -f "$doc/docs/$(basename "$md").gz" ] || fail "docs/$(basename "$md") is not installed"
done
for page in "${pages[@]}"; do
  [ -f "$doc/$page.gz" ] || fail "$page is not installed compressed"
  # Every relative link must find its target beside the installed page (compressed, or as is).
  for target in $(gzip -dc "$doc/$page.gz" | grep -o '](\([A-Za-z0-9_./-]*\))' | sed 's/^](//; s/)$//'); do
    path=$(dirname "$doc/$page")/$target
    [ -e "$path" ] || [ -e "$path.gz" ] || fail "$page links to $target, missing where it is installed"
  done
done
grep -q "^Documentation=file:/usr/share/doc/korvane-server/README.md.gz" "$unit" &&
  [ -f "$doc/README.md.gz" ] || fail "the unit's Documentation= does not name the installed README"
ok "lintian without errors or warnings, hardened ($(grep -c '^I: ' "$work/lintian.log" || true) notes); docs compressed, links resolve"

# --- the state directory, as postinst lays it out (targets inside the temporary root)
state=$root/var/lib/korvane-server
mkdir -p "$state"
ln -s "$root/usr/lib/korvane-server/korvane-server" "$state/korvane-server"
ln -s "$root/etc/korvane-server/korvaneServer.conf" "$state/korvaneServer.conf"
# Run unprivileged when we can, as the service does, with the state directory its own.
as_user=()
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  chmod 0755 "$work"
  chown nobody "$state"
  as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi

# A free loopback port: not in use now; retried if the server cannot bind it after all.
used_ports() {
  local _ local_address _rest
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | while read -r _ local_address _rest; do
    [ "$local_address" = local_address ] || echo $((16#${local_address##*:}))
  done
}
pick_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    used_ports | grep -qx "$port" || { echo "$port"; return; }
  done
  fail "no free port"
}
# The process running the unpacked binary (ours alone: the path is our temporary root).
find_server() {
  local real p
  real=$(readlink -f "$bin")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$real" ] && { echo "${p#/proc/}"; return; }
  done
  return 0
}
listening() { (exec 5<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The dashboard's chart.js link finds Debian's file as it would once installed.
mkdir -p "$root/usr/share"
ln -s /usr/share/javascript "$root/usr/share/javascript"
for attempt in 1 2 3 4 5; do
  port=$(pick_port)
  admin_port=$(pick_port)
  [ "$admin_port" != "$port" ] || continue
  cat >"$conf" <<EOF
[General]
Port=$port
ListeningInterface=127.0.0.1
DefaultTopic=Packaged topic
SaveUsersListToFile=1
StoredMessagesFile=stored-messages.db
AdminListen=127.0.0.1:$admin_port
AdminTokenFile=$token
EOF
  # The launcher returns once the server listens, with no output; its output goes through a
  # pipe here, which a server that kept the caller's descriptors would hold open.
  status=0
  out=$(cd "$state" && PATH=$pathdir:$PATH timeout 10 "${as_user[@]}" korvane-server 2>&1) ||
    status=$?
  if [ "$status" -ne 0 ]; then
    case $out in *"Address already in use"*)
      echo "port $port was taken meanwhile (attempt $attempt)"
      continue ;;
    esac
    fail "the launcher exited with $status: $out"
  fi
  # The settings check does not know the admin keys yet and calls them ignored (the admin layer
  # reads them); those two lines go once the settings table lists AdminListen and AdminTokenFile.
  out=$(echo "$out" | grep -Ev ':[0-9]+: warning: unknown key Admin(Listen|TokenFile): ignored$' || true)
  # Silent, but for the one line that says the log is lost when nothing takes syslog here.
  no_syslog="korvane-server: warning: nothing listens on /dev/log, so the server's log is lost; --foreground sends it to stderr"
  [ -z "$out" ] || [ "$out" = "$no_syslog" ] || fail "a successful start printed: $out"
  [ -S /dev/log ] || [ "$out" = "$no_syslog" ] || fail "a start without syslog did not say so: $out"
  up=
  for _ in $(seq 100); do
    [ -n "$server_pid" ] || server_pid=$(find_server)
    if [ -n "$server_pid" ] && listening "$port" && listening "$admin_port"; then
      up=1
      break
    fi
    if [ -n "$server_pid" ] && [ ! -d "/proc/$server_pid" ]; then server_pid=; fi
    sleep 0.1
  done
  [ -n "$up" ] && break
  stop_server
  echo "port $port did not come up (attempt $attempt)"
done
[ -n "$up" ] || fail "the server never listened"
[ "$(tr '\0' '\n' <"/proc/$server_pid/cmdline" | head -1)" = "$state/korvane-server" ] ||
  fail "the server was not started through the state directory's link"
ok "started by korvane-server on PATH through the link (pid $server_pid), listening on 127.0.0.1:$port (admin $admin_port) from the /etc file"

# --- a line that is not a command: the version error, then the connection closes
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'abc\r\n' >&3
IFS= read -r -t 5 line <&3 || fail "no reply to a bad line"
[ "$line" = $'128 System Incompatible Korvane client or server version\r' ] ||
  fail "bad line answered with: $line"
rc=0
IFS= read -r -t 5 line <&3 || rc=$?
[ "$rc" -eq 1 ] || fail "the connection stayed open after the version error"
exec 3>&-
ok "a bad line gets the version error and is closed"

# --- a login: 212, the topic from the configuration, and the report file in the state directory
exec 4<>"/dev/tcp/127.0.0.1/$port"
printf '112 alice|f1|f2|f3|f4|cid|0|0|f8|f9|f10|0|0|f13|f14|0|\r\n' >&4
IFS= read -r -t 5 line <&4 || fail "no reply to the login"
[ "$line" = $'212\r' ] || fail "login answered with: $line"
IFS= read -r -t 5 line <&4 || fail "no topic line after 212"
[ "$line" = $'128 System Packaged topic\r' ] || fail "topic line: $line"
report=$state/ServerReport.txt
# The report is written by its own writer, soon after the login.
for _ in $(seq 50); do
  grep -qx 'alice=0;' "$report" 2>/dev/null && break
  sleep 0.1
done
grep -qx 'alice=0;' "$report" 2>/dev/null || fail "no [Users] line for alice in $report"
[ ! -e "$root/usr/lib/korvane-server/ServerReport.txt" ] && [ ! -e "$root/etc/korvane-server/ServerReport.txt" ] ||
  fail "a report file landed outside the state directory"
[ -s "$state/stored-messages.db" ] || fail "no stored-messages file in the state directory"
ok "login served; report and stored-messages file in the state directory"

# --- the admin listener: korvanectl through PATH, the dashboard and its chart library
ctl_run() { PATH=$root/usr/bin:$PATH korvanectl --config "$conf" "$@"; }
listed=$(ctl_run users 2>&1) || fail "korvanectl users: $listed"
echo "$listed" | grep -q '^alice ' || fail "korvanectl users does not list alice: $listed"
health=$(ctl_run health 2>&1) || fail "korvanectl health: $health"
ctl_run metrics | grep -qx 'korvane_users_online 1' || fail "korvanectl metrics: korvane_users_online is not 1"
# One HTTP/1.0 GET on the admin port; the status line, then the body after the headers.
http_get() {
  local reply
  reply=$( (exec 5<>"/dev/tcp/127.0.0.1/$admin_port" && printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&5 &&
    timeout 5 cat <&5) | tr -d '\r' | head -c 2000000) || true
  echo "$reply"
}
page=$(http_get /)
echo "$page" | head -1 | grep -q '^HTTP/1.[01] 200' || fail "GET / answered: $(echo "$page" | head -1)"
echo "$page" | grep -qF '<script src="chart.js"></script>' || fail "GET / is not the dashboard"
served=$( (exec 5<>"/dev/tcp/127.0.0.1/$admin_port" && printf 'GET /chart.js HTTP/1.0\r\n\r\n' >&5 &&
  timeout 5 cat <&5) | sed '1,/^\r$/d' | wc -c)
[ "$served" -eq "$(stat -L -c %s "$debian_chart")" ] ||
  fail "GET /chart.js gave $served bytes, not the $(stat -L -c %s "$debian_chart") of $debian_chart"
ok "admin listener: korvanectl lists alice, health ok, metrics count her; the dashboard and Debian's chart.js served"

# --- SIGTERM: the process ends, the client sees the close, the report says alice went offline
kill -TERM "$server_pid"
for _ in $(seq 100); do
  [ -d "/proc/$server_pid" ] || break
  sleep 0.1
done
[ ! -d "/proc/$server_pid" ] || fail "still running 10 s after SIGTERM"
server_pid=
rc=0
for _ in $(seq 1000); do
  IFS= read -r -t 5 line <&4 2>/dev/null || { rc=$?; break; }
done
[ "$rc" -eq 1 ] || fail "the client's connection was not closed"
exec 4>&-
grep -qx 'alice=4;' "$report" || fail "the report does not show alice offline after the stop"
ok "stopped on SIGTERM"

echo "package: $passed passed, 0 failed"
