# Functions for scripts that take DEVICE=N: sourced, never run.
#
# device_folder N: the device folder N names, printed: N itself when it is a folder
# holding device.env, or build/devices/N, else rustload's devices/N, for a plain name.
# Fails with one line.
device_folder() {
  local given=$1 repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [[ $given == */* ]] || [ -f "$given/device.env" ]; then
    [ -f "$given/device.env" ] || { echo "$given is not a device folder: it has no device.env (make device FROM=... NAME=... makes one)" >&2; return 1; }
    realpath "$given"
  elif [[ $given =~ ^[A-Za-z0-9_][A-Za-z0-9._-]*$ ]] && [ -f "$repo/build/devices/$given/device.env" ]; then
    printf '%s\n' "$repo/build/devices/$given"
  elif [[ $given =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] && [ -f "$(rustload_devices)/$given/device.env" ]; then
    # Read by rustload device add, which writes device.env beside device.toml for these scripts.
    printf '%s\n' "$(rustload_devices)/$given"
  else
    echo "no device '$given' in $repo/build/devices: make it with make device FROM=FOLDER|TARBALL|ssh://... NAME=$given" >&2
    return 1
  fi
}

# rustload_devices: the folder rustload device add keeps devices in.
rustload_devices() {
  if [ -n "${RUSTLOAD_HOME:-}" ]; then
    printf '%s\n' "$RUSTLOAD_HOME/data/devices"
  else
    printf '%s\n' "${XDG_DATA_HOME:-$HOME/.local/share}/rustload/devices"
  fi
}

# device_value DIR KEY: the value of KEY in DIR/device.env (empty when it has none).
device_value() {
  local key value
  while IFS='=' read -r key value; do
    [ "$key" = "$2" ] && { printf '%s\n' "$value"; return 0; }
  done <"$1/device.env"
  return 0
}

# device_link_args DIR: the linker arguments, one a line, that link against the device's
# own libraries: its folder of links by soname first (-lsqlite3 finds libsqlite3.so.0),
# then its library folders for what those need in turn.
device_link_args() {
  local dir
  printf '%s\n' "-L$1/link"
  for dir in $(device_value "$1" libdirs); do
    printf '%s\n' "-Wl,-rpath-link,$1/root$dir"
  done
}
