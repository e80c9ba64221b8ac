/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "redacted-source.h"
#include "module-info.h"

/* obs_current_module is looked up by the host too: export it like the others. */
MODULE_EXPORT obs_module_t *obs_current_module(void);

OBS_DECLARE_MODULE()
/*
 * The name and the dialog's texts come through obs_module_text from data/locale/<locale>.ini in the module's
 * data folder, en-US for whatever the host's locale lacks; a key that no file has shows as the key itself.
 */
OBS_MODULE_USE_DEFAULT_LOCALE("morvask", "en-US")

/* The host's plug-in list shows these (OBS 32 takes the version from the module's data/manifest.json). */
MODULE_EXPORT const char *obs_module_name(void)
{
	return MORVASK_MODULE_NAME;
}

MODULE_EXPORT const char *obs_module_description(void)
{
	return MORVASK_MODULE_DESCRIPTION;
}

/* The host draws the asynchronous pictures itself and takes the size from them: no size or render callbacks. */
static struct obs_source_info morvask_info = {
	.id = SOURCE_ID,
	.type = OBS_SOURCE_TYPE_INPUT,
	.output_flags = OBS_SOURCE_ASYNC_VIDEO,
	.get_name = redacted_source_name,
	.create = redacted_source_create,
	.destroy = redacted_source_destroy,
};

bool obs_module_load(void)
{
	obs_register_source_s(&morvask_info, sizeof(struct obs_source_info));
	blog(LOG_INFO, "Morvask: %s %s loaded", MORVASK_MODULE_FILE, MORVASK_VERSION);
	return true;
}
