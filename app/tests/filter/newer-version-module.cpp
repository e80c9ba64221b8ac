/*
 * A module that reports the API version of a newer host (33.0.1), to show
 * what the host these tests run on does with such a module.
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
	return MAKE_SEMANTIC_VERSION(33, 0, 1);
}
}

static const char *newer_name(void *)
{
	return "newer version probe";
}

static void *newer_create(obs_data_t *, obs_source_t *)
{
	return nullptr;
}

static void newer_destroy(void *) {}

bool obs_module_load(void)
{
	static struct obs_source_info probe = {};
	probe.id = "newer_version_probe";
	probe.type = OBS_SOURCE_TYPE_FILTER;
	probe.output_flags = OBS_SOURCE_VIDEO;
	probe.get_name = newer_name;
	probe.create = newer_create;
	probe.destroy = newer_destroy;
	obs_register_source(&probe);
	return true;
}
