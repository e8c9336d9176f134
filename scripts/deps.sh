# Sourced by the build scripts: installs the packages a build needs.
#   pxk_install_deps        everything the whole suite uses (tests, benchmarks, fuzzing)
#   pxk_install_deps demo   only what the demo builds with (pxk and its tools)
# Installing a missing package runs apt-get, through sudo when not root.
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
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    echo "Installing the missing packages: ${missing[*]}"
    $sudo apt-get update -y
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
  fi
}
