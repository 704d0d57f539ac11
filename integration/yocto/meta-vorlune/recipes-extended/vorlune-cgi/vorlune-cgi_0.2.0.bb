SUMMARY = "JSON API of the device's find action, as a CGI program"
DESCRIPTION = "vorlune.cgi behind lighttpd: the program, its page, lighttpd's \
configurations (plain, and TLS with passwords), their settings file \
/etc/default/vorlune, and the systemd units or the init script that start \
them."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=ba8e1ab9b3e0e910fa810b3b36d14793"

# The release: SRCREV is the commit its archive is made from, which
# ./dev release writes here (the commit tagged v${PV} holds this file
# and the archive's hash besides). A fixed SRCREV needs no lookup, so
# bitbake parses offline.
SRC_URI = "git://git.example.com/vorlune.cgi.git;protocol=https;branch=main"
SRCREV = "9342773d72ad8afa74ae807cbb33d5a3083895d0"
S = "${WORKDIR}/git"

DEPENDS = "jansson"
inherit cmake pkgconfig systemd update-rc.d

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF"

# The program goes to ${libexecdir}/vorlune/vorlune.cgi, a folder that no
# stock web server configuration serves. lighttpd's configurations read
# their settings from /etc/default/vorlune, as the units do.
do_install:append() {
    install -d ${D}${sysconfdir}/vorlune/lighttpd
    install -m 0644 ${S}/deploy/lighttpd/*.conf ${S}/deploy/lighttpd/vorlune.lua \
        ${D}${sysconfdir}/vorlune/lighttpd/
    install -m 0644 ${S}/deploy/settings.sh ${D}${sysconfdir}/vorlune/settings.sh
    install -D -m 0644 -t ${D}${sysconfdir}/vorlune/nftables ${S}/deploy/nftables/vorlune.nft ${S}/deploy/nftables/nftables.sh
    install -D -m 0644 ${S}/deploy/default/vorlune ${D}${sysconfdir}/default/vorlune
    install -d ${D}${systemd_system_unitdir}
    install -m 0644 ${S}/deploy/systemd/vorlune-lighttpd.service ${D}${systemd_system_unitdir}/
    install -m 0644 ${S}/deploy/systemd/vorlune-lighttpd-tls.service ${D}${systemd_system_unitdir}/
    install -m 0644 ${S}/deploy/systemd/vorlune-nftables.service ${D}${systemd_system_unitdir}/
    install -D -m 0755 ${S}/integration/buildroot/package/vorlune-cgi/S50vorlune \
        ${D}${INIT_D_DIR}/vorlune
}

# The TLS configuration starts at boot; the plain one (for a loopback
# address) is there to be enabled in its place. The systemd class keeps
# the units on a systemd image, the update-rc.d class the init script
# (Buildroot's, which starts the configuration that VORLUNE_CONFIG in
# /etc/default/vorlune names) on a sysvinit one.
SYSTEMD_SERVICE:${PN} = "vorlune-lighttpd-tls.service"
INITSCRIPT_NAME = "vorlune"
INITSCRIPT_PARAMS = "defaults 80"
FILES:${PN} += "${datadir}/vorlune ${systemd_system_unitdir}/vorlune-lighttpd.service \
                ${systemd_system_unitdir}/vorlune-nftables.service"
CONFFILES:${PN} = "${sysconfdir}/default/vorlune ${sysconfdir}/vorlune/lighttpd/vorlune.conf \
                   ${sysconfdir}/vorlune/lighttpd/vorlune-tls.conf \
                   ${sysconfdir}/vorlune/lighttpd/vorlune.lua"

# lighttpd's recipe makes a package lighttpd-module-NAME for each mod_NAME.so
# it builds (an underscore in NAME becomes a dash); mod_access, mod_alias,
# mod_setenv and mod_indexfile are built into lighttpd itself since 1.4.56
# and have none. vorlune.conf loads mod_cgi and mod_magnet (for vorlune.lua's
# per-address limits and headers: PACKAGECONFIG "lua", not the recipe's
# default); vorlune-tls.conf adds mod_openssl (PACKAGECONFIG "openssl",
# the recipe's default, as is "pcre" for the configurations' =~
# conditions), mod_auth and mod_authn_file. nftables (meta-networking)
# loads the per-address bound of /etc/vorlune/nftables. libvorlune.so.0
# and libjansson.so.4 are found by the shared library scan: the
# platform's recipe must provide the former.
RDEPENDS:${PN} += "nftables lighttpd lighttpd-module-cgi lighttpd-module-magnet lighttpd-module-openssl \
                   lighttpd-module-auth lighttpd-module-authn-file"
