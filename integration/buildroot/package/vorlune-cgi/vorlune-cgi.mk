################################################################################
#
# vorlune-cgi
#
################################################################################

VORLUNE_CGI_VERSION = 0.2.0
# The release archive that ./dev release makes (vorlune-cgi-VERSION.tar.gz);
# its sha256 is in vorlune-cgi.hash.
VORLUNE_CGI_SITE = https://git.example.com/vorlune.cgi/releases/download/$(VORLUNE_CGI_VERSION)
VORLUNE_CGI_LICENSE = MIT
VORLUNE_CGI_LICENSE_FILES = LICENSE
VORLUNE_CGI_DEPENDENCIES = host-pkgconf jansson
# Buildroot's cmake-package passes -DBUILD_TESTING=OFF itself.
VORLUNE_CGI_CONF_OPTS = -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF

# lighttpd's configurations, and their settings in /etc/default/vorlune,
# which S50vorlune (or a systemd unit) reads (docs/deploying.md).
define VORLUNE_CGI_INSTALL_SERVER_CONFIG
	$(INSTALL) -d $(TARGET_DIR)/etc/vorlune/lighttpd
	$(INSTALL) -m 0644 $(@D)/deploy/lighttpd/*.conf $(@D)/deploy/lighttpd/vorlune.lua \
		$(TARGET_DIR)/etc/vorlune/lighttpd/
	$(INSTALL) -m 0644 $(@D)/deploy/settings.sh $(TARGET_DIR)/etc/vorlune/settings.sh
	$(INSTALL) -D -m 0644 -t $(TARGET_DIR)/etc/vorlune/nftables $(@D)/deploy/nftables/vorlune.nft $(@D)/deploy/nftables/nftables.sh
	$(INSTALL) -D -m 0644 $(@D)/deploy/default/vorlune \
		$(TARGET_DIR)/etc/default/vorlune
endef
VORLUNE_CGI_POST_INSTALL_TARGET_HOOKS += VORLUNE_CGI_INSTALL_SERVER_CONFIG

define VORLUNE_CGI_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(VORLUNE_CGI_PKGDIR)/S50vorlune \
		$(TARGET_DIR)/etc/init.d/S50vorlune
endef

# The TLS configuration's unit; systemctl preset-all enables it, and not
# lighttpd's own unit (50-vorlune-cgi.preset).
define VORLUNE_CGI_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(@D)/deploy/systemd/vorlune-lighttpd-tls.service \
		$(TARGET_DIR)/usr/lib/systemd/system/vorlune-lighttpd-tls.service
	$(INSTALL) -D -m 0644 $(VORLUNE_CGI_PKGDIR)/50-vorlune-cgi.preset \
		$(TARGET_DIR)/usr/lib/systemd/system-preset/50-vorlune-cgi.preset
endef

# lighttpd's own start script would start its stock server beside ours, on
# port 80 for /var/www. Removed once every package is in the target, as the
# package that installs it need not come before this one (nor, with
# per-package folders, share its target folder); an overlay or a post-build
# script, which come later, can still bring it back.
define VORLUNE_CGI_NO_STOCK_LIGHTTPD
	$(RM) $(TARGET_DIR)/etc/init.d/S50lighttpd
endef
VORLUNE_CGI_TARGET_FINALIZE_HOOKS += VORLUNE_CGI_NO_STOCK_LIGHTTPD

$(eval $(cmake-package))
