#!/usr/bin/env bash
# Installs the Debian packages the shell is built, run and tested with. Quiet when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  nlohmann-json3-dev libfmt-dev libasio-dev libsodium-dev libssl-dev
  libcurl4-openssl-dev libcpp-httplib-dev libsecret-1-dev libsecret-tools
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev openssl
  libgtest-dev libgmock-dev libbrotli-dev
  xvfb xauth dbus dbus-x11 gnome-keyring xdg-utils x11-apps x11-utils xdotool bc openssl iproute2
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  # Without sudo nothing here can install: say what is missing and how root installs it.
  if ! command -v sudo >/dev/null; then
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: sudo is not installed; as root, run:" \
      "apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
