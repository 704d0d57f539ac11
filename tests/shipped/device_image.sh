#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The arm64 Debian 12 system that the boot test (booted_device.py) starts
# under qemu-system-aarch64: an ext4 image with systemd, Debian's arm64
# kernel and its initrd beside it, built from the Debian archive once and
# kept in the cache, in a folder named after what goes into it (this
# script). The packages that the project's packages depend on are in the
# image's apt cache, not installed: the guest's apt resolves the project's
# packages against them with no network, as a device's would against its
# archive, so a dependency the packages do not declare is not there.
#
#   device_image.sh --print   the image's folder (which may not exist yet)
#   device_image.sh           builds it unless it is there; needs root,
#                             mmdebstrap and the network
#
# The arm64 maintainer scripts run under qemu-aarch64-static (taken out of
# Debian's qemu-user-static, not installed) through a binfmt_misc instance
# of a user namespace of this script's own (Linux 6.7 and later): the
# machine's own binfmt_misc stays as it was.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
suite=bookworm
mirror=http://deb.debian.org/debian
# Installed: what a device with systemd boots with, and the tools the test
# uses through the serial console (ss: iproute2).
installed=(systemd systemd-sysv udev dbus kmod linux-image-arm64 initramfs-tools
           iproute2 procps)
# In the apt cache only: what the project's packages depend on, and what
# those recommend (apt installs it, as on any Debian system).
cached=(lighttpd lighttpd-mod-openssl lighttpd-modules-lua nftables libjansson4 openssl)

cache=${XDG_CACHE_HOME:-$HOME/.cache}/vorlune
key=$(sha256sum "$self" | cut -c1-16)
image_dir=$cache/device-image-$key

if [ "${1:-}" = --print ]; then
    echo "$image_dir"
    exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 [--print]" >&2; exit 2; }
if [ -f "$image_dir/done" ]; then
    exit 0
fi

if [ "${VORLUNE_IN_IMAGE_NAMESPACE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "device_image.sh: needs root (the image's files belong to its users)" >&2; exit 1; }
    command -v mmdebstrap >/dev/null || { echo "device_image.sh: mmdebstrap is not installed" >&2; exit 1; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/vorlune-device-image.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    trap 'exit 1' INT TERM
    (cd "$work" && apt-get download -q "qemu-user-static:$(dpkg --print-architecture)" >/dev/null)
    dpkg-deb -x "$work"/qemu-user-static_*.deb "$work/qemu"
    # Root of a user namespace mapping every id to itself: the image's
    # files keep their owners, and binfmt_misc mounted there is its own.
    # (The maps are written from here: util-linux's own way needs newuidmap.)
    mkfifo "$work/mapped"
    VORLUNE_IN_IMAGE_NAMESPACE=1 VORLUNE_IMAGE_WORK=$work \
        unshare --user --mount --propagation private --fork --kill-child -- \
        sh -c 'read -r _ < "$0" && exec "$1"' "$work/mapped" "$self" &
    inside=$!
    until [ "$(readlink "/proc/$inside/ns/user")" != "$(readlink /proc/self/ns/user)" ]; do
        kill -0 "$inside" || exit 1
        sleep 0.05
    done
    echo "0 0 65536" >"/proc/$inside/uid_map"
    echo "0 0 65536" >"/proc/$inside/gid_map"
    echo mapped >"$work/mapped"
    status=0
    wait "$inside" || status=$?
    exit $status
fi

work=$VORLUNE_IMAGE_WORK
qemu=$work/qemu/usr/bin/qemu-aarch64-static
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || {
    echo "device_image.sh: no binfmt_misc of a user namespace's own here (Linux 6.7 or later has it): the arm64 maintainer scripts cannot run" >&2
    exit 1
}
# The kernel opens the interpreter now (F): it runs inside the chroot too.
printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F' \
    >/proc/sys/fs/binfmt_misc/register

root=$work/root
# Debian's arm64 kernel loads virtio_pci, virtio_blk and ext4 from its
# initrd: those alone (every module, Debian's default, takes initramfs-tools
# ten minutes under qemu-user, twice). The serial console logs root in, for
# the test; the network is systemd-networkd's, with the address qemu's user
# network gives.
hook=$work/initrd-modules
cat >"$hook" <<'END'
#!/bin/sh
[ "$1" != prereqs ] || exit 0
. /usr/share/initramfs-tools/hook-functions
for module in virtio_pci virtio_blk ext4 crc32c_generic; do
    force_load "$module"
done
END
mmdebstrap --mode=root --variant=apt --arch=arm64 --skip=check/qemu \
    --skip=cleanup/apt/lists --skip=cleanup/apt/cache \
    --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/etc/initramfs-tools/hooks"' \
    --essential-hook='echo MODULES=list > "$1/etc/initramfs-tools/conf.d/device.conf"' \
    --essential-hook='install -m 0755 "'"$hook"'" "$1/etc/initramfs-tools/hooks/device-modules"' \
    --include="$(IFS=,; echo "${installed[*]}")" \
    --customize-hook='chroot "$1" apt-get install -y -q -o APT::Install-Recommends=1 --download-only '"${cached[*]}" \
    --customize-hook='echo vorlune-device > "$1/etc/hostname"' \
    --customize-hook='printf "/dev/vda / ext4 rw,errors=remount-ro 0 1\n" > "$1/etc/fstab"' \
    --customize-hook='mkdir -p "$1/etc/systemd/system/serial-getty@ttyAMA0.service.d"' \
    --customize-hook='printf "[Service]\nExecStart=\nExecStart=-/sbin/agetty --autologin root --noclear --keep-baud 115200 %%I vt220\n" > "$1/etc/systemd/system/serial-getty@ttyAMA0.service.d/autologin.conf"' \
    --customize-hook='printf "[Match]\nName=e*\n\n[Network]\nAddress=10.0.2.15/24\nGateway=10.0.2.2\n" > "$1/etc/systemd/network/10-wired.network"' \
    --customize-hook='chroot "$1" systemctl enable systemd-networkd.service' \
    --customize-hook='for f in vmlinuz initrd.img; do cp -L "$1/$f" "'"$work"'/$f"; done' \
    "$suite" "$root" "$mirror"

mkdir -p "$cache"
staging=$(mktemp -d "$cache/.device-image.XXXXXX")
mkfs.ext4 -q -L vorlune-device -d "$root" "$staging/rootfs.img" 3G
cp "$work/vmlinuz" "$work/initrd.img" "$staging/"
printf '%s\n' "${installed[@]}" > "$staging/installed"
printf '%s\n' "${cached[@]}" > "$staging/cached"
touch "$staging/done"
rm -rf "$image_dir"
mv "$staging" "$image_dir"
# Older images of this script are of no use any more.
for old in "$cache"/device-image-*; do
    [ "$old" = "$image_dir" ] || rm -rf "$old"
done
