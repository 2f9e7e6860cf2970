#!/usr/bin/env bash
# Installs the Debian packages that the build (and, with --test, the tests) need;
# --bench adds the reference tools that the benchmarks compare with (none of the
# tests needs them). Does nothing when every package is already installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libsqlite3-dev libicu-dev libzip-dev libpoppler-cpp-dev nlohmann-json3-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libx11-dev libxi-dev fonts-noto-color-emoji
  libcurl4-openssl-dev libsodium-dev libarchive-dev
  libgtest-dev libgmock-dev
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(clang libclang-rt-14-dev chromium poppler-utils dbus-daemon)
  # The C++ style check (.clang-format).
  packages+=(clang-format)
  # Signed releases on a loopback HTTPS server (the updater's tests).
  packages+=(minisign openssl)
  # The autostart entry as systemd's autostart generator and systemd-analyze read it.
  packages+=(systemd)
  # The whole program under a real X server, window manager and session bus.
  packages+=(xvfb xauth openbox xdotool x11-utils trayer imagemagick dbus-x11 python3 python3-gi python3-dbus gir1.2-glib-2.0 libglib2.0-bin
    python3-pyatspi gir1.2-atspi-2.0 at-spi2-core gir1.2-gtk-3.0)
  # The whole program in a Wayland session: weston with Xwayland.
  packages+=(weston xwayland)
  # Node.js may come from Debian (nodejs + npm) or from a vendor package whose
  # nodejs carries npm itself: only ask for what is not on the machine.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
elif [[ "${1:-}" == "--bench" ]]; then
  # nalvo_bench_extract_text: unrtf (RTF), catdoc and antiword (legacy Word),
  # and LibreOffice to make real .doc files from the generated RTF.
  packages+=(unrtf catdoc antiword libreoffice-writer-nogui)
  # nalvo_bench_extract_docs: pdftotext (PDF) and unzip -p (Office members).
  packages+=(poppler-utils unzip)
  # nalvo_bench_search --docs: recollindex and recollq as the speed reference;
  # bench/make_real_docs.sh makes its Office and PDF copies with LibreOffice
  # Writer (above).
  packages+=(recoll)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
