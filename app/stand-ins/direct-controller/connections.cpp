/* SPDX-License-Identifier: GPL-2.0-or-later */
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "controller.h"
#include "stand-in-common.h"

/* Only the main thread creates, joins and frees connections (peers.cpp). */

void start_connection(hub *h, std::vector<connection *> *connections, int fd, pid_t pid, bool output)
{
	connection *conn = new (std::nothrow) connection();
	if (!conn) {
		close(fd);
		return;
	}
	conn->owner = h;
	conn->pid = pid;
	conn->output = output;

	// Done before the thread exists, so that since_seq is set by the time the worker runs. Each
	// join is matched by one hub_leave, below when the start fails or else in release_connection.
	conn->since_seq = hub_join(h, pid, output);
	char what[64];
	snprintf(what, sizeof(what), "a connection of pid %ld", (long)pid);
	// On failure peer_start has already closed fd, so only the join and the record are left to
	// undo.
	if (!peer_start(conn, fd, output ? output_worker : input_worker, conn, what)) {
		hub_leave(h, pid);
		delete conn;
		return;
	}
	connections->push_back(conn);
}

static void release_connection(connection *conn)
{
	// reap_peers calls this after the join, so the worker can no longer be using the record.
	hub_leave(conn->owner, conn->pid);
	delete conn;
}

/* With all set (after hub_stop), every worker is woken out of its socket call and joined. */
void reap_connections(std::vector<connection *> *connections, bool all)
{
	reap_peers(connections, all, release_connection);
}

void print_status(hub *h, const std::vector<connection *> &connections, uint64_t elapsed_ms, uint64_t *last_in,
		  uint64_t *last_out)
{
	int inputs = 0, outputs = 0;
	for (const connection *conn : connections) {
		if (conn->output)
			outputs++;
		else
			inputs++;
	}

	// Loaded once each, because workers may go on counting: the total, the rate and the next
	// call's starting point then agree. 45 new frames in 1500 ms print as 30.0.
	uint64_t in = h->frames_in.load();
	uint64_t out = h->frames_out.load();
	double seconds = (double)elapsed_ms / 1000.0;
	printf("%s: status: connections in %d, out %d, frames in %llu, frames out %llu, fps in %.1f, fps out %.1f\n",
	       PROGRAM_NAME, inputs, outputs, (unsigned long long)in, (unsigned long long)out,
	       (double)(in - *last_in) / seconds, (double)(out - *last_out) / seconds);
	fflush(stdout);
	*last_in = in;
	*last_out = out;
}
