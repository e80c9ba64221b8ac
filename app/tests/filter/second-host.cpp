/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * second-host: another OBS of the same user, for the tests of a settings file
 * that two hosts share. Runs a headless host with the filter on a grid
 * pattern under the HOME it is given, prints "ready" once the filter has
 * drawn pictures that a capture can save, and runs until it gets SIGTERM
 * (the tests start it as a helper process, which also dies with them).
 * SIGUSR1 presses the filter's capture button, as a user in its dialog
 * would; each press prints "pressed" and whether a photo was saved.
 */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "host-rig.h"
#include "names.h"

static volatile sig_atomic_t ending;
static volatile sig_atomic_t presses;

static void on_term(int)
{
	ending = 1;
}

static void on_press(int)
{
	presses = presses + 1;
}

int main(void)
{
	signal(SIGTERM, on_term);
	signal(SIGUSR1, on_press);
	if (!rig_start() || !rig_load_module(DIRECT_FILTER_MODULE)) {
		fprintf(stderr, "second-host: the host or the filter did not start\n");
		return 1;
	}
	rig_finish_loading();

	rig_pattern look;
	look.kind = RIG_PATTERN_GRID;
	obs_source_t *pattern = rig_create_pattern(look);
	obs_source_t *filter = obs_source_create(FILTER_ID, "second host", nullptr, nullptr);
	obs_source_filter_add(pattern, filter);
	rig_show(pattern);
	while (!ending && rig_pattern_render_count(pattern) < 3)
		usleep(10000);
	printf("ready\n");
	fflush(stdout);

	for (sig_atomic_t pressed = 0; !ending;) {
		if (pressed == presses) {
			usleep(2000);
			continue;
		}
		pressed++;
		obs_properties_t *props = obs_source_properties(filter);
		bool saved = obs_property_button_clicked(obs_properties_get(props, "capture"), filter);
		obs_properties_destroy(props);
		printf("pressed: %s\n", saved ? "saved" : "not saved");
		fflush(stdout);
	}

	rig_show(nullptr);
	obs_source_filter_remove(pattern, filter);
	obs_source_release(filter);
	obs_source_release(pattern);
	obs_wait_for_destroy_queue();
	rig_stop();
	return 0;
}
