/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The client end of a channel that both modules share (peer-link.h): the
 * published descriptor's order of withdraw and close, and the socket path
 * and peer check of a user whose user and group ids differ.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "peer-link.h"

namespace {

/* close(), wrapped: a descriptor that is closed while the slot under watch still publishes it. */
std::mutex watch_lock;
const int *watched_slot = nullptr;
int closed_while_published = 0;

} // namespace

extern "C" int __real_close(int fd);
extern "C" int __wrap_close(int fd)
{
	{
		std::lock_guard<std::mutex> hold(watch_lock);
		if (watched_slot && *watched_slot == fd)
			closed_while_published++;
	}
	return __real_close(fd);
}

TEST(published_descriptor, is_withdrawn_before_it_is_closed)
{
	pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
	std::atomic<bool> stop{false};
	int ends[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
	int slot = -1;
	{
		std::lock_guard<std::mutex> hold(watch_lock);
		watched_slot = &slot;
		closed_while_published = 0;
	}
	ASSERT_TRUE(mv_slot_publish(&mutex, &slot, ends[0], &stop));
	EXPECT_EQ(slot, ends[0]);
	mv_slot_close(&mutex, &slot);
	EXPECT_EQ(slot, -1);
	{
		std::lock_guard<std::mutex> hold(watch_lock);
		EXPECT_EQ(closed_while_published, 0) << "closed while a stopping thread could still shut it down";
		watched_slot = nullptr;
	}
	/* The peer sees the close. */
	char byte;
	EXPECT_EQ(recv(ends[1], &byte, 1, 0), 0);

	/* Once stop is set nothing is published: the worker closes its connection itself. */
	stop = true;
	EXPECT_FALSE(mv_slot_publish(&mutex, &slot, ends[1], &stop));
	EXPECT_EQ(slot, -1);
	__real_close(ends[1]);
}

/*
 * A user whose user and group ids differ (as root, in a child that drops to
 * them): the channel's path carries the user id, and a listener of that user
 * is accepted. Run as root, where both ids are 0, neither could tell them apart.
 */
TEST(channel, path_and_peer_check_go_by_the_user_id_not_the_group_id)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run as a user whose ids differ";
	const uid_t user = 12345;
	const gid_t group = 54321;
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
		    setresuid(user, user, user) != 0)
			_exit(10);
		char path[108];
		if (!mv_channel_path(path, sizeof(path), "morvask-ids-test") ||
		    strcmp(path, "/tmp/morvask-ids-test-12345.sock") != 0)
			_exit(11);
		int listener = socket(AF_UNIX, SOCK_STREAM, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, path);
		unlink(path);
		if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof(addr)) != 0 ||
		    listen(listener, 1) != 0)
			_exit(12);
		bool warned = false;
		mv_connect_options options = {1000, false, 0};
		int fd = mv_connect_channel("morvask-ids-test", &options, &warned);
		unlink(path);
		_exit(fd >= 0 && !warned ? 0 : 13);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the ids could not be dropped; 11: the path; 12: the listener; "
					     "13: the connect refused its own user's listener";
}
