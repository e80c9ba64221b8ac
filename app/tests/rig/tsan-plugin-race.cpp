/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * A race of plug-in code with the host: a tick callback on libobs's graphics
 * thread and the main thread write one counter without a lock. Built under
 * ThreadSanitizer only, with the host's suppressions that the rig carries
 * (tsan-host.supp): they are for the host's own races and must leave this
 * one reported, however the stack passes through libobs.
 */
#include <stdio.h>
#include <unistd.h>

#include "host-rig.h"

static int plugin_counter;

static void plugin_tick(void *, float)
{
	plugin_counter++;
}

int main()
{
	if (!rig_start())
		return 1;
	obs_add_tick_callback(plugin_tick, nullptr);
	/* Long enough for many ticks at the host's frame rate, however slow the machine. */
	for (int i = 0; i < 3000; i++) {
		plugin_counter++;
		usleep(1000);
	}
	obs_remove_tick_callback(plugin_tick, nullptr);
	rig_stop();
	printf("no race was reported: the suppressions hide the plug-ins' own races\n");
	return 0;
}
