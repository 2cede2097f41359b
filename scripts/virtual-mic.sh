#!/usr/bin/env bash
# A private PulseAudio with a null sink and a virtual microphone fed by that sink's monitor,
# so that the ALSA "default" device (and so PortAudio) records whatever is played into the
# sink, in real time. Everything lives in one private folder; nothing touches a user's sound
# server, and clients never autospawn one.
#
#   virtual-mic.sh start DIR        start the server with DIR (created if missing) as its runtime
#                                   folder; prints the environment a client needs
#   virtual-mic.sh play DIR FILE    play FILE into the sink; returns when it has been played
#   virtual-mic.sh stop DIR         stop the server and remove DIR
#
# Needs: pulseaudio pulseaudio-utils libasound2-plugins.
set -euo pipefail

client_env() {
  local dir=$1
  export XDG_RUNTIME_DIR="$dir" HOME="$dir" PULSE_SERVER="unix:$dir/pulse/native" \
    PULSE_CLIENTCONFIG="$dir/client.conf"
}

# True once the process has exited: gone, or a zombie its parent has not reaped yet.
ended() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|play|stop DIR [FILE]" >&2; exit 2; }

case "$cmd" in
  start)
    command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed" >&2; exit 1; }
    mkdir -p "$dir"; chmod 700 "$dir"
    cat > "$dir/virt.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=virt_sink rate=48000 sink_properties=device.description=VirtualSink
load-module module-remap-source master=virt_sink.monitor source_name=virt_mic source_properties=device.description=VirtualMic
set-default-sink virt_sink
set-default-source virt_mic
PA
    echo "autospawn = no" > "$dir/client.conf"
    client_env "$dir"
    # A finite idle time ends a server whose test died before stopping it.
    if ! pulseaudio -n -F "$dir/virt.pa" --daemonize=yes --use-pid-file=yes --exit-idle-time=30 \
        --log-target=file:"$dir/pulse.log" --log-level=notice; then
      echo "pulseaudio did not start:" >&2; cat "$dir/pulse.log" >&2 2>/dev/null || true; exit 1
    fi
    for _ in $(seq 100); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.05
    done
    if ! pactl info >/dev/null 2>&1; then
      echo "pulseaudio does not answer:" >&2; cat "$dir/pulse.log" >&2 2>/dev/null || true; exit 1
    fi
    echo "export XDG_RUNTIME_DIR=$dir HOME=$dir PULSE_SERVER=unix:$dir/pulse/native PULSE_CLIENTCONFIG=$dir/client.conf"
    ;;
  play)
    client_env "$dir"
    paplay -d virt_sink "$3"
    ;;
  stop)
    pid=$(cat "$dir/pulse/pid" 2>/dev/null || true)
    # Only our server: one that ended at its idle time may have left its id to another process.
    if [[ "$pid" =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = pulseaudio ]; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 10); do ended "$pid" && break; sleep 0.05; done
      # A throw-away server: do not wait for it to finish its last block of audio.
      kill -9 "$pid" 2>/dev/null || true
      # Its log is in the folder: the folder goes once the server has (bounded, 10 s).
      for _ in $(seq 200); do ended "$pid" && break; sleep 0.05; done
    fi
    rm -rf "$dir"
    ;;
  *) echo "usage: $0 start|play|stop DIR [FILE]" >&2; exit 2 ;;
esac
