/*
 * create and destroy with failures injected at every step, and the two
 * workers driven through the instance record against scripted peers.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <sys/un.h>

#include "fixtures.h"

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

TEST_F(create_failure, a_missing_picture_buffer_stops_before_lock_graphics_and_threads)
{
	for (int failing = 1; failing <= 3; failing++) {
		seam_plan plan;
		plan.fail_picture_alloc = failing;
		seam_reset(plan);
		EXPECT_EQ(new_filter(), nullptr) << "buffer " << failing;
		std::vector<std::string> events = seam_events();
		expect_nothing_left(events);
		EXPECT_TRUE(contains(events, "alloc 3") || failing == 3) << "all three are allocated before any test";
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
	seam_plan plan;
	plan.fail_thread_start = 2;
	seam_reset(plan);
	double start = now_ms();
	EXPECT_EQ(new_filter(), nullptr);
	EXPECT_LT(now_ms() - start, 1500.0);
	std::vector<std::string> events = seam_events();
	EXPECT_EQ(seam_live_pictures(), 0);
	EXPECT_FALSE(contains(events, "update"));
	int exited = position(events, "thread_exit reader");
	ASSERT_GE(exited, 0) << "create returns only after the receiver has ended";
	EXPECT_LT(exited, position(events, "texrender_destroy obj"));
	EXPECT_LT(position(events, "free picture"), (int)events.size());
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
	destroy(filter);
	events = seam_events();
	int reader = position(events, "thread_exit reader"), sender = position(events, "thread_exit sender");
	int graphics = position(events, "texrender_destroy obj"), mutex = position(events, "mutex_destroy");
	ASSERT_GE(reader, 0);
	ASSERT_GE(sender, 0);
	EXPECT_LT(std::max(reader, sender), graphics) << "both workers end before anything is released";
	EXPECT_LT(position(events, "texture_destroy obj"), mutex);
	EXPECT_LT(mutex, position(events, "free picture"));
	EXPECT_EQ(std::count(events.begin(), events.end(), "free picture"), 3);
	EXPECT_EQ(std::count(events.begin(), events.end(), "free picture reader"), 1);
	EXPECT_EQ(std::count(events.begin(), events.end(), "free picture sender"), 1);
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
		input.fd = listener_accept(sockets.input, 1000);
		ASSERT_GE(input.fd, 0);
		publish_input(filter, picture);
		std::vector<uint8_t> received;
		ASSERT_TRUE(peer_read_frame(input.fd, received, 1000));
		EXPECT_EQ(received, picture);
		EXPECT_EQ(listener_accept(sockets.output, 300), -1) << "the receiver never connects";
		EXPECT_EQ(seam_connect_calls(SEAM_READER), 0);
		destroy(filter);
	}

	/* No sender buffer: processed pictures still arrive. */
	{
		seam_plan plan;
		plan.fail_worker_alloc = SEAM_SENDER;
		seam_reset(plan);
		direct_filter *filter = new_filter();
		ASSERT_NE(filter, nullptr);
		connection output;
		output.fd = listener_accept(sockets.output, 1000);
		ASSERT_GE(output.fd, 0);
		ASSERT_TRUE(peer_send_frame(output.fd, picture));
		EXPECT_TRUE(wait_has_output(filter, true, 1000));
		EXPECT_TRUE(output_equals(filter, picture));
		EXPECT_EQ(listener_accept(sockets.input, 300), -1) << "the sender never connects";
		destroy(filter);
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
			destroy(filter);
	}
};

TEST_F(workers, without_controller_both_retry_every_250_ms)
{
	ASSERT_FALSE(path_has_listener(channel_path(INPUT_CHANNEL))) << "another controller is running";
	ASSERT_FALSE(path_has_listener(channel_path(OUTPUT_CHANNEL))) << "another controller is running";
	start();
	usleep(1100000);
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
	input.fd = listener_accept(sockets.input, 1000);
	ASSERT_GE(input.fd, 0);
	EXPECT_FALSE(peer_closed_within(input.fd, 400)) << "nothing sent, connection kept";
	EXPECT_EQ(listener_accept(sockets.input, 0), -1) << "no reconnect";

	std::vector<uint8_t> picture = solid_picture(0xFF0000FF), received;
	publish_input(filter, picture);
	ASSERT_TRUE(peer_read_frame(input.fd, received, 1000));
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
	first.fd = listener_accept(sockets.input, 1000);
	ASSERT_GE(first.fd, 0);
	std::vector<uint8_t> part(FRAME_HEADER_BYTES + 1000);
	ASSERT_TRUE(peer_read(first.fd, part.data(), part.size(), 1000));
	double broke = now_ms();
	first.drop();

	connection second;
	second.fd = listener_accept(sockets.input, 2000);
	ASSERT_GE(second.fd, 0);
	EXPECT_GE(now_ms() - broke, 200.0) << "the sender pauses before it reconnects";
	std::vector<uint8_t> received;
	ASSERT_TRUE(peer_read_frame(second.fd, received, 1000)) << "the same picture goes out again at once";
	EXPECT_EQ(received, picture);
	EXPECT_FALSE(peer_closed_within(second.fd, 100));
}

TEST_F(workers, sender_sends_only_the_latest_of_pictures_captured_while_busy)
{
	ASSERT_TRUE(sockets.open(true, false));
	start();
	connection input;
	input.fd = listener_accept(sockets.input, 1000);
	ASSERT_GE(input.fd, 0);

	std::vector<uint8_t> first = solid_picture(0xFF000001);
	publish_input(filter, first);
	usleep(100000); /* the sender is now stuck in the first message: nobody reads */
	for (uint32_t color : {0xFF000002u, 0xFF000003u, 0xFF000004u})
		publish_input(filter, solid_picture(color));

	std::vector<uint8_t> received;
	ASSERT_TRUE(peer_read_frame(input.fd, received, 1000));
	EXPECT_EQ(received, first);
	ASSERT_TRUE(peer_read_frame(input.fd, received, 1000));
	EXPECT_EQ(received, solid_picture(0xFF000004));
	uint8_t more;
	EXPECT_FALSE(peer_read(input.fd, &more, 1, 150)) << "the pictures in between are never sent";
}

TEST_F(workers, receiver_publishes_whole_pictures_and_drops_bad_streams)
{
	ASSERT_TRUE(sockets.open(false, true));
	start();
	std::vector<uint8_t> first = solid_picture(0xFF102030), second = solid_picture(0xFF405060);

	/* Two messages in one burst: both read, the latest shown, connection kept. */
	connection output;
	output.fd = listener_accept(sockets.output, 1000);
	ASSERT_GE(output.fd, 0);
	std::vector<uint8_t> burst;
	for (const auto *picture : {&first, &second}) {
		burst.insert(burst.end(), FRAME_HEADER, FRAME_HEADER + FRAME_HEADER_BYTES);
		burst.insert(burst.end(), picture->begin(), picture->end());
	}
	std::thread writer([&] { peer_write(output.fd, burst.data(), burst.size()); });
	writer.join();
	ASSERT_TRUE(wait_has_output(filter, true, 1000));
	double end = now_ms() + 1000;
	while (!output_equals(filter, second) && now_ms() < end)
		usleep(2000);
	EXPECT_TRUE(output_equals(filter, second));

	/* A payload cut short: nothing of it is published, the picture is no longer shown. */
	ASSERT_TRUE(peer_write(output.fd, FRAME_HEADER, FRAME_HEADER_BYTES));
	std::vector<uint8_t> third = solid_picture(0xFF708090);
	ASSERT_TRUE(peer_write(output.fd, third.data(), FRAME_BYTES / 2));
	output.drop();
	EXPECT_TRUE(wait_has_output(filter, false, 500));
	EXPECT_TRUE(output_equals(filter, second));
}

TEST_F(workers, receiver_closes_on_a_wrong_header_and_reconnects_after_250_ms)
{
	ASSERT_TRUE(sockets.open(false, true));
	start();
	const uint8_t wrong_headers[][8] = {
		{0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x01, 0xE0}, /* 640x480 */
		{0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD1}, /* 1280x721 */
		{0x00, 0x05, 0x00, 0x00, 0xD0, 0x02, 0x00, 0x00}, /* little-endian */
	};
	connection output;
	output.fd = listener_accept(sockets.output, 1000);
	ASSERT_GE(output.fd, 0);
	std::vector<uint8_t> good = solid_picture(0xFF0F0F0F);
	for (const auto &header : wrong_headers) {
		ASSERT_TRUE(peer_send_frame(output.fd, good));
		ASSERT_TRUE(wait_has_output(filter, true, 1000));
		ASSERT_TRUE(peer_write(output.fd, header, sizeof(header)));
		EXPECT_TRUE(peer_closed_within(output.fd, 300)) << "closed without reading a payload";
		double closed = now_ms();
		EXPECT_TRUE(wait_has_output(filter, false, 100));
		output.drop();
		output.fd = listener_accept(sockets.output, 1000);
		ASSERT_GE(output.fd, 0);
		EXPECT_GE(now_ms() - closed, 200.0);
		EXPECT_LE(now_ms() - closed, 450.0);
	}
}

TEST_F(workers, destroy_waits_at_most_for_one_socket_time_out)
{
	/*
	 * A controller that reads the pictures but never answers: the receiver
	 * waits for a header until its 1 s time-out. One that reads nothing
	 * either also holds the sender in a message: its first send call takes
	 * what the socket buffer holds and then waits out its time-out, the
	 * next one waits again without sending anything.
	 */
	struct silent_case {
		bool reads_input;
		double bound_ms;
	} cases[] = {{true, 1150.0}, {false, 2150.0}};
	for (const silent_case &c : cases) {
		controller_sockets silent;
		ASSERT_TRUE(silent.open());
		seam_reset();
		direct_filter *instance = new_filter();
		ASSERT_NE(instance, nullptr);
		connection input, output;
		input.fd = listener_accept(silent.input, 1000);
		output.fd = listener_accept(silent.output, 1000);
		ASSERT_GE(input.fd, 0);
		ASSERT_GE(output.fd, 0);
		std::thread drain;
		if (c.reads_input) {
			drain = std::thread([fd = input.fd] {
				uint8_t scratch[65536];
				while (recv(fd, scratch, sizeof(scratch), 0) > 0) {
				}
			});
		}
		publish_input(instance, solid_picture(0xFF000000));
		usleep(200000);

		double start_ms = now_ms();
		destroy(instance);
		double took = now_ms() - start_ms;
		EXPECT_LT(took, c.bound_ms) << (c.reads_input ? "reads its input" : "reads nothing");
		printf("destroy with a controller that %s took %.0f ms\n",
		       c.reads_input ? "reads but never answers" : "neither reads nor answers", took);
		if (drain.joinable()) {
			shutdown(input.fd, SHUT_RDWR);
			drain.join();
		}
	}
}

TEST_F(workers, a_listener_that_never_accepts_cannot_hold_destroy)
{
	/* A full backlog makes a blocking connect wait until the listener accepts: that must not be forever. */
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
		usleep(600000);
		std::atomic<bool> done{false};
		double start_ms = now_ms();
		std::thread destroyer([&] {
			destroy(instance);
			done = true;
		});
		while (!done && now_ms() - start_ms < 3000)
			usleep(5000);
		EXPECT_TRUE(done) << "destroy still waits after 3 s";
		if (!done) {
			destroyer.detach();
		} else {
			destroyer.join();
		}
		printf("destroy beside a listener that never accepts took %.0f ms\n", now_ms() - start_ms);
		for (int fd : queued)
			close(fd);
		listener_close(stuck);
	}
}
