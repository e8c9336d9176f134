# Sourced by the build scripts: installs the packages a build needs.
#   pxk_install_deps        everything the whole suite uses (tests, benchmarks, fuzzing)
#   pxk_install_deps demo   only what the demo builds with (pxk and its tools)
# Installing a missing package runs apt-get, through sudo when not root. A
# package manager that is busy (an install in another terminal, the
# background update of a freshly booted machine) is waited for, up to
# PXK_APT_LOCK_WAIT seconds (default 300); only then does the install fail.

# apt-get ARGS as root, waiting for the dpkg lock (apt's own time-out).
pxk_apt_get() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=${PXK_APT_LOCK_WAIT:-300}" "$@"
}

# Copies apt-get's output, saying once that it waits when it finds the lock taken.
pxk_apt_note_wait() {
  local line said=""
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [ -z "$said" ] && [[ $line == *"Could not get lock"* ]]; then
      said=1
      echo "Another package manager is busy: waiting up to ${PXK_APT_LOCK_WAIT:-300} s for it to let its lock go..."
    fi
  done
}

# apt-get update. It does not wait for the package lists' lock itself, so
# it is asked again while another update holds them, until the wait runs
# out (false then). Other failures leave the lists as they were and the
# install goes on with them.
pxk_apt_update() {
  local deadline=$((SECONDS + ${PXK_APT_LOCK_WAIT:-300})) out said=""
  while :; do
    out=$(pxk_apt_get update -y 2>&1) && break
    [[ $out == *"Could not get lock"* ]] || break
    if [ $SECONDS -ge $deadline ]; then
      printf '%s\n' "$out"
      return 1
    fi
    if [ -z "$said" ]; then
      said=1
      printf '%s\n' "$out" | grep "Could not get lock"
      echo "Another package manager is updating the package lists: waiting up to ${PXK_APT_LOCK_WAIT:-300} s for it..."
    fi
    sleep 2
  done
  printf '%s\n' "$out"
}

pxk_install_deps() {
  local pkgs=(cmake ninja-build g++ zlib1g-dev libssl-dev)
  if [ "${1:-}" != demo ]; then
    pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev openssl libdeflate-dev clang libclang-rt-dev
           clang-format clang-tidy)
  fi
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing the missing packages: ${missing[*]}"
    pxk_apt_update || return 1
    pxk_apt_get install -y "${missing[@]}" 2>&1 | pxk_apt_note_wait
    return "${PIPESTATUS[0]}"
  fi
}
