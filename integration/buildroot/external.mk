include $(sort $(wildcard $(BR2_EXTERNAL_VORLUNE_PATH)/package/*/*.mk))
