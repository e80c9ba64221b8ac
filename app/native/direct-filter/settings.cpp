#include "direct-filter.h"

/*
 * The settings callbacks. For now the filter has no options of its own: the
 * defaults, the dialog and the settings file arrive with the settings bridge.
 */

void defaults(obs_data_t *settings)
{
	UNUSED_PARAMETER(settings);
}

obs_properties_t *properties(void *data)
{
	UNUSED_PARAMETER(data);
	return obs_properties_create();
}

void update(void *data, obs_data_t *settings)
{
	UNUSED_PARAMETER(data);
	UNUSED_PARAMETER(settings);
}

void tick(void *data, float seconds)
{
	UNUSED_PARAMETER(data);
	UNUSED_PARAMETER(seconds);
}
