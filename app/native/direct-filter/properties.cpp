#include "direct-filter.h"

/*
 * The filter's options belong to the direct controller, which reads them from
 * the settings file; the filter itself only describes them to the host.
 */

#define IMAGE_FILES "Images (*.png *.jpg *.jpeg *.webp *.bmp)"

void defaults(obs_data_t *settings)
{
	obs_data_set_default_double(settings, "delay", 5.0);
	obs_data_set_default_int(settings, "fps", 15);
	obs_data_set_default_bool(settings, "worker_enabled", true);
	obs_data_set_default_bool(settings, "face_enabled", true);
	obs_data_set_default_bool(settings, "qr_enabled", true);
	obs_data_set_default_bool(settings, "phone_enabled", true);
}

obs_properties_t *properties(void *data)
{
	obs_properties_t *props = obs_properties_create();

	obs_properties_add_path(props, "reference", "Existing face photo (optional)", OBS_PATH_FILE, IMAGE_FILES,
				nullptr);
	obs_properties_add_editable_list(props, "references", "Additional people to keep visible",
					 OBS_EDITABLE_LIST_TYPE_FILES, IMAGE_FILES, nullptr);
	/* Without an instance (data null) the button has no picture to save: capture_reference declines. */
	obs_properties_add_button2(props, "capture", "Add people from webcam (all detected faces)", capture_reference,
				   data);
	obs_properties_add_float(props, "delay", "Lookahead buffer (seconds)", 1.0, 30.0, 1.0);
	obs_properties_add_int(props, "fps", "Processing FPS target (experimental)", 5, 60, 1);
	obs_properties_add_bool(props, "worker_enabled", "Enable local processing");
	obs_properties_add_bool(props, "face_enabled", "Blur faces (except selected people)");
	obs_properties_add_bool(props, "qr_enabled", "Blur QR codes");
	obs_properties_add_bool(props, "phone_enabled", "Blur phone numbers");
	obs_properties_add_text(props, "note",
				"Experimental: requires the Morvask direct controller running. Changes restart "
				"processing; preview goes black.",
				OBS_TEXT_INFO);
	return props;
}
