/* SPDX-License-Identifier: GPL-2.0-or-later */
/* How long the direct controller stand-in waits on its own; its tests build time bounds on these. */
#pragma once

#include "stand-in-waits.h"

/* The settings file is looked at this often. */
#define SETTINGS_POLL_MS 250

/* slow-reader: this many bytes of an input picture taken per period, unless the command line says otherwise. */
#define SLOW_READ_PERIOD_MS     100
#define SLOW_READ_DEFAULT_BYTES 65536
