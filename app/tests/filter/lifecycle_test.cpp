/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * create and destroy with failures injected at every step, and the two
 * workers driven through the instance record against scripted peers.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <sys/un.h>

#include "bounded-call.h"
#include "fixtures.h"
#include "host-rig.h"
#include "slack.h"

namespace {

/*
 * What a destroy may take beyond the module's own wait: joining, and the
 * release's entry into the graphics context, which can wait for a frame.
 */
const int release_slack_frames = 8;

/* For what a worker does at once or after its reconnect pause: connecting, taking a picture, noticing a close. */
int reconnect_wait_ms()
{
	return (int)(RECONNECT_PAUSE_MS + slack_frames_ms(release_slack_frames));
}

/* For a picture on its way through a socket: the sender's poll and the copies, slow as a socket time-out at worst. */
int transfer_wait_ms()
{
	return (int)(IO_TIMEOUT_MS + IDLE_POLL_MS + slack_frames_ms(release_slack_frames));
}

/* The longest a worker may wait on its own once its peer is gone: two send time-outs, then a pause. */
double freed_bound_ms()
{
	return 2 * IO_TIMEOUT_MS + RECONNECT_PAUSE_MS + slack_frames_ms(release_slack_frames);
}

/* Destroys filter under a watchdog: fails, saying what hung, once bound_ms have passed; unstick sets it free. */
void expect_destroy_within(direct_filter *filter, double bound_ms, const std::string &situation,
			   const std::function<void()> &unstick)
{
	bounded_result result = bounded_call(
		"destroy " + situation, bound_ms, [filter] { direct_filter_destroy(filter); }, unstick,
		freed_bound_ms());
	EXPECT_TRUE(result.finished) << "destroy hung " << situation << ": not done after " << bound_ms << " ms";
	printf("destroy %s: %.0f ms (bound %.0f ms)\n", situation.c_str(), result.ms, bound_ms);
}

} // namespace

/* ---- create's failure paths ---- */

class create_failure : public ::testing::Test {
protected:
	void TearDown() override { seam_reset(); }
	static void expect_nothing_left(const std::vector<std::string> &events)
	{
		EXPECT_EQ(seam_live_pictures(), 0) << "every picture buffer is freed";
		EXPECT_FALSE(has_prefix(events, "thread_start ")) << "no worker may be left running";
		EXPECT_FALSE(contains(events, "update"));
	}
};

TEST_F(create_failure, a_record_that_cannot_be_had_is_the_end_of_it)
{
	seam_plan plan;
	plan.fail_record_alloc = true;
	seam_reset(plan);
	EXPECT_EQ(new_filter(), nullptr);
	EXPECT_EQ(seam_events(), std::vector<std::string>{"record_alloc_failed"}) << "nothing else is made";
}

/* The instance's pictures: input, output, black, and render's two that it swaps with input and output. */
const int instance_pictures = 5;

TEST_F(create_failure, a_missing_picture_buffer_stops_before_lock_graphics_and_threads)
{
	for (int failing = 1; failing <= instance_pictures; failing++) {
		seam_plan plan;
		plan.fail_picture_alloc = failing;
		seam_reset(plan);
		EXPECT_EQ(new_filter(), nullptr) << "buffer " << failing;
		std::vector<std::string> events = seam_events();
		expect_nothing_left(events);
		EXPECT_TRUE(contains(events, "alloc " + std::to_string(instance_pictures)) ||
			    failing == instance_pictures)
			<< "all are allocated before any test";
		EXPECT_FALSE(contains(events, "mutex_init"));
		EXPECT_FALSE(has_prefix(events, "texrender_destroy")) << "the graphics context was never entered";
	}
}

TEST_F(create_failure, a_missing_graphics_object_releases_what_exists)
{
	struct graphics_case {
		const char *failing;
		const char *texrender, *stagesurf, *texture;
	} cases[] = {
		{"effect", "texrender_destroy obj", "stagesurf_destroy obj", "texture_destroy obj"},
		{"texture", "texrender_destroy obj", "stagesurf_destroy obj", "texture_destroy null"},
		{"texrender", "texrender_destroy null", "stagesurf_destroy obj", "texture_destroy obj"},
		{"stagesurf", "texrender_destroy obj", "stagesurf_destroy null", "texture_destroy obj"},
	};
	for (const graphics_case &c : cases) {
		seam_plan plan;
		plan.fail_graphics = c.failing;
		seam_reset(plan);
		EXPECT_EQ(new_filter(), nullptr) << c.failing;
		std::vector<std::string> events = seam_events();
		expect_nothing_left(events);
		int texrender = position(events, c.texrender), stagesurf = position(events, c.stagesurf),
		    texture = position(events, c.texture), mutex = position(events, "mutex_destroy");
		EXPECT_TRUE(texrender >= 0 && texrender < stagesurf && stagesurf < texture) << c.failing;
		EXPECT_GT(mutex, texture) << "the lock goes after the graphics objects";
		EXPECT_GT(position(events, "free picture"), mutex) << "the buffers go after the lock";
	}
}

TEST_F(create_failure, a_receiver_that_cannot_start_means_no_sender)
{
	seam_plan plan;
	plan.fail_thread_start = 1;
	seam_reset(plan);
	EXPECT_EQ(new_filter(), nullptr);
	std::vector<std::string> events = seam_events();
	expect_nothing_left(events);
	EXPECT_TRUE(contains(events, "thread_start_failed reader"));
	EXPECT_FALSE(has_prefix(events, "thread_start_failed sender"));
	EXPECT_TRUE(contains(events, "mutex_destroy"));
}

TEST_F(create_failure, a_sender_that_cannot_start_ends_the_receiver_first)
{
	/* Without a controller the receiver may be in its reconnect pause; with a silent one, in a receive. */
	for (bool silent_controller : {false, true}) {
		SCOPED_TRACE(silent_controller ? "a silent controller" : "no controller");
		controller_sockets sockets;
		if (silent_controller) {
			ASSERT_TRUE(sockets.open(false, true));
		}
		seam_plan plan;
		plan.fail_thread_start = 2;
		plan.fail_start_once_receiving = silent_controller;
		plan.fail_start_wait_ms = reconnect_wait_ms();
		seam_reset(plan);
		EXPECT_EQ(new_filter(), nullptr);
		std::vector<std::string> events = seam_events();
		double took = now_ms() - seam_failed_start_ms();
		EXPECT_LT(took, RECONNECT_PAUSE_MS + slack_frames_ms(release_slack_frames))
			<< "the receiver is woken, not waited out";
		EXPECT_EQ(seam_live_pictures(), 0);
		EXPECT_FALSE(contains(events, "update"));
		int exited = position(events, "thread_exit reader"),
		    graphics = position(events, "texrender_destroy obj");
		ASSERT_GE(exited, 0) << "create returns only after the receiver has ended";
		EXPECT_LT(exited, graphics);
		int joined = position(events, "thread_joined reader");
		EXPECT_TRUE(joined >= 0 && joined < graphics) << "the receiver is joined before anything is released";
		EXPECT_GT(position(events, "free picture"), graphics) << "the buffers go after the graphics objects";
		EXPECT_EQ(events.back(), "record_free");
	}
}

/* ---- a good instance ---- */

TEST(instance, starts_clean_and_destroy_releases_in_order)
{
	seam_reset();
	direct_filter *filter = new_filter();
	ASSERT_NE(filter, nullptr);
	std::vector<std::string> events = seam_events();
	EXPECT_EQ(std::count(events.begin(), events.end(), "update"), 1);
	/* The workers record their own events meanwhile: look at create's alone. */
	std::vector<std::string> own;
	for (const std::string &event : events)
		if (event.find("reader") == std::string::npos && event.find("sender") == std::string::npos)
			own.push_back(event);
	ASSERT_FALSE(own.empty());
	EXPECT_EQ(own.back(), "update") << "update is create's last step";
	EXPECT_GT(position(events, "update"), position(events, "thread_start sender"));
	EXPECT_LT(position(events, "thread_start reader"), position(events, "thread_start sender"));

	mv_mutex_lock(&filter->mutex);
	EXPECT_EQ(filter->input_seq, 0u);
	EXPECT_FALSE(filter->has_output);
	mv_mutex_unlock(&filter->mutex);
	size_t wrong = 0;
	for (size_t i = 0; i < FRAME_BYTES; i++)
		wrong += filter->black_frame[i] != ((i % 4 == 3) ? 255 : 0);
	EXPECT_EQ(wrong, 0u) << "black_frame is opaque black";

	seam_reset();
	direct_filter_destroy(filter);
	events = seam_events();
	int reader = position(events, "thread_exit reader"), sender = position(events, "thread_exit sender");
	int graphics = position(events, "texrender_destroy obj"), mutex = position(events, "mutex_destroy");
	ASSERT_GE(reader, 0);
	ASSERT_GE(sender, 0);
	EXPECT_LT(std::max(reader, sender), graphics) << "both workers end before anything is released";
	/*
	 * A worker that is never joined can still happen to end in time, when
	 * it ends in the same pause as the other: the joins themselves say that
	 * destroy waited for both, however the workers' ends fall.
	 */
	for (const char *joined : {"thread_joined reader", "thread_joined sender"}) {
		int at = position(events, joined);
		EXPECT_TRUE(at >= 0 && at < graphics) << joined << " before anything is released";
	}
	EXPECT_LT(position(events, "texture_destroy obj"), mutex);
	EXPECT_LT(mutex, position(events, "free picture"));
	EXPECT_EQ(std::count(events.begin(), events.end(), "free picture"), instance_pictures);
	EXPECT_EQ(std::count(events.begin(), events.end(), "free picture reader"), 1);
	EXPECT_EQ(std::count(events.begin(), events.end(), "free picture sender"), 1);
	EXPECT_EQ(events.back(), "record_free") << "the record goes last";
}

TEST(instance, destroy_joins_each_worker)
{
	/*
	 * A worker that takes longer to end than anything else in destroy: only
	 * a join makes destroy wait for it. The delay outlasts a reconnect pause
	 * of the other worker and a wait for the graphics context.
	 */
	for (seam_thread slow : {SEAM_READER, SEAM_SENDER}) {
		const char *name = slow == SEAM_READER ? "thread_exit reader" : "thread_exit sender";
		SCOPED_TRACE(name);
		seam_reset();
		direct_filter *filter = new_filter();
		ASSERT_NE(filter, nullptr);
		seam_plan plan;
		plan.slow_exit = slow;
		plan.slow_exit_ms = (int)(RECONNECT_PAUSE_MS + slack_frames_ms(3));
		seam_reset(plan);
		direct_filter_destroy(filter);
		std::vector<std::string> events = seam_events();
		int exited = position(events, name), graphics = position(events, "texrender_destroy obj");
		ASSERT_GE(exited, 0) << "destroy returned before the worker had ended";
		EXPECT_LT(exited, graphics);
		std::string joined = std::string("thread_joined ") + (slow == SEAM_READER ? "reader" : "sender");
		EXPECT_TRUE(position(events, joined) > exited && position(events, joined) < graphics)
			<< joined << " after its end and before anything is released";
	}
	seam_reset();
}

TEST(instance, a_worker_without_its_buffer_leaves_the_other_working)
{
	controller_sockets sockets;
	ASSERT_TRUE(sockets.open());
	std::vector<uint8_t> picture = solid_picture(0xFF336699);

	/* No receiver buffer: pictures still go out, and nothing is ever received. */
	{
		seam_plan plan;
		plan.fail_worker_alloc = SEAM_READER;
		seam_reset(plan);
		direct_filter *filter = new_filter();
		ASSERT_NE(filter, nullptr);
		connection input;
		input.fd = listener_accept(sockets.input, reconnect_wait_ms());
		ASSERT_GE(input.fd, 0);
		publish_input(filter, picture);
		std::vector<uint8_t> received;
		ASSERT_TRUE(peer_read_frame(input.fd, received, transfer_wait_ms()));
		EXPECT_EQ(received, picture);
		EXPECT_EQ(listener_accept(sockets.output, reconnect_wait_ms()), -1) << "the receiver never connects";
		EXPECT_EQ(seam_connect_calls(SEAM_READER), 0);
		direct_filter_destroy(filter);
	}

	/* No sender buffer: processed pictures still arrive. */
	{
		seam_plan plan;
		plan.fail_worker_alloc = SEAM_SENDER;
		seam_reset(plan);
		direct_filter *filter = new_filter();
		ASSERT_NE(filter, nullptr);
		connection output;
		output.fd = listener_accept(sockets.output, reconnect_wait_ms());
		ASSERT_GE(output.fd, 0);
		ASSERT_TRUE(peer_send_frame(output.fd, picture));
		EXPECT_TRUE(wait_has_output(filter, true, transfer_wait_ms()));
		EXPECT_TRUE(output_equals(filter, picture));
		EXPECT_EQ(listener_accept(sockets.input, reconnect_wait_ms()), -1) << "the sender never connects";
		direct_filter_destroy(filter);
	}
	seam_reset();
}

/* ---- the workers against scripted controllers ---- */

class workers : public ::testing::Test {
protected:
	controller_sockets sockets;
	direct_filter *filter = nullptr;
	void SetUp() override { seam_reset(); }
	void start() { ASSERT_NE(filter = new_filter(), nullptr); }
	void TearDown() override
	{
		if (filter)
			direct_filter_destroy(filter);
	}
};

TEST_F(workers, without_controller_both_retry_every_250_ms)
{
	ASSERT_FALSE(path_has_listener(channel_path(INPUT_CHANNEL))) << "another controller is running";
	ASSERT_FALSE(path_has_listener(channel_path(OUTPUT_CHANNEL))) << "another controller is running";
	start();
	usleep((4 * RECONNECT_PAUSE_MS + RECONNECT_PAUSE_MS / 2) * 1000);
	for (seam_thread worker : {SEAM_READER, SEAM_SENDER}) {
		int attempts = seam_connect_calls(worker);
		EXPECT_GE(attempts, 4) << (worker == SEAM_READER ? "reader" : "sender");
		EXPECT_LE(attempts, 6) << (worker == SEAM_READER ? "reader" : "sender");
	}
	EXPECT_FALSE(has_output(filter));
}

TEST_F(workers, sender_waits_connected_until_a_picture_exists)
{
	ASSERT_TRUE(sockets.open(true, false));
	start();
	connection input;
	input.fd = listener_accept(sockets.input, reconnect_wait_ms());
	ASSERT_GE(input.fd, 0);
	EXPECT_FALSE(peer_closed_within(input.fd, reconnect_wait_ms())) << "nothing sent, connection kept";
	EXPECT_EQ(listener_accept(sockets.input, 0), -1) << "no reconnect";

	std::vector<uint8_t> picture = solid_picture(0xFF0000FF), received;
	publish_input(filter, picture);
	ASSERT_TRUE(peer_read_frame(input.fd, received, transfer_wait_ms()));
	EXPECT_EQ(received, picture);
}

TEST_F(workers, sender_resends_the_current_picture_on_a_new_connection)
{
	ASSERT_TRUE(sockets.open(true, false));
	start();
	std::vector<uint8_t> picture = solid_picture(0xFF808000);
	publish_input(filter, picture);

	/* Break the connection in the middle of the message. */
	connection first;
	first.fd = listener_accept(sockets.input, reconnect_wait_ms());
	ASSERT_GE(first.fd, 0);
	std::vector<uint8_t> part(FRAME_HEADER_BYTES + 1000);
	ASSERT_TRUE(peer_read(first.fd, part.data(), part.size(), transfer_wait_ms()));
	double broke = now_ms();
	first.drop();

	connection second;
	second.fd = listener_accept(sockets.input, reconnect_wait_ms());
	ASSERT_GE(second.fd, 0);
	EXPECT_GE(now_ms() - broke, RECONNECT_PAUSE_MS - slack_frames_ms(1))
		<< "the sender pauses before it reconnects";
	std::vector<uint8_t> received;
	ASSERT_TRUE(peer_read_frame(second.fd, received, transfer_wait_ms()))
		<< "the same picture goes out again at once";
	EXPECT_EQ(received, picture);
	EXPECT_FALSE(peer_closed_within(second.fd, transfer_wait_ms()));
}

TEST_F(workers, sender_sends_only_the_latest_of_pictures_captured_while_busy)
{
	ASSERT_TRUE(sockets.open(true, false));
	start();
	connection input;
	input.fd = listener_accept(sockets.input, reconnect_wait_ms());
	ASSERT_GE(input.fd, 0);

	std::vector<uint8_t> first = solid_picture(0xFF000001);
	std::vector<std::vector<uint8_t>> later = {solid_picture(0xFF000002), solid_picture(0xFF000003),
						   solid_picture(0xFF000004)};
	publish_input(filter, first);
	/* The sender takes it and is stuck in its message (nobody reads), well within its send time-out. */
	usleep((useconds_t)std::min(IDLE_POLL_MS + slack_frames_ms(3), IO_TIMEOUT_MS / 4.0) * 1000);
	for (const std::vector<uint8_t> &picture : later)
		publish_input(filter, picture);

	std::vector<uint8_t> received;
	ASSERT_TRUE(peer_read_frame(input.fd, received, transfer_wait_ms()));
	EXPECT_EQ(received, first);
	ASSERT_TRUE(peer_read_frame(input.fd, received, transfer_wait_ms()));
	EXPECT_EQ(received, solid_picture(0xFF000004));
	uint8_t more;
	EXPECT_FALSE(peer_read(input.fd, &more, 1, (int)(IDLE_POLL_MS + slack_frames_ms(4))))
		<< "the pictures in between are never sent";
}

TEST_F(workers, receiver_publishes_whole_pictures_and_drops_bad_streams)
{
	/* Made before the receiver connects: it gives up on a connection that is silent for its time-out. */
	std::vector<uint8_t> first = solid_picture(0xFF102030), second = solid_picture(0xFF405060);
	std::vector<uint8_t> third = solid_picture(0xFF708090);
	std::vector<uint8_t> burst;
	for (const auto *picture : {&first, &second}) {
		burst.insert(burst.end(), FRAME_HEADER, FRAME_HEADER + FRAME_HEADER_BYTES);
		burst.insert(burst.end(), picture->begin(), picture->end());
	}
	ASSERT_TRUE(sockets.open(false, true));
	start();

	/* Two messages in one burst: both read, the latest shown, connection kept. */
	connection output;
	output.fd = listener_accept(sockets.output, reconnect_wait_ms());
	ASSERT_GE(output.fd, 0);
	std::thread writer([&] { peer_write(output.fd, burst.data(), burst.size()); });
	writer.join();
	ASSERT_TRUE(wait_has_output(filter, true, transfer_wait_ms()));
	double end = now_ms() + transfer_wait_ms();
	while (!output_equals(filter, second) && now_ms() < end)
		usleep(2000);
	EXPECT_TRUE(output_equals(filter, second));

	/* A payload cut short: nothing of it is published, the picture is no longer shown. */
	ASSERT_TRUE(peer_write(output.fd, FRAME_HEADER, FRAME_HEADER_BYTES));
	ASSERT_TRUE(peer_write(output.fd, third.data(), FRAME_BYTES / 2));
	output.drop();
	EXPECT_TRUE(wait_has_output(filter, false, transfer_wait_ms()));
	EXPECT_TRUE(output_equals(filter, second));
}

TEST_F(workers, receiver_closes_on_a_wrong_header_and_reconnects_after_250_ms)
{
	std::vector<uint8_t> good = solid_picture(0xFF0F0F0F);
	ASSERT_TRUE(sockets.open(false, true));
	start();
	const uint8_t wrong_headers[][8] = {
		{0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x01, 0xE0}, /* 640x480 */
		{0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD1}, /* 1280x721 */
		{0x00, 0x05, 0x00, 0x00, 0xD0, 0x02, 0x00, 0x00}, /* little-endian */
	};
	connection output;
	output.fd = listener_accept(sockets.output, reconnect_wait_ms());
	ASSERT_GE(output.fd, 0);
	for (const auto &header : wrong_headers) {
		ASSERT_TRUE(peer_send_frame(output.fd, good));
		ASSERT_TRUE(wait_has_output(filter, true, transfer_wait_ms()));
		ASSERT_TRUE(peer_write(output.fd, header, sizeof(header)));
		/* At once: a receiver that waited for a payload would close only at its receive time-out. */
		EXPECT_TRUE(peer_closed_within(output.fd, (int)slack_frames_ms(4)))
			<< "closed without reading a payload";
		double closed = now_ms();
		EXPECT_TRUE(wait_has_output(filter, false, (int)slack_frames_ms(3)));
		output.drop();
		output.fd = listener_accept(sockets.output, reconnect_wait_ms());
		ASSERT_GE(output.fd, 0);
		EXPECT_GE(now_ms() - closed, RECONNECT_PAUSE_MS - slack_frames_ms(1));
		EXPECT_LE(now_ms() - closed, RECONNECT_PAUSE_MS + slack_frames_ms(6));
	}
}

TEST_F(workers, destroy_ends_within_a_pause_while_a_controller_holds_a_worker)
{
	/*
	 * A controller that reads the pictures but never answers holds the
	 * receiver in a header read; one that reads nothing either also holds
	 * the sender in a send call that cannot go on; one that trickles a
	 * picture keeps the receiver's read moving. Each is woken at once.
	 */
	enum hold { READS_NEVER_ANSWERS, READS_NOTHING, TRICKLES_A_PICTURE };
	struct hold_case {
		const char *situation;
		hold how;
	} cases[] = {
		{"with a controller that reads but never answers", READS_NEVER_ANSWERS},
		{"with a controller that neither reads nor answers", READS_NOTHING},
		{"with a controller that trickles a picture", TRICKLES_A_PICTURE},
	};
	for (const hold_case &c : cases) {
		SCOPED_TRACE(c.situation);
		controller_sockets held;
		ASSERT_TRUE(held.open());
		seam_reset();
		direct_filter *instance = new_filter();
		ASSERT_NE(instance, nullptr);
		connection input, output;
		input.fd = listener_accept(held.input, reconnect_wait_ms());
		output.fd = listener_accept(held.output, reconnect_wait_ms());
		ASSERT_GE(input.fd, 0);
		ASSERT_GE(output.fd, 0);
		std::atomic<bool> running{true};
		std::thread peer;
		if (c.how != READS_NOTHING) {
			peer = std::thread([&, fd = input.fd] {
				uint8_t scratch[65536];
				while (recv(fd, scratch, sizeof(scratch), 0) > 0) {
				}
			});
		}
		std::thread trickle;
		if (c.how == TRICKLES_A_PICTURE) {
			trickle = std::thread([&, fd = output.fd] {
				std::vector<uint8_t> picture = solid_picture(0xFF102030);
				if (!peer_write(fd, FRAME_HEADER, FRAME_HEADER_BYTES) ||
				    !peer_write(fd, picture.data(), FRAME_BYTES - 100))
					return;
				for (size_t i = FRAME_BYTES - 100; i < FRAME_BYTES && running; i++) {
					usleep(IO_TIMEOUT_MS / 10 *
					       1000); /* each byte well within the receive time-out */
					if (!peer_write(fd, &picture[i], 1))
						return;
				}
			});
		}
		publish_input(instance, solid_picture(0xFF000000));
		usleep((useconds_t)(RECONNECT_PAUSE_MS + slack_frames_ms(2)) * 1000);

		expect_destroy_within(instance, RECONNECT_PAUSE_MS + slack_frames_ms(release_slack_frames), c.situation,
				      [&] {
					      running = false;
					      shutdown(input.fd, SHUT_RDWR);
					      shutdown(output.fd, SHUT_RDWR);
				      });
		running = false;
		shutdown(input.fd, SHUT_RDWR);
		shutdown(output.fd, SHUT_RDWR);
		if (peer.joinable())
			peer.join();
		if (trickle.joinable())
			trickle.join();
	}
}

/*
 * A controller that takes the connection and never reads: once nothing can
 * be sent for the send time-out, the message fails and the sender closes
 * the connection (a send that ran out of time is a failure, not a wait to
 * repeat), then connects anew after its pause.
 */
TEST_F(workers, a_controller_that_never_reads_has_the_connection_closed_after_the_send_time_out)
{
	ASSERT_TRUE(sockets.open(true, false));
	start();
	connection input;
	input.fd = listener_accept(sockets.input, reconnect_wait_ms());
	ASSERT_GE(input.fd, 0);
	/* More than both sockets' buffers hold: the sender blocks inside the picture. */
	publish_input(filter, solid_picture(0xFF204060));
	double start_ms = now_ms();
	struct pollfd hangup = {input.fd, 0, 0};
	bool closed = false;
	while (!closed && now_ms() - start_ms < IO_TIMEOUT_MS + transfer_wait_ms()) {
		closed = poll(&hangup, 1, 10) == 1 && (hangup.revents & POLLHUP);
	}
	EXPECT_TRUE(closed) << "still open " << now_ms() - start_ms << " ms after the picture, nothing read";
	EXPECT_GE(now_ms() - start_ms, IO_TIMEOUT_MS / 2.0) << "not before the send had waited";
	int again = listener_accept(sockets.input, reconnect_wait_ms());
	EXPECT_GE(again, 0) << "a new connection after the pause";
	if (again >= 0)
		close(again);
}

TEST_F(workers, a_listener_that_never_accepts_cannot_hold_destroy)
{
	/* A full backlog makes a blocking connect wait until the listener accepts: at most its time-out. */
	for (const char *channel : {OUTPUT_CHANNEL, INPUT_CHANNEL}) {
		SCOPED_TRACE(channel);
		fake_listener stuck;
		ASSERT_TRUE(listener_open(stuck, channel_path(channel)));
		ASSERT_EQ(listen(stuck.fd, 0), 0);
		std::vector<int> queued;
		for (int i = 0; i < 4; i++) {
			int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
			struct sockaddr_un addr = {};
			addr.sun_family = AF_UNIX;
			strcpy(addr.sun_path, stuck.path.c_str());
			connect(fd, (struct sockaddr *)&addr, sizeof(addr));
			queued.push_back(fd);
		}

		direct_filter *instance = new_filter();
		ASSERT_NE(instance, nullptr);
		usleep((useconds_t)(RECONNECT_PAUSE_MS + slack_frames_ms(2)) * 1000);
		/* Closing the listener fails the connect that waits on it. */
		expect_destroy_within(instance, IO_TIMEOUT_MS + slack_frames_ms(release_slack_frames),
				      std::string("in a connect to a listener that never accepts on ") + channel,
				      [&] { listener_close(stuck); });
		for (int fd : queued)
			close(fd);
		listener_close(stuck);
	}
}

TEST_F(workers, a_picture_published_at_the_host_pace_goes_out_within_a_poll)
{
	/*
	 * The graphics thread publishes a picture every frame, at any moment
	 * of the idle sender's poll: each must be on its way within about one
	 * poll, or a frame later the next one replaces it unsent.
	 */
	ASSERT_TRUE(sockets.open(true, false));
	start();
	connection input;
	input.fd = listener_accept(sockets.input, reconnect_wait_ms());
	ASSERT_GE(input.fd, 0);
	std::atomic<int> headers{0}, pictures{0};
	std::atomic<double> header_ms{0};
	std::thread peer([&, fd = input.fd] {
		uint8_t header[FRAME_HEADER_BYTES];
		std::vector<uint8_t> picture(FRAME_BYTES);
		int wait_ms = (int)(IO_TIMEOUT_MS + slack_frames_ms(release_slack_frames));
		while (peer_read(fd, header, sizeof(header), wait_ms)) {
			header_ms = now_ms();
			headers++;
			if (!peer_read(fd, picture.data(), FRAME_BYTES, wait_ms))
				break;
			pictures++;
		}
	});

	const int count = 30;
	std::vector<double> delays;
	for (int i = 0; i < count; i++) {
		/* Published at another moment of the frame each time, once the sender is idle again. */
		double frame = rig_frame_interval_ms();
		usleep((useconds_t)(frame * (i * 7 % 11) / 11.0 * 1000));
		std::vector<uint8_t> picture = solid_picture(0xFF000000 | (uint32_t)i);
		double published = now_ms();
		publish_input(filter, picture);
		double end = published + IO_TIMEOUT_MS;
		while (pictures <= i && now_ms() < end)
			usleep(200);
		ASSERT_GT(pictures, i) << "picture " << i << " never arrived";
		delays.push_back(header_ms - published);
	}
	shutdown(input.fd, SHUT_RDWR);
	peer.join();

	std::sort(delays.begin(), delays.end());
	double typical = delays[delays.size() * 3 / 4];
	printf("from publishing to the controller: median %.1f ms, 3 in 4 within %.1f ms, longest %.1f ms\n",
	       delays[delays.size() / 2], typical, delays.back());
	EXPECT_LT(typical, IDLE_POLL_MS + slack_frames_ms(1)) << "3 in 4 pictures are on their way within a poll";
	/*
	 * And the poll is short beside the host's frames: in the middle case a
	 * picture waits for the sender less than half a frame, plus the slack
	 * of a loaded host.
	 */
	EXPECT_LE(delays[delays.size() / 2], rig_frame_interval_ms() / 2 + slack_frames_ms(1))
		<< "the idle sender's poll is long beside the host's frame interval";
}
