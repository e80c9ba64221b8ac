#include "direct-filter.h"

/*
 * The list of reference photos, `references`, is the one setting that several
 * writers add to: every host's capture appends its photo. Its other options
 * go by last-writer-wins, but a save that wrote this instance's list over
 * the file's would drop a photo that another host (or another instance)
 * listed since, and leave it on disk with nothing listing it. So a save
 * keeps the file's entries that this instance's settings have never held,
 * and drops only those that its user removed.
 */

static const char *reference_value(obs_data_t *item)
{
	return item ? obs_data_get_string(item, "value") : "";
}

void references_remember(direct_filter *filter, obs_data_t *settings)
{
	obs_data_array_t *ours = obs_data_get_array(settings, "references");
	for (size_t i = 0; ours && i < obs_data_array_count(ours); i++) {
		obs_data_t *item = obs_data_array_item(ours, i);
		if (*reference_value(item))
			filter->known_references.insert(reference_value(item));
		obs_data_release(item);
	}
	obs_data_array_release(ours);
}

obs_data_array_t *references_union(direct_filter *filter, obs_data_t *settings, obs_data_t *file, size_t *added)
{
	obs_data_array_t *list = obs_data_array_create();
	std::set<std::string> listed;
	*added = 0;

	obs_data_array_t *ours = obs_data_get_array(settings, "references");
	for (size_t i = 0; ours && i < obs_data_array_count(ours); i++) {
		obs_data_t *item = obs_data_array_item(ours, i);
		listed.insert(reference_value(item));
		obs_data_array_push_back(list, item);
		obs_data_release(item);
	}
	obs_data_array_release(ours);

	obs_data_array_t *theirs = file ? obs_data_get_array(file, "references") : nullptr;
	for (size_t i = 0; theirs && i < obs_data_array_count(theirs); i++) {
		obs_data_t *item = obs_data_array_item(theirs, i);
		const char *value = reference_value(item);
		if (*value && !listed.count(value) && !filter->known_references.count(value)) {
			listed.insert(value);
			obs_data_array_push_back(list, item);
			(*added)++;
		}
		obs_data_release(item);
	}
	obs_data_array_release(theirs);
	return list;
}
