#!/usr/bin/env bash
# Builds the Debian package of the suite from a build tree and prints its
# path on its last line.
#
#   scripts/package.sh [PRESET|BUILD_FOLDER]   (default: the default preset, build/default)
#
# The tree is configured and its deliverables built when needed, installed
# into a staging folder (cmake --install), and packed with dpkg-deb; the
# dependencies are the packages dpkg-shlibdeps names for the programs and
# libraries. Q9_API_SIGNER_CERT and Q9_API_SIGNER_KEY name the signer of the
# client API library and of the browser-hosted control's cabinet (else the
# build's own test signer, which the package then trusts);
# Q9_PACKAGE_COMPRESSION and Q9_PACKAGE_COMPRESSION_LEVEL the compression of
# the package's archives (dpkg-deb -Z, -z; else xz at its default level);
# Q9_PACKAGE_SERVER_LIST a server list (SERVERS/SITEM/ADDRESS) whose servers
# the installation trusts (else none); Q9_PROGRAM_FILES the program-files
# folder when the tree is first configured (else /opt). The control's cabinet
# is made with gcab and signed with osslsigncode.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
case "$preset" in
  */*) build=$(realpath --relative-to=. "$preset") ;;
  *) build=build/$preset ;;
esac
package=q9-suite

# What it is doing goes to the standard error; the last line of the standard
# output is the package's path.
say() { echo "package.sh: $*" >&2; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  say "configuring $build"
  cmake --preset "$preset" >&2
fi
targets=(q9qnclientW q9LogViewer q9vpn Q9FltSrv Solictl q9msirun rundll32 Q9qnAPI zrKelphost
         q9_msi_install q9_msi_remove q9_msi_occache q9webext)
say "building the suite's programs and libraries in $build (${Q9_PACKAGE_JOBS:-6} jobs; Q9_PACKAGE_JOBS sets them)"
cmake --build "$build" -j "${Q9_PACKAGE_JOBS:-6}" --target "${targets[@]}" >&2
say "installing into the staging folder"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
folder=$(cache Q9_PROGRAM_FOLDER)
version=$(cache CMAKE_PROJECT_VERSION)
arch=$(dpkg --print-architecture)

work=$build/package
stage=$work/debian/$package
rm -rf "$work"
mkdir -p "$stage/DEBIAN"
DESTDIR="$PWD/$stage" cmake --install "$build" --component suite --strip >/dev/null
prog=$stage$folder

# A library whose signature does not verify makes no package.
if ! openssl cms -verify -binary -inform DER -purpose any -in "$prog/libQ9qnAPI.so.p7s" -content "$prog/libQ9qnAPI.so" \
     -CAfile "$prog/api-signer.pem" -out /dev/null 2>"$work/verify.txt"; then
  echo "package.sh: the client API library's signature does not verify:" >&2
  cat "$work/verify.txt" >&2
  exit 1
fi

# The desktop entries' icons at the icon theme's sizes, beside their drawings.
for icon in q9qnclientW q9LogViewer; do
  install -D -m 0644 "packaging/icons/$icon.svg" "$stage/usr/share/icons/hicolor/scalable/apps/$icon.svg"
  for size in 16 22 24 32 48 64 128 256; do
    install -d "$stage/usr/share/icons/hicolor/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" "packaging/icons/$icon.svg" \
      -o "$stage/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
    chmod 0644 "$stage/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  done
done

# The manual pages, compressed as Debian keeps them.
find "$stage/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +

say "making and signing the browser-hosted control's cabinet"
# The browser-hosted control's cabinet, which the installation hands to the
# control installer: the control library (its own copy, which finds the
# suite's shared layers in the program folder) and its .inf, signed by the
# client API library's signer.
control=$work/control
cmake --install "$build" --component control --prefix "$PWD/$control" --strip >/dev/null
file_version=$(printf '%s.0.0.0.0' "$version" | cut -d. -f1-4 | tr . ,)
sed "s/@FILE_VERSION@/$file_version/" packaging/zrKelphost.inf.in >"$control/control/zrKelphost.inf"
(cd "$control/control" && gcab -c -z ../zrKelphost-unsigned.cab zrKelphost.inf libzrKelphost.so)
if [ -n "${Q9_API_SIGNER_CERT:-}" ]; then
  cert=$Q9_API_SIGNER_CERT key=${Q9_API_SIGNER_KEY:-}
else
  cert=$(cache Q9_API_SIGNER_CERT_IN_USE) key=$(cache Q9_API_SIGNER_KEY_IN_USE)
fi
if ! osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "Q9 VPN" -in "$control/zrKelphost-unsigned.cab" \
     -out "$prog/zrKelphost.cab" >"$work/sign.txt" 2>&1; then
  echo "package.sh: signing the control's cabinet failed:" >&2
  cat "$work/sign.txt" >&2
  exit 1
fi
chmod 0644 "$prog/zrKelphost.cab"

# The server list the installation trusts, and its servers as the trusted-sites action writes them.
if [ -n "${Q9_PACKAGE_SERVER_LIST:-}" ]; then
  install -m 0644 "$Q9_PACKAGE_SERVER_LIST" "$prog/servers.xml"
else
  printf '<PROFILE><SERVERS></SERVERS></PROFILE>\n' >"$prog/servers.xml"
  chmod 0644 "$prog/servers.xml"
fi
servers=
n=1
while address=$(xmllint --xpath "string((/*/SERVERS//SITEM)[$n]//ADDRESS)" "$prog/servers.xml" 2>/dev/null) &&
      [ -n "$address" ]; do
  case "$address" in *://*) ;; *) address="https://$address" ;; esac
  servers="$servers $address"
  n=$((n + 1))
done

docs=$stage/usr/share/doc/$package
install -d "$docs" "$stage/usr/share/lintian/overrides"
install -m 0644 packaging/copyright "$docs/copyright"
{
  echo "$package ($version) unstable; urgency=medium"
  echo
  echo "  * Built from the source tree."
  echo
  echo " -- Q9 Suite Builders <builders@q9-suite.invalid>  $(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n >"$docs/changelog.gz"
chmod 0644 "$docs/changelog.gz"
install -m 0644 packaging/lintian-overrides "$stage/usr/share/lintian/overrides/$package"

# The maintainer scripts, each with the shared part in place.
for script in postinst prerm postrm; do
  awk -v folder="$folder" -v servers="${servers# }" '
    /^@COMMON@$/ { while ((getline line < "packaging/common.sh") > 0) {
                     gsub(/@PROGRAM_FOLDER@/, folder, line); gsub(/@SERVERS@/, servers, line); print line }
                   next }
    { print }' "packaging/$script" >"$stage/DEBIAN/$script"
  chmod 0755 "$stage/DEBIAN/$script"
done

say "finding the package's dependencies"
# The dependencies: the packages of the shared libraries the modules use,
# with the suite's own libraries found beside them.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$work/debian/control"
mapfile -d '' modules < <(find "$prog" -type f \( -name '*.so' -o -perm -u+x \) -print0)
modules+=("$control/control/libzrKelphost.so")
elf=()
for m in "${modules[@]}"; do
  if [ "$(head -c 4 "$m" | od -An -c | tr -d ' ')" = '177ELF' ]; then elf+=("$PWD/$m"); fi
done
depends=$(cd "$work" && dpkg-shlibdeps -O -l"$PWD/debian/$package$folder" "${elf[@]}" 2>"$PWD/shlibdeps.txt" |
          sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
  echo "package.sh: dpkg-shlibdeps found no dependencies:" >&2
  cat "$work/shlibdeps.txt" >&2
  exit 1
fi
# What the maintainer scripts run besides the suite's own programs.
depends="$depends, adduser, openssl, init-system-helpers (>= 1.52), desktop-file-utils, xdg-utils"

(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: $arch
Maintainer: Q9 Suite Builders <builders@q9-suite.invalid>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: client suite of a remote-access gateway
 The client program with its API library, the logon launcher, the log
 viewer, the browser-launched access host with its browser-hosted control,
 the DNS relay service, the command-line control program, and the
 installer's actions with their runner, in $folder.
EOF

deb=$build/${package}_${version}_${arch}.deb
say "packing $deb"
dpkg-deb --root-owner-group -Z"${Q9_PACKAGE_COMPRESSION:-xz}" ${Q9_PACKAGE_COMPRESSION_LEVEL:+-z"$Q9_PACKAGE_COMPRESSION_LEVEL"} \
  --build "$stage" "$deb" >/dev/null
rm -rf "$work"
echo "$(realpath "$deb")"
