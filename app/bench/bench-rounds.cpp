/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "bench-rounds.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

/* Linear interpolation between the two nearest ranks: the usual quartiles of a short series. */
static double quantile(const std::vector<double> &sorted, double p)
{
	if (sorted.empty())
		return 0.0;
	// The rank is fractional: for 10, 20, 30, 40 and p 0.25 it is 0.75, which gives 10 * 0.25 + 20
	// * 0.75 = 17.5.
	double at = p * (double)(sorted.size() - 1);
	size_t below = (size_t)at;
	// A single value or a p of 1 has no upper neighbour to blend with, and reading one would run
	// past the end.
	if (below + 1 >= sorted.size())
		return sorted.back();
	double part = at - (double)below;
	return sorted[below] * (1.0 - part) + sorted[below + 1] * part;
}

round_summary summarize_rounds(const std::vector<double> &values)
{
	// Sorts a copy, so the caller's values stay in round order; quantile needs them ascending.
	std::vector<double> sorted = values;
	std::sort(sorted.begin(), sorted.end());
	round_summary summary = {sorted.size(), 0.0, 0.0, 0.0, 0.0, 0.0};
	if (sorted.empty())
		return summary;
	summary.median = quantile(sorted, 0.5);
	summary.p25 = quantile(sorted, 0.25);
	summary.p75 = quantile(sorted, 0.75);
	summary.min = sorted.front();
	summary.max = sorted.back();
	return summary;
}

std::string spread_text(const round_summary &summary, int decimals)
{
	return text_printf("%.*f-%.*f (IQR), %.*f-%.*f (range), %zu rounds", decimals, summary.p25, decimals,
			   summary.p75, decimals, summary.min, decimals, summary.max, summary.rounds);
}

void summary_row(const char *file, double order, const std::string &number, const std::string &figure,
		 const std::string &value, const std::string &spread, const std::string &target,
		 const std::string &verdict)
{
	if (!file || !*file)
		return;
	FILE *out = fopen(file, "a");
	if (!out)
		return;
	const char *label = getenv("MORVASK_BENCH_SUMMARY_LABEL");
	std::string labelled = label && *label ? std::string(label) + ": " + figure : figure;
	// Zero padding makes the key sort as text in numeric order: 1.05 becomes 0001.050, ahead of
	// 0006.100.
	fprintf(out, "%08.3f\t| %s | %s | %s | %s | %s | %s |\n", order, number.c_str(), labelled.c_str(),
		value.c_str(), spread.c_str(), target.c_str(), verdict.c_str());
	fclose(out);
}

std::string text_printf(const char *format, ...)
{
	// Text beyond 1023 characters is cut off, still terminated; this also limits the figures
	// passed to summary_row.
	char buffer[1024];
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, sizeof(buffer), format, args);
	va_end(args);
	return buffer;
}
