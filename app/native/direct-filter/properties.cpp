#include <util/platform.h>

#include "direct-filter.h"

/*
 * The filter's options belong to the direct controller, which reads them from
 * the settings file; the filter itself only describes them to the host.
 */

#define IMAGE_FILES "Images (*.png *.jpg *.jpeg *.webp *.bmp)"

/* Why the box shows what it shows, as of when the dialog opens. */
static const char *link_status(direct_filter *filter)
{
	if (!link_held(filter))
		return "Status: black. Another Morvask direct filter in this OBS uses the controller; only one "
		       "filter per OBS can.";
	mv_mutex_lock(&filter->mutex);
	bool fresh = frame_fresh(filter, os_gettime_ns());
	mv_mutex_unlock(&filter->mutex);
	return fresh ? "Status: linked to the direct controller and receiving pictures."
		     : "Status: waiting for the direct controller; black until it answers.";
}

void direct_filter_defaults(obs_data_t *settings)
{
	obs_data_set_default_double(settings, S_DELAY, 5.0);
	obs_data_set_default_int(settings, S_FPS, 15);
	obs_data_set_default_bool(settings, S_WORKER_ENABLED, true);
	obs_data_set_default_bool(settings, S_FACE_ENABLED, true);
	obs_data_set_default_bool(settings, S_QR_ENABLED, true);
	obs_data_set_default_bool(settings, S_PHONE_ENABLED, true);
}

obs_properties_t *direct_filter_properties(void *data)
{
	obs_properties_t *props = obs_properties_create();

	obs_properties_add_path(props, S_REFERENCE, "Existing face photo (optional)", OBS_PATH_FILE, IMAGE_FILES,
				nullptr);
	obs_properties_add_editable_list(props, S_REFERENCES, "Additional people to keep visible",
					 OBS_EDITABLE_LIST_TYPE_FILES, IMAGE_FILES, nullptr);
	/* Without an instance (data null) the button has no picture to save: capture_reference declines. */
	obs_properties_add_button2(props, S_CAPTURE, "Add people from webcam (all detected faces)", capture_reference,
				   data);
	obs_properties_add_float(props, S_DELAY, "Lookahead buffer (seconds)", 1.0, 30.0, 1.0);
	obs_properties_add_int(props, S_FPS, "Processing FPS target (experimental)", 5, 60, 1);
	obs_properties_add_bool(props, S_WORKER_ENABLED, "Enable local processing");
	obs_properties_add_bool(props, S_FACE_ENABLED, "Blur faces (except selected people)");
	obs_properties_add_bool(props, S_QR_ENABLED, "Blur QR codes");
	obs_properties_add_bool(props, S_PHONE_ENABLED, "Blur phone numbers");
	/* Not a setting: the host stores nothing for an info text. */
	if (data)
		obs_properties_add_text(props, S_STATUS, link_status(static_cast<direct_filter *>(data)),
					OBS_TEXT_INFO);
	obs_properties_add_text(props, S_NOTE,
				"Experimental: requires the Morvask direct controller running. Changes restart "
				"processing; preview goes black.",
				OBS_TEXT_INFO);
	return props;
}
