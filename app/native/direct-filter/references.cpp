/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "direct-filter.h"

/*
 * The list of reference photos, `references`, is the one setting that several
 * writers extend at the same time: every host's capture appends its photo.
 * Its other options go by last-writer-wins, but for the list that would lose
 * photos: a save of this instance's list over the file's drops a photo that
 * another host listed since, and an apply of the file's list drops a photo
 * that this instance has just taken and not saved yet; either leaves a photo
 * on disk that nothing lists.
 *
 * So the list is merged against the one that the instance and the file last
 * agreed on (references_base: the file's list when the instance last read it
 * or wrote it): an entry stays when both sides hold it or when either side
 * has added it since; it goes when either side has removed it since.
 */

static const char *reference_value(obs_data_t *item)
{
	return item ? obs_data_get_string(item, S_REFERENCE_VALUE) : "";
}

static std::set<std::string> values_of(obs_data_array_t *list)
{
	std::set<std::string> values;
	for (size_t i = 0; list && i < obs_data_array_count(list); i++) {
		OBSDataAutoRelease item = obs_data_array_item(list, i);
		values.insert(reference_value(item));
	}
	return values;
}

bool references_in(obs_data_t *data)
{
	obs_data_item_t *item = obs_data_item_byname(data, S_REFERENCES);
	bool present = item && obs_data_item_gettype(item) == OBS_DATA_ARRAY;
	obs_data_item_release(&item);
	return present;
}

obs_data_array_t *references_merge(const direct_filter *filter, obs_data_t *ours, obs_data_t *theirs, bool *differs)
{
	const std::set<std::string> &base = filter->references_base;
	OBSDataArrayAutoRelease our_list = obs_data_get_array(ours, S_REFERENCES);
	OBSDataArrayAutoRelease their_list = obs_data_get_array(theirs, S_REFERENCES);
	std::set<std::string> our_values = values_of(our_list), their_values = values_of(their_list);
	obs_data_array_t *merged = obs_data_array_create();
	*differs = false;

	/* Ours in our order, less what they removed; then what they added, in theirs. */
	for (size_t i = 0; our_list && i < obs_data_array_count(our_list); i++) {
		OBSDataAutoRelease item = obs_data_array_item(our_list, i);
		const char *value = reference_value(item);
		if (their_values.count(value) || !base.count(value))
			obs_data_array_push_back(merged, item);
		else
			*differs = true;
	}
	for (size_t i = 0; their_list && i < obs_data_array_count(their_list); i++) {
		OBSDataAutoRelease item = obs_data_array_item(their_list, i);
		const char *value = reference_value(item);
		if (!our_values.count(value) && !base.count(value)) {
			obs_data_array_push_back(merged, item);
			our_values.insert(value);
			*differs = true;
		}
	}
	return merged;
}

void references_agreed(direct_filter *filter, obs_data_t *data)
{
	OBSDataArrayAutoRelease list = obs_data_get_array(data, S_REFERENCES);
	filter->references_base = values_of(list);
}
