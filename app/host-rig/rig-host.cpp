#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "rig-internal.h"

/* libobs is one global state that can be started once per process. */
enum host_state { HOST_IDLE, HOST_RUNNING, HOST_STOPPED };

static std::mutex host_mutex;
static host_state state = HOST_IDLE;
static bool modules_finished = false;

static void stop_at_exit(void)
{
	rig_stop();
}

static bool reset_video(const rig_options &options)
{
	struct obs_video_info ovi = {};
	ovi.graphics_module = "libobs-opengl";
	ovi.fps_num = options.fps;
	ovi.fps_den = 1;
	ovi.base_width = options.width;
	ovi.base_height = options.height;
	ovi.output_width = options.width;
	ovi.output_height = options.height;
	/* BGRA out so that the raw callback sees the canvas bytes as drawn, no conversion. */
	ovi.output_format = VIDEO_FORMAT_BGRA;
	ovi.adapter = 0;
	ovi.gpu_conversion = true;
	ovi.colorspace = VIDEO_CS_DEFAULT;
	ovi.range = VIDEO_RANGE_DEFAULT;
	ovi.scale_type = OBS_SCALE_BICUBIC;

	int result = obs_reset_video(&ovi);
	if (result != OBS_VIDEO_SUCCESS) {
		blog(LOG_ERROR, "rig: obs_reset_video failed (%d)", result);
		return false;
	}
	return true;
}

bool rig_start(const rig_options &options)
{
	std::lock_guard<std::mutex> lock(host_mutex);
	if (state != HOST_IDLE) {
		fprintf(stderr, "rig: the host was started before; libobs starts once per process\n");
		return false;
	}

	rig_log_install();
	const char *display = getenv("DISPLAY");
	if (!display || !*display) {
		fprintf(stderr, "rig: DISPLAY is not set; libobs needs an X display (start Xvfb and export DISPLAY)\n");
		return false;
	}

	if (!obs_startup("en-US", nullptr, nullptr)) {
		/* obs_startup has shut down what it had begun. */
		fprintf(stderr, "rig: obs_startup failed (DISPLAY=%s)\n", display);
		state = HOST_STOPPED;
		return false;
	}
	state = HOST_RUNNING;
	atexit(stop_at_exit);

	struct obs_audio_info ai = {};
	ai.samples_per_sec = 48000;
	ai.speakers = SPEAKERS_STEREO;
	if (!obs_reset_audio(&ai) || !reset_video(options)) {
		fprintf(stderr, "rig: libobs started but its audio or video could not be set up (DISPLAY=%s)\n",
			display);
		state = HOST_STOPPED;
		obs_shutdown();
		return false;
	}

	rig_pattern_register();
	rig_output_connect(options.width, options.height, options.fps);
	return true;
}

static int pin_object(struct dl_phdr_info *info, size_t, void *)
{
	if (info->dlpi_name && *info->dlpi_name)
		dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
	return 0;
}

/*
 * obs_shutdown unloads the graphics module (and with it Mesa) and the plug-in
 * modules. Keeping every loaded object mapped until exit lets a leak report
 * name the library that an allocation came from, so reports can be told apart
 * and the host's own can be suppressed by name.
 */
static void keep_libraries_loaded()
{
	dl_iterate_phdr(pin_object, nullptr);
}

void rig_stop()
{
	std::lock_guard<std::mutex> lock(host_mutex);
	if (state != HOST_RUNNING)
		return;
	state = HOST_STOPPED;

	obs_set_output_source(0, nullptr);
	rig_output_disconnect();
	/* Sources released by the caller are destroyed on libobs's own thread: let that finish first. */
	obs_wait_for_destroy_queue();
	keep_libraries_loaded();
	obs_shutdown();
}

bool rig_load_module(const char *path)
{
	obs_module_t *module = nullptr;
	int result = obs_open_module(&module, path, "");
	if (result != MODULE_SUCCESS) {
		blog(LOG_ERROR, "rig: obs_open_module('%s') failed (%d)", path, result);
		return false;
	}
	if (!obs_init_module(module)) {
		blog(LOG_ERROR, "rig: obs_init_module('%s') failed", path);
		return false;
	}
	return true;
}

void rig_finish_loading()
{
	if (modules_finished)
		return;
	modules_finished = true;
	obs_post_load_modules();
}

void rig_show(obs_source_t *source)
{
	obs_set_output_source(0, source);
}
