/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "controller.h"
#include "stand-in-common.h"

/*
 * Pictures are published per peer process as one shared, never-changed buffer:
 * an input worker swaps the process's latest picture under the lock, and each
 * output worker takes a reference and sends it without the lock. A slow reader
 * therefore only ever holds up its own connection, and skips to the newest
 * picture when it is ready again.
 *
 * An output connection of a process that has never opened an input connection
 * (a viewer such as a stream server) follows whichever process published last.
 * A filter opens its output connection before its first picture is sent, so
 * a process counts as a sender from its first input connection on, not from
 * its first picture: otherwise a starting filter would briefly be shown
 * another process's pictures.
 */

void hub_init(hub *h, const controller_config *config)
{
	pthread_mutex_init(&h->mutex, nullptr);
	monotonic_cond_init(&h->changed);

	h->published = 0;
	h->options = default_options();
	h->mode = config->mode;
	h->slow_read_bytes = config->slow_read_bytes;
	h->stop = false;
	h->frames_in = 0;
	h->frames_out = 0;
}

void hub_free(hub *h)
{
	for (process_slot &slot : h->processes)
		picture_release(slot.latest);
	h->processes.clear();
	pthread_cond_destroy(&h->changed);
	pthread_mutex_destroy(&h->mutex);
}

static process_slot *find_slot(hub *h, pid_t pid)
{
	for (process_slot &slot : h->processes) {
		if (slot.pid == pid)
			return &slot;
	}
	return nullptr;
}

/*
 * Returns where an output connection starts: a viewer's with the latest
 * picture (0), a sending process's with the next one to be published. A
 * sending process's picture made before the connection came was made for
 * the connections it had then, perhaps for another camera of the process (a
 * filter that has taken over from one that went away), and is not sent.
 */
uint64_t hub_join(hub *h, pid_t pid, bool output)
{
	pthread_mutex_lock(&h->mutex);
	process_slot *slot = find_slot(h, pid);
	if (slot) {
		slot->connections++;
	} else {
		h->processes.push_back({pid, nullptr, 0, 1, false});
		slot = &h->processes.back();
	}
	if (!output)
		slot->sender = true;
	uint64_t since = output && slot->sender ? h->published : 0;
	pthread_mutex_unlock(&h->mutex);
	return since;
}

/* A process's picture lives as long as any of its connections: an input that reconnects finds it still there. */
void hub_leave(hub *h, pid_t pid)
{
	pthread_mutex_lock(&h->mutex);
	for (size_t i = 0; i < h->processes.size(); i++) {
		process_slot &slot = h->processes[i];
		if (slot.pid != pid || --slot.connections > 0)
			continue;
		picture_release(slot.latest);
		h->processes.erase(h->processes.begin() + (ptrdiff_t)i);
		break;
	}
	pthread_mutex_unlock(&h->mutex);
}

/* Takes over the caller's reference. */
void hub_publish(hub *h, pid_t pid, picture *pic)
{
	picture *old = nullptr;
	pthread_mutex_lock(&h->mutex);
	process_slot *slot = find_slot(h, pid);
	if (slot) {
		old = slot->latest;
		slot->latest = pic;
		slot->seq = ++h->published;
		pic = nullptr;
	}
	pthread_cond_broadcast(&h->changed);
	pthread_mutex_unlock(&h->mutex);

	picture_release(old);
	picture_release(pic);
}

/* The slot whose pictures an output connection of pid gets: its own once it sends, else the newest of any. */
static const process_slot *source_slot(hub *h, pid_t pid)
{
	const process_slot *own = find_slot(h, pid);
	if (own && own->sender)
		return own;
	const process_slot *newest = nullptr;
	for (const process_slot &slot : h->processes) {
		if (slot.latest && (!newest || slot.seq > newest->seq))
			newest = &slot;
	}
	return newest;
}

/*
 * Returns a reference to the latest picture for pid's output connections when
 * it came after *seq (which is then updated), else nullptr after at most
 * IO_WAIT_MS so that the caller can look at its connection and at stop. The
 * numbers only grow, so a viewer whose newest process goes away waits for the
 * next picture instead of being sent an older one of another process.
 */
picture *hub_wait_newer(hub *h, pid_t pid, uint64_t *seq)
{
	timespec deadline = monotonic_deadline(IO_WAIT_MS);
	picture *pic = nullptr;
	pthread_mutex_lock(&h->mutex);
	for (;;) {
		const process_slot *slot = source_slot(h, pid);
		if (slot && slot->latest && slot->seq > *seq) {
			pic = picture_addref(slot->latest);
			*seq = slot->seq;
			break;
		}
		if (h->stop.load() || pthread_cond_timedwait(&h->changed, &h->mutex, &deadline) != 0)
			break;
	}
	pthread_mutex_unlock(&h->mutex);
	return pic;
}

void hub_set_options(hub *h, const controller_options *options)
{
	pthread_mutex_lock(&h->mutex);
	h->options = *options;
	pthread_mutex_unlock(&h->mutex);
}

controller_options hub_options(hub *h)
{
	pthread_mutex_lock(&h->mutex);
	controller_options options = h->options;
	pthread_mutex_unlock(&h->mutex);
	return options;
}

void hub_stop(hub *h)
{
	stop_and_wake(&h->mutex, &h->changed, &h->stop);
}
