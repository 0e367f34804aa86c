#!/bin/sh
# Writes the .deb's maintainer scripts as Debian's own helpers make them, into
# OUT-DIR: dh_installsystemduser writes the blocks that enable the user unit
# for every user (deb-systemd-helper --user), restart it in the users' service
# managers after an install or upgrade, stop it there at removal
# (deb-systemd-invoke --user) and forget the enablement at purge;
# dh_installdeb puts them into postinst, prerm and postrm. Needs debhelper.
#
#   maintscripts.sh OUT-DIR UNIT-FILE CHANGELOG
set -eu
out=$1 unit=$2 changelog=$3
package=lumora-install-helper

for tool in dh_installsystemduser dh_installdeb; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "building the .deb needs $tool: apt-get install debhelper" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debian/$package/usr/lib/systemd/user"
cp "$unit" "$work/debian/$package/usr/lib/systemd/user/"
cp "$changelog" "$work/debian/changelog"
# Compatibility level 14: the level at which dh_installsystemduser also
# restarts and stops user units, not only enables them.
cat >"$work/debian/control" <<CONTROL
Source: $package
Maintainer: Lumora developers <dev@lumora.app>
Build-Depends: debhelper-compat (= 14)

Package: $package
Architecture: any
Description: install helper
 The maintainer scripts of the package.
CONTROL
(cd "$work" && dh_installsystemduser -p"$package" && dh_installdeb -p"$package") >&2

mkdir -p "$out"
for script in postinst prerm postrm; do
  if [ ! -f "$work/debian/$package/DEBIAN/$script" ]; then
    echo "debhelper wrote no $script" >&2
    exit 1
  fi
  cp "$work/debian/$package/DEBIAN/$script" "$out/$script.new"
  chmod 0755 "$out/$script.new"
  mv "$out/$script.new" "$out/$script"
done
