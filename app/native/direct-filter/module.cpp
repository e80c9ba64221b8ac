/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "direct-filter.h"
#include "module-info.h"

/* obs_current_module is looked up by the host too: export it like the others. */
MODULE_EXPORT obs_module_t *obs_current_module(void);

OBS_DECLARE_MODULE()
/*
 * The name and the dialog's texts come through obs_module_text from data/locale/<locale>.ini in the module's
 * data folder, en-US for whatever the host's locale lacks; a key that no file has shows as the key itself.
 */
OBS_MODULE_USE_DEFAULT_LOCALE("morvask-direct", "en-US")

/* The host's plug-in list shows these (OBS 32 takes the version from the module's data/manifest.json). */
MODULE_EXPORT const char *obs_module_name(void)
{
	return MORVASK_MODULE_NAME;
}

MODULE_EXPORT const char *obs_module_description(void)
{
	return MORVASK_MODULE_DESCRIPTION;
}

static struct obs_source_info filter = {
	.id = FILTER_ID,
	.type = OBS_SOURCE_TYPE_FILTER,
	.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW,
	.get_name = direct_filter_name,
	.create = direct_filter_create,
	.destroy = direct_filter_destroy,
	.get_defaults = direct_filter_defaults,
	.get_properties = direct_filter_properties,
	.update = direct_filter_update,
	.video_tick = direct_filter_tick,
	.video_render = direct_filter_render,
};

bool obs_module_load(void)
{
	obs_register_source_s(&filter, sizeof(struct obs_source_info));
	mv_log(LOG_INFO, "%s %s loaded", MORVASK_MODULE_FILE, MORVASK_VERSION);
	return true;
}

void obs_module_unload(void)
{
	settings_shared_release();
}
