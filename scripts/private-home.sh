# Sourced by the with-*.sh test sessions: a private home and runtime folder under "$1" for everything
# started after it, so that nothing of the caller's desktop session is read or written.
private_home() {
  mkdir -m 0700 "$1/home" "$1/run"
  export HOME="$1/home"
  export XDG_RUNTIME_DIR="$1/run"
  export XDG_CONFIG_HOME="$1/home/.config"
  export XDG_DATA_HOME="$1/home/.local/share"
  export XDG_STATE_HOME="$1/home/.local/state"
  export XDG_CACHE_HOME="$1/home/.cache"
}
