/* SPDX-License-Identifier: GPL-2.0-or-later */
/* How long the stand-ins wait on their own; their tests build time bounds on these. */
#pragma once

/* Every blocking socket call gives up after this long so that stop is seen in time. */
#define IO_WAIT_MS 100
