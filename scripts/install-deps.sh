#!/usr/bin/env bash
# Installs what the build, the tests and the application need (Debian 12). Idempotent.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # core libraries
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libicu-dev
  libssl-dev zlib1g-dev uuid-dev libbrotli-dev
  # the application's own update bundles (gzip tar)
  libarchive-dev
  # a workspace's .yarnrc.yml, read for what it makes yarn run
  libyaml-dev
  # the terminal's screen and scrollback, kept by the program itself
  libvterm-dev
  # web pages and the credential store (the keyring daemon and secret-tool serve its tests)
  libgumbo-dev libsecret-1-dev gnome-keyring libsecret-tools libglib2.0-bin
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the icon's SVG loader (build) and the desktop entry check (tests)
  librsvg2-common desktop-file-utils
  # image conversion for the vision models (gdk-pixbuf with the HEIF/AVIF and WebP loaders)
  libgdk-pixbuf-2.0-dev heif-gdk-pixbuf webp-pixbuf-loader
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libx11-dev libxtst-dev
  ripgrep xvfb xauth dbus dbus-x11 webkit2gtk-driver chromium
  # real pointer clicks in the real-window tests
  xdotool
  # the terminal flood benchmark's other terminal
  tmux
  # the history benchmark's SELECT by hand
  sqlite3
  # the bridge's memory check: a late answer touches no freed memory
  valgrind
  # signs the test releases the application's updater checks
  minisign
  # test images made at test time, and their sizes read back
  imagemagick webp libheif-examples python3-pil
  # independent readers of the marked images
  pngcheck libimage-exiftool-perl
  # LFS files checked out by the user's own git-lfs in worktrees (tests)
  git-lfs
  # a validator the restricted runner's tests run with the user's own tools (python3 -m pytest)
  python3-pytest
  # go's own compiler, vet and test output for the validation headline tests
  golang-go
  # ssh-keygen, which signs the commits of the tests that sign with the user's SSH key
  openssh-client
  # a project's virtualenv with an editable install, made offline in the worktree tests
  python3-venv python3-setuptools python3-wheel python3-pip
  # showing a generated image's folder when no file manager answers on D-Bus
  xdg-utils
  # interface build
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ships with the nodesource build of nodejs; Debian's nodejs needs the separate package.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""; if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi
