/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "rig-internal.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RIG_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define RIG_UNDER_TSAN 1
#endif

#if defined(RIG_UNDER_TSAN)
#include "rig-tsan-suppressions.h"

/* The host's own races (tsan-host.supp), suppressed in every program on the rig however it is run. */
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions()
{
	return rig_tsan_suppressions;
}
#endif

/* libobs is one global state that can be started once per process. */
enum host_state { HOST_IDLE, HOST_RUNNING, HOST_STOPPED };

static std::mutex host_mutex;
static host_state state = HOST_IDLE;
static bool modules_finished = false;

/* How long gdb may take to print the stacks before the program aborts without them. */
#define STACK_DUMP_LIMIT_S 30

/* The gdb on PATH, found before the fork: the child of a threaded process only execs. */
static std::string find_gdb()
{
	const char *path = getenv("PATH");
	std::string dirs = path && *path ? path : "/usr/bin:/bin";
	for (size_t at = 0; at <= dirs.size();) {
		size_t end = dirs.find(':', at);
		if (end == std::string::npos)
			end = dirs.size();
		std::string candidate = dirs.substr(at, end - at) + "/gdb";
		if (end > at && access(candidate.c_str(), X_OK) == 0)
			return candidate;
		at = end + 1;
	}
	return "";
}

/* Every thread's stack on stderr, best effort: gdb attached to this process, for a bounded time. */
static void dump_stacks()
{
	std::string gdb = find_gdb();
	if (gdb.empty()) {
		fprintf(stderr, "rig: no gdb on PATH, so no stacks\n");
		return;
	}
	std::string pid = std::to_string(getpid());
	const char *argv[] = {gdb.c_str(), "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
	int go[2];
	if (pipe(go) != 0)
		return;
	fflush(stderr);
	pid_t child = fork();
	if (child == 0) {
		/* Waits until this process lets it trace, then becomes gdb with its output on stderr. */
		char byte;
		close(go[1]);
		if (read(go[0], &byte, 1) != 1)
			_exit(1);
		dup2(STDERR_FILENO, STDOUT_FILENO);
		execv(argv[0], const_cast<char *const *>(argv));
		_exit(127);
	}
	close(go[0]);
	if (child < 0) {
		close(go[1]);
		return;
	}
	/* Where ptrace is restricted to descendants (Yama), a child may trace its parent only when let. */
	prctl(PR_SET_PTRACER, child, 0, 0, 0);
	if (write(go[1], "g", 1) != 1)
		fprintf(stderr, "rig: could not start gdb\n");
	close(go[1]);
	int status = 0;
	pid_t done = 0;
	for (int waited = 0; (done = waitpid(child, &status, WNOHANG)) == 0 && waited < STACK_DUMP_LIMIT_S * 10;
	     waited++)
		usleep(100 * 1000);
	if (done == 0) {
		fprintf(stderr, "rig: gdb did not finish within %d s\n", STACK_DUMP_LIMIT_S);
		kill(child, SIGKILL);
		waitpid(child, &status, 0);
	}
}

/*
 * Watches one start-up call from construction to destruction, on a thread of
 * its own: past RIG_STARTUP_LIMIT_S it says which step the call is in, dumps
 * the stacks and aborts. The calling thread names the steps as it goes.
 */
class startup_watchdog {
public:
	explicit startup_watchdog(const std::string &step) : step_(step), thread_([this] { watch(); }) {}
	~startup_watchdog()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			finished_ = true;
		}
		changed_.notify_all();
		thread_.join();
	}
	void step(const std::string &step)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		step_ = step;
	}

private:
	void watch()
	{
		std::unique_lock<std::mutex> lock(mutex_);
		if (changed_.wait_for(lock, std::chrono::seconds(RIG_STARTUP_LIMIT_S), [this] { return finished_; }))
			return;
		fprintf(stderr, "rig: libobs start-up has not finished after %d s, in %s\n", RIG_STARTUP_LIMIT_S,
			step_.c_str());
		dump_stacks();
		fprintf(stderr, "rig: aborting: libobs start-up hung in %s\n", step_.c_str());
		fflush(stderr);
		abort();
	}

	std::mutex mutex_;
	std::condition_variable changed_;
	bool finished_ = false;
	std::string step_;
	std::thread thread_; /* last: it starts once the rest is made */
};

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
	uint32_t height = options.height + (options.stamp_draws ? RIG_STAMP_ROWS : 0);
	ovi.base_width = options.width;
	ovi.base_height = height;
	ovi.output_width = options.width;
	ovi.output_height = height;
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

	startup_watchdog watchdog(std::string("obs_startup (DISPLAY=") + display + ")");
	if (!obs_startup("en-US", nullptr, nullptr)) {
		/* obs_startup has shut down what it had begun. */
		fprintf(stderr, "rig: obs_startup failed (DISPLAY=%s)\n", display);
		state = HOST_STOPPED;
		return false;
	}
	state = HOST_RUNNING;
	atexit(stop_at_exit);

	/*
	 * Video before audio: libobs 32's obs_reset_video frees a video mix whose
	 * mutex its audio thread locks, and would do so while that thread runs.
	 */
	watchdog.step("obs_reset_video (the graphics module and its GL context)");
	bool video = reset_video(options);
	struct obs_audio_info ai = {};
	ai.samples_per_sec = 48000;
	ai.speakers = SPEAKERS_STEREO;
	watchdog.step("obs_reset_audio");
	if (!video || !obs_reset_audio(&ai)) {
		fprintf(stderr, "rig: libobs started but its audio or video could not be set up (DISPLAY=%s)\n",
			display);
		state = HOST_STOPPED;
		obs_shutdown();
		return false;
	}

	watchdog.step("the rig's pattern source and output callback");
	rig_pattern_register();
	rig_output_connect(options);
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
	rig_fence_release();
	rig_output_disconnect();
	/* Sources released by the caller are destroyed on libobs's own thread: let that finish first. */
	obs_wait_for_destroy_queue();
	keep_libraries_loaded();
	obs_shutdown();
}

/* The folder "data" beside the module file path, or "" when there is none. */
static std::string data_beside(const char *path)
{
	std::string folder = path;
	size_t slash = folder.rfind('/');
	folder = (slash == std::string::npos ? std::string() : folder.substr(0, slash + 1)) + "data";
	struct stat info;
	return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? folder : std::string();
}

bool rig_load_module(const char *path, int *open_result, const char *data_path)
{
	startup_watchdog watchdog(std::string("obs_open_module(") + path + ")");
	obs_module_t *module = nullptr;
	std::string data = data_path ? std::string(data_path) : data_beside(path);
	int result = obs_open_module(&module, path, data.c_str());
	if (open_result)
		*open_result = result;
	if (result != MODULE_SUCCESS) {
		blog(LOG_ERROR, "rig: obs_open_module('%s') failed (%d)", path, result);
		return false;
	}
	watchdog.step(std::string("obs_init_module(") + path + ")");
	if (!obs_init_module(module)) {
		blog(LOG_ERROR, "rig: obs_init_module('%s') failed", path);
		return false;
	}
	return true;
}

struct module_search {
	const char *name;
	std::string file;
};

static void note_module(void *param, const struct obs_module_info2 *info)
{
	module_search *search = static_cast<module_search *>(param);
	if (search->file.empty() && info->name && strcmp(info->name, search->name) == 0)
		search->file = info->bin_path;
}

std::string rig_host_module_file(const char *name)
{
	module_search search = {name, ""};
	obs_find_modules2(note_module, &search);
	return search.file;
}

void rig_finish_loading()
{
	if (modules_finished)
		return;
	modules_finished = true;
	startup_watchdog watchdog("obs_post_load_modules");
	obs_post_load_modules();
}

void rig_show(obs_source_t *source)
{
	obs_set_output_source(0, source);
}
