/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <util/platform.h>

#include <string>

#include "direct-filter.h"

/*
 * The filter's options belong to the direct controller, which reads them from
 * the settings file; the filter itself only describes them to the host.
 */

/* After the translated word for images, in the file dialogs' filter. */
#define IMAGE_PATTERNS " (*.png *.jpg *.jpeg *.webp *.bmp)"

/* Why the box shows what it shows, as of when the dialog opens. */
static const char *link_status(direct_filter *filter)
{
	if (!link_held(filter))
		return obs_module_text("Status.NotLinked");
	mv_mutex_lock(&filter->mutex);
	bool fresh = frame_fresh(filter, os_gettime_ns());
	mv_mutex_unlock(&filter->mutex);
	return obs_module_text(fresh ? "Status.Receiving" : "Status.Waiting");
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
	/* The host copies every text it is given. */
	std::string images = std::string(obs_module_text("ImageFiles")) + IMAGE_PATTERNS;

	obs_properties_add_path(props, S_REFERENCE, obs_module_text("ReferencePhoto"), OBS_PATH_FILE, images.c_str(),
				nullptr);
	obs_properties_add_editable_list(props, S_REFERENCES, obs_module_text("References"),
					 OBS_EDITABLE_LIST_TYPE_FILES, images.c_str(), nullptr);
	/* Without an instance (data null) the button has no picture to save: capture_reference declines. */
	obs_properties_add_button2(props, S_CAPTURE, obs_module_text("CaptureReferences"), capture_reference, data);
	obs_properties_add_float(props, S_DELAY, obs_module_text("Delay"), 1.0, 30.0, 1.0);
	obs_properties_add_int(props, S_FPS, obs_module_text("Fps"), 5, 60, 1);
	obs_properties_add_bool(props, S_WORKER_ENABLED, obs_module_text("WorkerEnabled"));
	obs_properties_add_bool(props, S_FACE_ENABLED, obs_module_text("FaceEnabled"));
	obs_properties_add_bool(props, S_QR_ENABLED, obs_module_text("QrEnabled"));
	obs_properties_add_bool(props, S_PHONE_ENABLED, obs_module_text("PhoneEnabled"));
	/* Not a setting: the host stores nothing for an info text. */
	if (data)
		obs_properties_add_text(props, S_STATUS, link_status(static_cast<direct_filter *>(data)),
					OBS_TEXT_INFO);
	obs_properties_add_text(props, S_NOTE, obs_module_text("Note"), OBS_TEXT_INFO);
	return props;
}
