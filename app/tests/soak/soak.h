/* What both soaks share: the destroy times of each fault mode, and how they are printed. */
#pragma once

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

/*
 * What a destroy may take beyond the time that the module itself waits:
 * joining, the host's destruction queue, and under ThreadSanitizer a loaded
 * machine, which was seen to add up to about a second.
 */
#if defined(__SANITIZE_THREAD__)
const double destroy_slack_ms = 1000.0;
#else
const double destroy_slack_ms = 100.0;
#endif

struct mode_figures {
	std::string name;
	double bound_ms = 0;
	std::vector<double> destroy_ms;
	int pictures = 0; /* frames that showed a whole picture */
	int frames = 0;   /* frames checked */
	double max_age_ms = -1;
};

inline void print_figures(const char *what, const std::vector<mode_figures> &modes)
{
	printf("%s destroy times per mode (ms): cycles, min, median, max, bound; frames checked, with a picture", what);
	printf("%s\n", modes.empty() || modes[0].max_age_ms < -0.5 ? "" : "; oldest picture shown (ms)");
	for (const mode_figures &mode : modes) {
		std::vector<double> sorted = mode.destroy_ms;
		std::sort(sorted.begin(), sorted.end());
		if (sorted.empty())
			continue;
		printf("  %-18s %4zu  %7.1f %7.1f %7.1f  %6.0f  %6d %6d", mode.name.c_str(), sorted.size(),
		       sorted.front(), sorted[sorted.size() / 2], sorted.back(), mode.bound_ms, mode.frames,
		       mode.pictures);
		if (mode.max_age_ms > -0.5)
			printf("  %6.0f", mode.max_age_ms);
		printf("\n");
	}
	fflush(stdout);
}
