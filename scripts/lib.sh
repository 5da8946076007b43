# Shared by scripts/run and scripts/test: the packages this project needs, and a
# check that installs the missing ones when run as root.
VENDREL_PACKAGES=(cmake ninja-build g++ libssl-dev libgtest-dev libbenchmark-dev)

vendrel_ensure_packages() {
  local missing=() pkg
  for pkg in "${VENDREL_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
    return $?
  fi
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
}
