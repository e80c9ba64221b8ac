/* What the files of the rig call across each other; not for the tests. */
#pragma once

#include "host-rig.h"

/* rig-log.cpp */
void rig_log_install(void);

/* rig-pattern.cpp */
void rig_pattern_register(void);

/* rig-output.cpp */
void rig_output_connect(uint32_t width, uint32_t height, uint32_t fps);
void rig_output_disconnect(void);
