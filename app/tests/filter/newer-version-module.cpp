/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * A module that reports a version just above that of the host running it, to
 * show what the host does with one: with NEWER_MINOR the host's next minor
 * version, otherwise the host's own major.minor with the highest patch. It
 * asks the host for its version when the host asks for the module's, so it
 * stays one step ahead of whichever libobs loads it. PROBE_ID and PROBE_NAME
 * name the filter type it registers once loaded.
 */
#include <obs-module.h>

MODULE_EXPORT obs_module_t *obs_current_module(void);
static obs_module_t *module_pointer;

extern "C" {
MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	module_pointer = module;
}

MODULE_EXPORT obs_module_t *obs_current_module(void)
{
	return module_pointer;
}

MODULE_EXPORT uint32_t obs_module_ver(void)
{
	uint32_t host = obs_get_version();
#ifdef NEWER_MINOR
	return (host & 0xFFFF0000u) + (1u << 16);
#else
	return host | 0xFFFFu;
#endif
}
}

static const char *newer_name(void *)
{
	return PROBE_NAME;
}

static void *newer_create(obs_data_t *, obs_source_t *)
{
	return nullptr;
}

static void newer_destroy(void *) {}

bool obs_module_load(void)
{
	static struct obs_source_info probe = {};
	probe.id = PROBE_ID;
	probe.type = OBS_SOURCE_TYPE_FILTER;
	probe.output_flags = OBS_SOURCE_VIDEO;
	probe.get_name = newer_name;
	probe.create = newer_create;
	probe.destroy = newer_destroy;
	obs_register_source(&probe);
	return true;
}
