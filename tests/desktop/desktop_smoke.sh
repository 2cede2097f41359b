#!/usr/bin/env bash
# Desktop smoke test on a private X display with two named outputs (Xorg, dummy driver):
# the program starts on a temporary project folder, opens the operator window on the panel,
# refuses overlays while no compositor runs, and a start of the overlays opens one
# transparent window per display with its label; an overlay closed or destroyed from
# outside is no longer reported; a second copy on the same port shows a local page naming
# the failure instead of the first copy's panel, and SIGTERM ends it with 0; Quit and
# closing the operator window during a session end the program with 0 once the session's
# translation log is written. A SIGTERM while the window system starts, and two hangups
# with the output's reader gone (a terminal that closes), end it with 0 as well, and so
# does Quit with a reader of its output that has stopped reading.
#   desktop_smoke.sh PROGRAM SOURCE_DIR ARTIFACT_DIR [X_WINDOW_TOOL]
set -euo pipefail

program="$(realpath "$1")"
source_dir="$(realpath "$2")"
artifacts="$(realpath -m "$3")"
x_tool="${4:-}"
[ -z "$x_tool" ] || x_tool="$(realpath "$x_tool")"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$artifacts"
work="$(mktemp -d "${TMPDIR:-/tmp}/halyard-desktop-smoke.XXXXXX")"
pids=()

# True once the process has exited (gone, or a zombie not yet reaped).
exited() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }

# Ends what this test started and is still running, newest first, and waits for each to
# exit before its folder goes (the program writes its translation log there as it stops):
# SIGTERM, then SIGKILL for what is still there after the bound. Processes the test already
# waited for are no longer its jobs, and their ids may belong to others by now.
stop_started() {
  local running=" $(jobs -p | tr '\n' ' ') " pid end=$((SECONDS + 30))
  local live=()
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [[ "$running" == *" ${pids[i]} "* ]] && live+=("${pids[i]}")
  done
  # A process held still (a reader of the program's output) takes the signal once it goes on.
  for pid in "${live[@]}"; do kill "$pid" 2>/dev/null || true; kill -CONT "$pid" 2>/dev/null || true; done
  for pid in "${live[@]}"; do
    while ! exited "$pid" && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
    if ! exited "$pid"; then
      echo "process $pid did not end within 30 s of SIGTERM: killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
}

cleanup() {
  local status=$?
  stop_started
  if [ "$status" -ne 0 ]; then
    echo "--- program output ---"; cat "$work/program.log" 2>/dev/null || true
    echo "--- X server log (tail) ---"; tail -n 20 "$work/xorg.log" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Polls a command until it succeeds; the limit only bounds a broken run.
wait_for() {
  local what="$1" limit="$2"; shift 2
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || fail "timed out waiting for $what"
    sleep 0.2
  done
}

# --- A private X display ---------------------------------------------------------
display_number=""
for n in $(seq $((100 + RANDOM % 200)) 400); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display_number=$n; break; fi
done
[ -n "$display_number" ] || fail "no free X display number"
export DISPLAY=":$display_number"
unset WAYLAND_DISPLAY
expected_screens=2
if [ "$(id -u)" -eq 0 ] && command -v Xorg >/dev/null; then
  Xorg "$DISPLAY" -config "$here/xorg-dummy.conf" -noreset -nolisten tcp -logfile "$work/xorg.log" \
    >"$work/xorg.out" 2>&1 &
  pids+=($!)
  wait_for "the X server" 30 xdpyinfo
  xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary
  xrandr --addmode DUMMY1 1280x1024
  xrandr --output DUMMY1 --mode 1280x1024 --right-of DUMMY0
else
  # Without root the dummy driver is not available: one screen from Xvfb.
  Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >"$work/xorg.log" 2>&1 &
  pids+=($!)
  wait_for "the X server" 30 xdpyinfo
  expected_screens=1
fi
# The compositor comes later: first the overlays must be refused without one.

# --- A start-up failure is reported and ends the program with 1 ------------------------
set +e
env HOME="$work" XDG_CONFIG_HOME="$work/config-home" HALYARD_PROJECT_ROOT="$work/no-such-project" \
  HALYARD_DESKTOP_PORT=1 QTWEBENGINE_DISABLE_SANDBOX=1 QT_QPA_PLATFORM=xcb \
  timeout 60 "$program" >"$work/failed-start.log" 2>&1
code=$?
set -e
[ "$code" -eq 1 ] || fail "a missing project folder ended the program with $code: $(cat "$work/failed-start.log")"
grep -q "^Lumora Live desktop failed: $work/no-such-project: No such file or directory" "$work/failed-start.log" \
  || fail "unexpected start-up failure report: $(cat "$work/failed-start.log")"

set +e
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 "$program" >"$work/no-display.log" 2>&1
code=$?
set -e
[ "$code" -eq 1 ] && grep -q "^Lumora Live desktop failed: no display to open windows on" "$work/no-display.log" \
  || fail "without a display the program ended with $code: $(cat "$work/no-display.log")"

# --- The program on a temporary project folder --------------------------------------
project="$work/project"
mkdir -p "$project/test-audio"
cp -r "$source_dir/frontend" "$source_dir/vireo" "$source_dir/config" "$project/"
port=""
# Below the ephemeral range, so that no outgoing connection holds the port.
for candidate in $(shuf -i 10000-30000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || fail "no free port"
base="http://127.0.0.1:$port"

mkdir -m 700 "$work/runtime"
# A stand-in for the system's URL handler that records the arguments it was given.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$#" "\$@" >"$work/opened.txt"
SCRIPT
chmod +x "$work/bin/xdg-open"
cd "$work"
# Runs the program in the background on the project folder and port, with the variables
# given after the output file; sets launched_pid. Its error output goes to the same file,
# or to the file that program_errors names.
launch_program() {
  local output="$1" errors=1
  shift
  [ -z "${program_errors:-}" ] || exec {errors}>"$program_errors"
  env HALYARD_LOG="halyard_server=info,halyard_desktop=debug" "$@" XDG_RUNTIME_DIR="$work/runtime" \
    HALYARD_PROJECT_ROOT="$project" HALYARD_DESKTOP_PORT="$port" NO_COLOR=1 \
    QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-background-networking" \
    QT_QPA_PLATFORM=xcb \
    "$program" >"$output" 2>&"$errors" &
  pids+=($!)
  launched_pid=$!
  [ "$errors" = 1 ] || exec {errors}>&-
}

# --- A quit signal during the slow start ---------------------------------------------------
# The X server is held still, so that the program waits in its connection to it. By then
# it ignores SIGPIPE (later its web engine does too, but a closed output must not end it
# before), and a SIGTERM is kept until the event loop runs and ends the program with 0,
# never by the default action.
# True when the signal mask FIELD (SigCgt: caught, SigIgn: ignored) of process $2 holds
# signal number $3.
signal_in() {
  local mask
  mask="$(awk -v field="$1:" '$1 == field {print $2}' "/proc/$2/status" 2>/dev/null)" && [ -n "$mask" ] \
    && (( (16#$mask >> ($3 - 1)) & 1 ))
}
x_server_pid="${pids[0]}"
kill -STOP "$x_server_pid"
launch_program "$work/early.log" HOME="$work/early" XDG_CONFIG_HOME="$work/early/config" USERPROFILE="$work/early"
early_pid=$launched_pid
# Not through wait_for: the X server must go on before anything fails.
early_end=$((SECONDS + 30))
until signal_in SigCgt "$early_pid" 15 || [ "$SECONDS" -ge "$early_end" ]; do sleep 0.1; done
caught_early=0 ignored_pipe=0
signal_in SigCgt "$early_pid" 15 && caught_early=1
signal_in SigIgn "$early_pid" 13 && ignored_pipe=1
kill -TERM "$early_pid" 2>/dev/null || true
kill -CONT "$x_server_pid"
code=0
wait "$early_pid" || code=$?
[ "$caught_early" -eq 1 ] || fail "the program did not catch SIGTERM while its window system started: $(cat "$work/early.log")"
[ "$ignored_pipe" -eq 1 ] || fail "a closed output would end the program while its window system starts"
[ "$code" -eq 0 ] || fail "a SIGTERM during the start ended the program with $code: $(tail -n 5 "$work/early.log")"

# Starts the program and waits for its panel; its output goes to $work/program.log.
start_program() {
  launch_program "$work/program.log" PATH="$work/bin:$PATH" USERPROFILE="$work" \
    HOME="$work" XDG_CONFIG_HOME="$work/config-home" HALYARD_CONFIG_DIR="/nonexistent/replaced"
  program_pid=$launched_pid
  wait_for "the local server" 60 curl -sf "$base/api/native-overlay/status"
  wait_for "the operator window" 60 sh -c "xwininfo -root -tree | grep -q '\"Lumora Live\"'"
  wait_for "the operator panel to load" 60 grep -q "operator window loaded ok=true url=$base/operator" "$work/program.log"
}
start_program
grep -q "title=Halyard · Operator" "$work/program.log" || fail "the operator window does not show the panel"
[ -d "$work/config-home/app.halyard.desktop" ] || fail "the configuration folder was not created"

# --- Opening an address hands it to the handler as given, as one argument -------------
# Shell characters, and characters a strict address reader refuses (blank, "|", "{", a
# stray "%"), all reach the browser.
for address in 'https://example.invalid/a?b=1&c=$(reboot);d' 'https://example.invalid/a|b' \
  'https://example.invalid/a b' 'https://example.invalid/{' 'https://example.invalid/100%'; do
  rm -f "$work/opened.txt"
  curl -sf -H 'Content-Type: application/json' -d "{\"url\":\"  $address \"}" "$base/api/system/open-url" \
    | grep -q '"opened":true' || fail "open-url did not answer opened for $address"
  wait_for "the URL handler" 30 test -s "$work/opened.txt"
  [ "$(cat "$work/opened.txt")" = "$(printf '1\n%s' "$address")" ] \
    || fail "the URL handler got: $(cat "$work/opened.txt")"
done

# --- Folder picker and clipboard --------------------------------------------------------
dialog_window() { xwininfo -root -tree | grep '"Choose translation logs folder"' | awk '{print $1}' | head -n 1; }
mkdir -p "$work/logs here"
curl -sf -H 'Content-Type: application/json' -d "{\"directory\":\"  $work/logs here  \"}" \
  "$base/api/system/pick-directory" >"$work/picked.json" &
picker=$!
wait_for "the folder dialog" 30 sh -c "xwininfo -root -tree | grep -q '\"Choose translation logs folder\"'"
xdotool windowfocus --sync "$(dialog_window)"
xdotool key Return
wait "$picker" || fail "the folder picker request failed"
[ "$(cat "$work/picked.json")" = "{\"directory\":\"$work/logs here\"}" ] \
  || fail "choosing the offered folder answered $(cat "$work/picked.json")"
curl -sf -H 'Content-Type: application/json' -d '{"directory":"   "}' \
  "$base/api/system/pick-directory" >"$work/cancelled.json" &
picker=$!
wait_for "the folder dialog" 30 sh -c "xwininfo -root -tree | grep -q '\"Choose translation logs folder\"'"
xdotool windowfocus --sync "$(dialog_window)"
xdotool key Escape
wait "$picker" || fail "the cancelled folder picker request failed"
[ "$(cat "$work/cancelled.json")" = '{"directory":null}' ] || fail "a cancelled dialog answered $(cat "$work/cancelled.json")"

text='Dzień dobry & "cudzysłów"'
curl -sf -H 'Content-Type: application/json' -d '{"text":"Dzień dobry & \"cudzysłów\""}' "$base/api/system/copy-text" \
  | grep -q '"copied":true' || fail "copy-text did not answer copied"
[ "$(xclip -selection clipboard -o)" = "$text" ] || fail "the clipboard holds: $(xclip -selection clipboard -o)"

# --- Displays and overlay windows ----------------------------------------------------
screens="$(curl -sf "$base/api/native-overlay/screens")"
echo "screens: $screens"
count="$(grep -o '"index":' <<<"$screens" | wc -l)"
[ "$count" -eq "$expected_screens" ] || fail "expected $expected_screens displays, got: $screens"

overlay_count() { xwininfo -root -tree | grep -c '"Captions Overlay"' || true; }
overlay_status() { curl -sf "$base/api/native-overlay/status"; }

# Without a compositor a transparent window would paint its display black: refused.
refused="$(curl -s -o "$work/refused.json" -w '%{http_code}' -H 'Content-Type: application/json' \
  -d '{"all_screens":true}' "$base/api/native-overlay/start")"
[ "$refused" = "400" ] \
  && grep -qx '{"detail":"overlay windows need a compositing window manager on this display"}' "$work/refused.json" \
  || fail "without a compositor the overlay start answered $refused $(cat "$work/refused.json")"
sleep 1
[ "$(overlay_count)" -eq 0 ] || fail "an overlay window opened without a compositor"
overlay_status | grep -q '"running":false' || fail "overlays reported running without a compositor"

xcompmgr >"$work/xcompmgr.log" 2>&1 &
pids+=($!)
if [ -n "$x_tool" ]; then
  wait_for "the compositor" 30 "$x_tool" compositor
else
  sleep 2
fi

started="$(curl -sf -H 'Content-Type: application/json' -d '{"all_screens":true,"language":"en"}' \
  "$base/api/native-overlay/start")"
echo "start: $started"
grep -q '"running":true' <<<"$started" || fail "overlays not running after start"

overlay_ids() { xwininfo -root -tree | grep '"Captions Overlay"' | awk '{print $1}'; }
wait_for "the overlay windows" 30 sh -c "[ \$(xwininfo -root -tree | grep -c '\"Captions Overlay\"') -eq $expected_screens ]"
roles=()
for id in $(overlay_ids); do
  role="$(xprop -id "$id" WM_WINDOW_ROLE | sed -n 's/.*= "\(.*\)"/\1/p')"
  state="$(xprop -id "$id" _NET_WM_STATE)"
  geometry="$(xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width/{w=$NF} /Height/{h=$NF} END{print w"x"h"+"x"+"y}')"
  echo "overlay window $id: role=$role geometry=$geometry"
  grep -q _NET_WM_STATE_SKIP_TASKBAR <<<"$state" || fail "overlay $role is in the taskbar"
  grep -q _NET_WM_STATE_ABOVE <<<"$state" || fail "overlay $role is not above other windows"
  roles+=("$role:$geometry")
done
sorted="$(printf '%s\n' "${roles[@]}" | sort | tr '\n' ' ')"
if [ "$expected_screens" -eq 2 ]; then
  [ "$sorted" = "captions-overlay-0-1:1920x1080+0+0 captions-overlay-1-1:1280x1024+1920+0 " ] \
    || fail "unexpected overlay windows: $sorted"
else
  [ "$sorted" = "captions-overlay-0-1:1920x1080+0+0 " ] || fail "unexpected overlay windows: $sorted"
fi

# A second start on one display closes the first windows and uses the next generation.
second="$(curl -sf -H 'Content-Type: application/json' -d '{"screen":0}' "$base/api/native-overlay/start")"
grep -q '"running":true' <<<"$second" || fail "overlays not running after the second start"
wait_for "the second start's window" 30 sh -c "[ \$(xwininfo -root -tree | grep -c '\"Captions Overlay\"') -eq 1 ]"
role="$(xprop -id "$(overlay_ids)" WM_WINDOW_ROLE | sed -n 's/.*= "\(.*\)"/\1/p')"
[ "$role" = "captions-overlay-0-2" ] || fail "second start opened $role"

bad="$(curl -s -o "$work/bad.json" -w '%{http_code}' -H 'Content-Type: application/json' \
  -d "{\"screen\":$expected_screens}" "$base/api/native-overlay/start")"
[ "$bad" = "400" ] && grep -q "display index not found: $expected_screens" "$work/bad.json" \
  || fail "a display index past the end answered $bad $(cat "$work/bad.json")"

# --- An overlay that goes away by another path than a stop is not reported -------------
if [ -n "$x_tool" ]; then
  for how in close destroy; do
    curl -sf -H 'Content-Type: application/json' -d '{"screen":0}' "$base/api/native-overlay/start" \
      | grep -q '"running":true' || fail "overlay not running before the $how from outside"
    wait_for "the overlay window" 30 sh -c "[ \$(xwininfo -root -tree | grep -c '\"Captions Overlay\"') -eq 1 ]"
    "$x_tool" "$how" "$(overlay_ids)"
    wait_for "the overlay to be reported gone after a $how from outside" 30 \
      sh -c "curl -sf '$base/api/native-overlay/status' | grep -q '\"running\":false'"
    kill -0 "$program_pid" || fail "the program ended after an overlay $how from outside"
  done
  # The next start opens its window as usual, and its stop closes it.
  curl -sf -H 'Content-Type: application/json' -d '{"screen":0}' "$base/api/native-overlay/start" \
    | grep -q '"running":true' || fail "no overlay after the windows went away from outside"
  curl -sf -X POST "$base/api/native-overlay/stop" | grep -q '"running":false' || fail "stop after outside close"
fi

# --- The overlay over a bright slide ----------------------------------------------------
# A projected slide: a bright window on the first display, below the overlay.
convert -size 1920x1080 xc:'#f6f3ea' -fill '#1d3557' -draw 'rectangle 0,0 1920,160' \
  -fill '#e63946' -draw 'rectangle 120,420 700,900' -fill '#457b9d' -draw 'rectangle 820,560 1400,900' \
  -fill '#2a9d8f' -draw 'rectangle 1520,300 1800,900' "$work/slide.png"
display -geometry 1920x1080+0+0 -borderwidth 0 -title slide "$work/slide.png" >/dev/null 2>&1 &
pids+=($!)
wait_for "the slide" 30 sh -c "xwininfo -root -tree | grep -q '\"slide\"'"
curl -sf -H 'Content-Type: application/json' -d '{"screen":0,"font_size":40}' \
  "$base/api/native-overlay/start" >/dev/null
if curl -sf -H 'Content-Type: application/json' -d '{"mode":"demo"}' "$base/api/control/start" >/dev/null; then
  wait_for "demo captions" 30 sh -c "curl -sf '$base/api/status' | grep -q 'Good morning'"
fi
sleep 2
import -window root -crop 1920x1080+0+0 "$artifacts/overlay-over-slide.png"
echo "screenshot: $artifacts/overlay-over-slide.png"
# Where the overlay has no caption the slide shows through: the top-left corner is the
# slide's own colour, not black.
corner="$(convert "$artifacts/overlay-over-slide.png" -crop 40x40+900+300 -resize 1x1 -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:)"
read -r red green blue <<<"$corner"
[ "$red" -gt 200 ] && [ "$green" -gt 200 ] && [ "$blue" -gt 180 ] \
  || fail "the slide does not show through the overlay (colour $corner)"

# Show captions in the overlays for the screenshot when the demo mode is there.
curl -sf -H 'Content-Type: application/json' -d '{"all_screens":true,"debug_bg":true}' \
  "$base/api/native-overlay/start" >/dev/null
# The screenshot shows the rendered state; give the pages a moment to paint.
sleep 2
import -window root "$artifacts/desktop-smoke.png"
echo "screenshot: $artifacts/desktop-smoke.png"

# --- A second copy on the same port -------------------------------------------------------
# Its server cannot bind: its window shows a local page naming the failure, never the first
# copy's panel, and its log says so with the default filter's target.
mkdir -p "$work/second"
launch_program "$work/second.log" HOME="$work/second" XDG_CONFIG_HOME="$work/second/config"
second_pid=$launched_pid
in_use="port $port is already in use: is the program already running?"
wait_for "the second copy's failure in its log" 60 grep -qF "error halyard_server: Lumora Live local server is not running: $in_use" "$work/second.log"
wait_for "the second copy's failure page" 60 grep -qF "operator window shows the server failure: $in_use" "$work/second.log"
# The operator window of the copy with process id $1.
window_of_copy() {
  for id in $(xwininfo -root -tree | grep '"Lumora Live"' | awk '{print $1}'); do
    if xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $1\$"; then echo "$id"; return 0; fi
  done
  return 1
}
# Saves a screenshot of the window of copy $1 as $2 once it is there.
screenshot_of_copy() {
  wait_for "the window of copy $1" 30 window_of_copy "$1"
  sleep 2
  import -window "$(window_of_copy "$1")" "$artifacts/$2"
  echo "screenshot: $artifacts/$2"
}
screenshot_of_copy "$second_pid" desktop-second-copy.png
grep -q "operator window loaded ok=true url=$base/operator" "$work/second.log" \
  && fail "the second copy loaded the first copy's panel"
# SIGTERM ends a copy ($1, its log $2) with 0: it has no session to stop.
end_copy() {
  kill -TERM "$1"
  set +e
  wait "$1"
  local code=$?
  set -e
  [ "$code" -eq 0 ] || fail "SIGTERM ended copy $1 with exit code $code: $(tail -n 5 "$2")"
}
end_copy "$second_pid" "$work/second.log"
# --- A copy whose settings hold a refused value ---------------------------------------------
# Its server cannot load them: its window shows the failure with its cause, the settings
# files it read and what to do, and never the port's advice.
mkdir -p "$work/third/config/app.halyard.desktop"
printf '[logs]\nenabled = "yes"\n' >"$work/third/config/app.halyard.desktop/local.toml"
launch_program "$work/third.log" HOME="$work/third" XDG_CONFIG_HOME="$work/third/config"
third_pid=$launched_pid
wait_for "the refused setting's failure page" 60 grep -qF \
  "operator window shows the server failure: the local server stopped: parsing Vireo app config" "$work/third.log"
grep -qF 'cause=invalid type: string "yes", expected a boolean for key `logs.enabled`' "$work/third.log" \
  || fail "the refused setting's cause is not in the log: $(tail -n 5 "$work/third.log")"
screenshot_of_copy "$third_pid" desktop-refused-setting.png
end_copy "$third_pid" "$work/third.log"

# The first copy goes on.
curl -sf "$base/api/status" >/dev/null || fail "the first copy stopped answering"

stopped="$(curl -sf -X POST "$base/api/native-overlay/stop")"
grep -q '"running":false' <<<"$stopped" || fail "overlays still running after stop: $stopped"
wait_for "the overlay windows to close" 30 sh -c "! xwininfo -root -tree | grep -q '\"Captions Overlay\"'"
kill -0 "$program_pid" || fail "the program ended during the test"

# --- Ending the program during a session ------------------------------------------------
# Quit (and closing the operator window) stops the session first, so that its translation
# log is written, and ends the program with 0.
json_field() {
  node -e 'let v = JSON.parse(require("fs").readFileSync(0, "utf8"));
    for (const k of process.argv[1].split(".")) v = v?.[k];
    process.stdout.write(v == null ? "" : String(v));' "$1"
}
# Starts a demo session and waits for its first captions; sets session_log to its log file.
start_logged_session() {
  local session
  session="$(curl -sf -H 'Content-Type: application/json' -d '{"mode":"demo"}' "$base/api/control/start")" \
    || fail "the demo session did not start"
  session_log="$(json_field translation_log.current_path <<<"$session")"
  [ -n "$session_log" ] || fail "the demo session writes no translation log: $session"
  wait_for "the session's captions" 30 sh -c "curl -sf '$base/api/status' | grep -q '\"final_source_pl\":\"[^\"]'"
  [ ! -e "$session_log" ] || fail "the translation log was written before the session ended"
}
# An ended child stays visible to kill -0 until it is reaped: look for its zombie state.
ended() { [ ! -e "/proc/$program_pid" ] || [ "$(awk '{print $3}' "/proc/$program_pid/stat" 2>/dev/null)" = Z ]; }
# The program ends with 0 after `how`, and the session's log is there, whole.
expect_ended_with_log() {
  local how="$1" code
  wait_for "the program to end after $how" 30 ended
  set +e
  wait "$program_pid"
  code=$?
  set -e
  [ "$code" -eq 0 ] || fail "$how ended the program with exit code $code"
  [ -f "$session_log" ] || fail "$how during a session lost its translation log $session_log"
  [ "$(json_field session.mode <"$session_log")" = demo ] || fail "the translation log is not the session's: $(cat "$session_log")"
  [ -n "$(json_field session.stopped_at_unix <"$session_log")" ] \
    && [ -n "$(json_field final_result.source_text <"$session_log")" ] \
    || fail "the translation log is not complete: $(cat "$session_log")"
}

# The menu: Settings asks the panel for its settings view; then Quit.
start_logged_session
operator_window="$(xwininfo -root -tree | grep '"Lumora Live"' | awk '{print $1}' | head -n 1)"
xdotool windowfocus --sync "$operator_window"
xdotool key --clearmodifiers ctrl+comma
sleep 1
import -window "$operator_window" "$artifacts/desktop-settings.png"
echo "screenshot: $artifacts/desktop-settings.png"
xdotool key --clearmodifiers Escape
xdotool windowfocus --sync "$operator_window"
xdotool key --clearmodifiers ctrl+q
expect_ended_with_log Quit

# Closing the operator window, as the window manager asks it to.
if [ -n "$x_tool" ]; then
  start_program
  start_logged_session
  "$x_tool" close "$(xwininfo -root -tree | grep '"Lumora Live"' | awk '{print $1}' | head -n 1)"
  expect_ended_with_log "closing the operator window"
fi
# --- The terminal that started the program closes --------------------------------------
# The reader of its output goes, and it hangs up twice (its shell passes the hangup on,
# then the system sends its own): the session is stopped first, its log is written, and
# the program ends with 0.
mkfifo "$work/output.fifo"
cat "$work/output.fifo" >"$work/terminal.log" &
pids+=($!)
terminal=$!
launch_program "$work/output.fifo" PATH="$work/bin:$PATH" USERPROFILE="$work" \
  HOME="$work" XDG_CONFIG_HOME="$work/config-home"
program_pid=$launched_pid
wait_for "the local server" 60 curl -sf "$base/api/native-overlay/status"
wait_for "the operator panel to load" 60 grep -q "operator window loaded ok=true url=$base/operator" "$work/terminal.log"
start_logged_session
kill "$terminal"
wait "$terminal" 2>/dev/null || true
kill -HUP "$program_pid"
kill -HUP "$program_pid"
expect_ended_with_log "two hangups with the output's reader gone"

# --- The reader of its output stops reading --------------------------------------------
# A terminal paused with Ctrl-S, a pager nobody scrolls: the request log's lines (three a
# request) fill the pipe many times over, and the requests, the panel's Quit and the end
# of the program go on all the same. Its error output goes elsewhere: only the log waits.
mkfifo "$work/paused.fifo"
cat "$work/paused.fifo" >"$work/paused.log" &
pids+=($!)
reader=$!
program_errors="$work/paused-errors.log" launch_program "$work/paused.fifo" PATH="$work/bin:$PATH" \
  USERPROFILE="$work" HOME="$work" XDG_CONFIG_HOME="$work/config-home" \
  HALYARD_LOG="halyard_server=info,halyard_server::http=debug,halyard_desktop=debug"
program_pid=$launched_pid
wait_for "the local server" 60 curl -sf "$base/api/native-overlay/status"
wait_for "the operator panel to load" 60 grep -q "operator window loaded ok=true url=$base/operator" "$work/paused.log"
start_logged_session
kill -STOP "$reader"
curl -sf --fail-early -m 10 -o /dev/null "$base/api/captions/snapshot?request=[1-1500]" \
  || fail "a request waited for the output that nobody reads"
curl -sf -m 10 -o /dev/null "$base/api/status" || fail "the status record waited for the output that nobody reads"
xdotool windowfocus --sync "$(xwininfo -root -tree | grep '"Lumora Live"' | awk '{print $1}' | head -n 1)"
xdotool key --clearmodifiers ctrl+q
expect_ended_with_log "Quit with its output's reader stopped"
kill -CONT "$reader"
wait "$reader" 2>/dev/null || true
echo "desktop smoke test passed"
