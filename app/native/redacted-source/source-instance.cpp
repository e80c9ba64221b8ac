#include <stdlib.h>

#include "redacted-source.h"

/* The source has no settings: only its receiver thread lives between create and destroy. */

const char *source_name(void *)
{
	return "Morvask Redacted Video";
}

void *source_create(obs_data_t *, obs_source_t *source)
{
	redacted_source *rs = static_cast<redacted_source *>(calloc(1, sizeof(redacted_source)));
	if (!rs)
		return nullptr;

	rs->source = source;
	if (pthread_create(&rs->thread, nullptr, receive_frames, rs) != 0) {
		free(rs);
		return nullptr;
	}
	return rs;
}

void source_destroy(void *data)
{
	redacted_source *rs = static_cast<redacted_source *>(data);
	/* The thread sees stop within one receive time-out or one reconnect pause. */
	rs->stop.store(true);
	pthread_join(rs->thread, nullptr);
	free(rs);
}
