/* SPDX-License-Identifier: GPL-2.0-or-later */
/* What the files of the rig call across each other; not for the tests. */
#pragma once

#include "host-rig.h"

/* rig-log.cpp */
void rig_log_install(void);

/* rig-pattern.cpp */
void rig_pattern_register(void);

/* rig-fence.cpp: releases the marker (after it has left the output) */
void rig_fence_release(void);

/* rig-output.cpp */
void rig_output_connect(const rig_options &options);
void rig_output_disconnect(void);
