/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Figures taken in rounds. On a machine shared with other jobs a single long
 * measurement of a figure and a later one of its baseline see different
 * loads; measured in short turns that alternate (A B A B ...), each round
 * gives a ratio of two figures that saw about the same load, and the median
 * of those ratios, with their spread, is what is reported.
 */
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

/* Median, quartiles and range of one value per round. */
struct round_summary {
	size_t rounds;
	double median;
	double p25;
	double p75;
	double min;
	double max;
};
round_summary summarize_rounds(const std::vector<double> &values);

/* "0.74-0.81 (IQR), 0.70-0.85 (range), 15 rounds", with the given decimals. */
std::string spread_text(const round_summary &summary, int decimals);

/*
 * One row of the table of figures that scripts/bench.sh prints at the end
 * (and docs/benchmarks.md shows): appended to the file named by --summary,
 * keyed by its place in the table. Without a file nothing is written. When
 * MORVASK_BENCH_SUMMARY_LABEL is set (scripts/bench.sh sets "before" and
 * "after" for the runs it compares), the figure starts with it.
 *
 *   | # | figure | value | spread | target | |
 */
void summary_row(const char *file, double order, const std::string &number, const std::string &figure,
		 const std::string &value, const std::string &spread, const std::string &target,
		 const std::string &verdict);

/* printf into a std::string. */
std::string text_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
