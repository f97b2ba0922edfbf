# Sourced by the project's scripts: installs the Debian packages the project needs.
VANDREL_PACKAGES=(
  g++ cmake make pkg-config googletest libgtest-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libavfilter-dev
  libx264-dev ffmpeg
  clang libclang-rt-14-dev dpkg-dev
)

ensure_packages() {
  local missing=()
  local p
  for p in "${VANDREL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
