/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * The source module file loaded into a real libobs, shown on the host's output
 * and read back from it, with a scripted server on the redacted stream.
 */
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "bounded-call.h"
#include "child-process.h"
#include "host-environment.h"
#include "redacted-source.h"
#include "slack.h"
#include "source-fixture.h"

namespace {

std::set<std::string> types_before, types_after;
bool module_loaded;

const auto *environment = add_host_environment({.temp_home = false, .load = [] {
							types_before = registered_types();
							module_loaded = rig_load_module(REDACTED_SOURCE_MODULE);
							types_after = registered_types();
						}});

/* Each test declares its server after its sources: the connections close first, and the sources then
 * end within one reconnect pause instead of a whole receive time-out. */
class source_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(path_has_listener(redacted_path())) << "another server is running on " << redacted_path();
		rig_log_clear();
		/* The host's output lags its drawing: the last test's pictures may still be on their way out. */
		rig_show(nullptr);
		ASSERT_TRUE(wait_cleared(display_wait_ms())) << "the output still shows an earlier test's picture";
	}
	/* The module logs nothing but the refusal of a listener of another user. */
	void expect_no_log() { EXPECT_EQ(rig_log_count("Morvask"), 0u); }
};

} // namespace

TEST(module, registers_one_asynchronous_input_source)
{
	ASSERT_TRUE(module_loaded);
	EXPECT_EQ(types_added(types_before, types_after), std::set<std::string>{SOURCE_ID});
	EXPECT_STREQ(obs_source_get_display_name(SOURCE_ID), "Morvask Redacted Video");
	EXPECT_EQ(obs_get_source_output_flags(SOURCE_ID), 5u);
	EXPECT_TRUE(type_listed(obs_enum_input_types, SOURCE_ID));

	/* No settings, properties or size of its own. */
	obs_data_t *defaults = obs_get_source_defaults(SOURCE_ID);
	EXPECT_EQ(obs_data_first(defaults), nullptr);
	obs_data_release(defaults);
	EXPECT_EQ(obs_get_source_properties(SOURCE_ID), nullptr);
}

TEST_F(source_test, shows_each_picture_exactly_and_takes_its_size)
{
	/* Made before the source connects, as in every test here: it gives up on a server silent for its time-out. */
	std::vector<std::vector<uint8_t>> pictures = {band_picture(1), band_picture(2), band_picture(3)};
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	EXPECT_EQ(obs_source_get_width(shown.source), 0u) << "no size before a picture";
	int fd = server.accept(accept_wait_ms());
	ASSERT_GE(fd, 0);

	for (uint32_t seed : {1u, 2u, 3u}) {
		const std::vector<uint8_t> &picture = pictures[seed - 1];
		ASSERT_TRUE(peer_send_frame(fd, picture));
		rig_frame frame;
		bool seen = rig_wait_output_until(frame, rig_output_index(), display_wait_ms(),
						  [&](const rig_frame &f) { return shows(f, picture); });
		EXPECT_TRUE(seen) << "picture " << seed << ": top left " << std::hex << frame.pixel(0, 0) << " not "
				  << band_color(seed, 0, 0) << ", bottom right " << frame.pixel(1279, 719) << " not "
				  << band_color(seed, 1279, 719);
	}
	EXPECT_EQ(obs_source_get_width(shown.source), (uint32_t)FRAME_WIDTH);
	EXPECT_EQ(obs_source_get_height(shown.source), (uint32_t)FRAME_HEIGHT);
	expect_no_log();
}

/* Stamped with its arrival time and shown as it arrives: the host is asked not to hold frames back by their stamps. */
TEST_F(source_test, timestamps_are_arrival_times)
{
	const uint32_t colors[] = {0xFF102030u, 0xFF405060u, 0xFF708090u};
	std::vector<std::vector<uint8_t>> pictures;
	for (uint32_t color : colors)
		pictures.push_back(solid_picture(color));
	redacted aside;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(aside.create(false));
	EXPECT_TRUE(obs_source_async_unbuffered(aside.source));
	int fd = server.accept(accept_wait_ms());
	ASSERT_GE(fd, 0);

	uint64_t previous = 0;
	for (size_t i = 0; i < pictures.size(); i++) {
		uint32_t color = colors[i];
		uint64_t before = os_gettime_ns();
		ASSERT_TRUE(peer_send_frame(fd, pictures[i]));
		frame_seen seen;
		bool got = false;
		/* The host may still hold the previous picture for a tick. */
		double end = now_ms() + display_wait_ms();
		while (now_ms() < end && !(got && seen.first_pixel == color))
			got = wait_frame(aside.source, seen, display_wait_ms());
		uint64_t after = os_gettime_ns();
		ASSERT_EQ(seen.first_pixel, color);
		EXPECT_GE(seen.timestamp, before);
		EXPECT_LE(seen.timestamp, after);
		EXPECT_GT(seen.timestamp, previous);
		previous = seen.timestamp;
		usleep(150 * 1000);
	}
}

TEST_F(source_test, without_a_server_shows_nothing_and_connects_once_one_listens)
{
	std::vector<uint8_t> picture = band_picture(4);
	redacted shown;
	stream_server server;
	ASSERT_TRUE(shown.create(true));
	uint64_t after = rig_output_index();
	rig_frame frame;
	int frames = 0;
	/* Four reconnect cycles and four output frames at least, however slowly the host draws. */
	double start = now_ms(), end = start + 4 * RECONNECT_PAUSE_MS + display_wait_ms();
	while (now_ms() < end && (now_ms() - start < 4 * RECONNECT_PAUSE_MS || frames <= 3)) {
		if (!rig_wait_output(frame, after, display_wait_ms()))
			continue;
		after = frame.index;
		frames++;
		EXPECT_TRUE(is_empty(frame)) << "frame " << frame.index << " shows " << std::hex << frame.pixel(0, 0);
	}
	EXPECT_GT(frames, 3) << "the output runs";
	EXPECT_EQ(obs_source_get_width(shown.source), 0u);

	/* It retries every 250 ms: a server that appears is found within one pause. */
	ASSERT_TRUE(server.open());
	double opened = now_ms();
	int fd = server.accept(accept_wait_ms());
	ASSERT_GE(fd, 0);
	EXPECT_LT(now_ms() - opened, RECONNECT_PAUSE_MS + slack_frames_ms(4));
	ASSERT_TRUE(peer_send_frame(fd, picture));
	EXPECT_TRUE(wait_shown(picture, display_wait_ms()));
	expect_no_log();
}

TEST_F(source_test, a_header_of_another_shape_drops_the_connection_at_once)
{
	struct header_case {
		const char *name;
		uint8_t header[FRAME_HEADER_BYTES];
	} cases[] = {
		{"1281x720", {0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x02, 0xD0}},
		{"1280x721", {0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD1}},
		{"little-endian 1280x720", {0x00, 0x05, 0x00, 0x00, 0xD0, 0x02, 0x00, 0x00}},
		/* Of a picture's size in bytes, but not of its shape. */
		{"720x1280, turned", {0x00, 0x00, 0x02, 0xD0, 0x00, 0x00, 0x05, 0x00}},
		{"640x1440", {0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x05, 0xA0}},
	};
	std::vector<uint8_t> picture = band_picture(5);
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	int fd = server.accept(accept_wait_ms());
	ASSERT_GE(fd, 0);

	for (const header_case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(peer_send_frame(fd, picture));
		ASSERT_TRUE(wait_shown(picture, display_wait_ms()));

		/* A reader that went on to the payload would wait for the rest of it for 2 s. The source may have
		 * closed before the start of the payload is written. */
		std::vector<uint8_t> start_of_payload(4096, 0x7F);
		ASSERT_TRUE(peer_write(fd, c.header, sizeof(c.header)));
		peer_write(fd, start_of_payload.data(), start_of_payload.size());
		double sent = now_ms();
		EXPECT_TRUE(peer_closed_within(fd, reconnect_wait_ms()));
		double closed = now_ms();
		EXPECT_LT(closed - sent, slack_frames_ms(release_slack_frames));
		EXPECT_TRUE(wait_cleared(display_wait_ms())) << "the last good picture stays on";
		server.drop(fd);

		fd = server.accept(accept_wait_ms());
		ASSERT_GE(fd, 0);
		double reconnected = now_ms() - closed;
		EXPECT_GT(reconnected, RECONNECT_PAUSE_MS - slack_frames_ms(1));
		EXPECT_LT(reconnected, reconnect_wait_ms());
	}
	expect_no_log();
}

TEST_F(source_test, a_stall_mid_payload_is_dropped_after_two_seconds_and_nothing_of_it_shown)
{
	std::vector<uint8_t> first = band_picture(6), stalled = solid_picture(0xFFF0F010);
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	int fd = server.accept(accept_wait_ms());
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(peer_send_frame(fd, first));
	ASSERT_TRUE(wait_shown(first, display_wait_ms()));

	double first_byte = now_ms();
	ASSERT_TRUE(peer_write(fd, FRAME_HEADER, FRAME_HEADER_BYTES));
	ASSERT_TRUE(peer_write(fd, stalled.data(), FRAME_BYTES / 2));
	double stall = now_ms();

	/* Until the drop the first picture stays; at no time anything of the half picture. */
	uint64_t after = rig_output_index();
	rig_frame frame;
	int wrong = 0;
	bool closed = false;
	while (!closed && now_ms() - stall < RECEIVE_TIMEOUT_MS + 2 * slack_frames_ms(release_slack_frames)) {
		closed = peer_closed_within(fd, 50);
		/* The newest frame only: checking every one can take longer than a frame under a sanitizer. */
		if (rig_wait_output(frame, after, 0)) {
			after = frame.index;
			wrong += !shows(frame, first) && !is_empty(frame);
		}
	}
	double dropped = now_ms();
	ASSERT_TRUE(closed);
	EXPECT_EQ(wrong, 0);
	/* The message's time runs from its first byte; the stall begins a little after. */
	EXPECT_GT(dropped - first_byte, RECEIVE_TIMEOUT_MS - slack_frames_ms(1));
	EXPECT_LT(dropped - stall, RECEIVE_TIMEOUT_MS + slack_frames_ms(release_slack_frames));
	EXPECT_TRUE(wait_cleared(display_wait_ms()));
	EXPECT_GE(server.accept(accept_wait_ms()), 0) << "it connects again";
	expect_no_log();
}

TEST_F(source_test, a_server_that_closes_leaves_no_picture_until_new_ones_arrive)
{
	std::vector<uint8_t> before_last = band_picture(7), last = band_picture(8), next = band_picture(9);
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	int fd = server.accept(accept_wait_ms());
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(peer_send_frame(fd, before_last));
	ASSERT_TRUE(peer_send_frame(fd, last));
	ASSERT_TRUE(wait_shown(last, display_wait_ms()));

	server.drop(fd);
	double closed = now_ms();
	EXPECT_TRUE(wait_cleared(display_wait_ms())) << "the last picture stays on after the close";
	EXPECT_LT(now_ms() - closed, slack_frames_ms(15)) << "cleared at once, seen a few frames later";
	EXPECT_EQ(obs_source_get_width(shown.source), 0u);

	fd = server.accept(accept_wait_ms());
	ASSERT_GE(fd, 0);
	/* Connected again, and still nothing until a picture comes. */
	rig_frame frame;
	ASSERT_TRUE(rig_wait_output(frame, rig_output_index() + 3, display_wait_ms()));
	EXPECT_TRUE(is_empty(frame));
	ASSERT_TRUE(peer_send_frame(fd, next));
	EXPECT_TRUE(wait_shown(next, display_wait_ms()));
}

namespace {

/* A server's end of one connection, scripted on a thread of its own until stopped. */
struct server_script {
	std::atomic<bool> running{true};
	std::atomic<int> writes{0};           /* pieces written after the first */
	std::atomic<double> first_byte_ms{0}; /* when the message's first byte was written */
	std::thread thread;
	bool pause(int ms)
	{
		double end = now_ms() + ms;
		while (running && now_ms() < end)
			usleep(5000);
		return running;
	}
	void stop()
	{
		running = false;
		if (thread.joinable())
			thread.join();
	}
	~server_script() { stop(); }
};

/*
 * One message that never completes: its first byte, then a few bytes every 0.5
 * to 1.5 s. With header_bytewise the header itself goes a byte at a time,
 * else it goes whole with the first write.
 */
/* The message that trickles; made once, before any source connects. */
const std::vector<uint8_t> &trickled_message()
{
	static const std::vector<uint8_t> message = [] {
		std::vector<uint8_t> made(FRAME_HEADER, FRAME_HEADER + FRAME_HEADER_BYTES);
		std::vector<uint8_t> picture = solid_picture(0xFFE0E020);
		made.insert(made.end(), picture.begin(), picture.end());
		return made;
	}();
	return message;
}

const int trickle_first_period_ms = 500;

void trickle_message(server_script &script, int fd, bool header_bytewise)
{
	static const int periods_ms[] = {trickle_first_period_ms, 1500, 800, 1200};
	const std::vector<uint8_t> &message = trickled_message();

	size_t at = header_bytewise ? 1 : FRAME_HEADER_BYTES;
	script.first_byte_ms = now_ms();
	if (!peer_write(fd, message.data(), at))
		return;
	for (int i = 0; script.pause(periods_ms[i % 4]); i++) {
		size_t piece = at < FRAME_HEADER_BYTES ? 1 : 3;
		if (!peer_write(fd, message.data() + at, piece))
			return;
		at += piece;
		script.writes++;
	}
}

bool wait_for(const std::function<bool()> &test, int timeout_ms)
{
	double end = now_ms() + timeout_ms;
	while (!test() && now_ms() < end)
		usleep(5000);
	return test();
}

} // namespace

TEST_F(source_test, destroy_ends_within_a_pause_whatever_the_server_does)
{
	enum server_kind { NO_SERVER, SILENT, TRICKLING, STAND_IN };
	struct destroy_case {
		const char *situation;
		server_kind server;
		bool settle; /* wait until the source is in the situation; else destroy right after create */
	} cases[] = {
		{"connected to a silent server", SILENT, true},
		{"waiting to reconnect", NO_SERVER, true},
		/* The thread may or may not have connected yet. */
		{"right after create", SILENT, false},
		{"right after create without a server", NO_SERVER, false},
		{"reading a message that the server trickles", TRICKLING, true},
		{"receiving the stand-in server's pictures", STAND_IN, true},
	};
	trickled_message();
	for (const destroy_case &c : cases) {
		SCOPED_TRACE(c.situation);
		stream_server server;
		child_process stand_in;
		server_script script;
		if (c.server == SILENT || c.server == TRICKLING) {
			ASSERT_TRUE(server.open());
		}
		if (c.server == STAND_IN) {
			ASSERT_TRUE(child_start(stand_in, STREAM_SERVER, {"--source", "pattern"}, "listening:", 5000));
		}
		redacted shown;
		ASSERT_TRUE(shown.create(true));
		if (c.settle) {
			int fd = -1;
			if (c.server == SILENT || c.server == TRICKLING) {
				fd = server.accept(accept_wait_ms());
				ASSERT_GE(fd, 0);
			}
			if (c.server == TRICKLING) {
				script.thread = std::thread(trickle_message, std::ref(script), fd, false);
				ASSERT_TRUE(
					wait_for([&] { return script.writes >= 1; },
						 trickle_first_period_ms + (int)slack_frames_ms(release_slack_frames)));
			} else if (c.server == STAND_IN) {
				ASSERT_TRUE(wait_for([&] { return obs_source_get_width(shown.source) == FRAME_WIDTH; },
						     display_wait_ms()))
					<< "the stand-in server's pictures arrive";
			} else {
				/* Past a connect or into a reconnect pause. */
				usleep((useconds_t)(RECONNECT_PAUSE_MS + slack_frames_ms(2)) * 1000);
			}
		}

		host_pace during = host_pace_start();
		bounded_result result = bounded_call(
			std::string("destroy ") + c.situation, [&] { return destroy_bound_ms(during); },
			[&] { shown.release(); },
			[&] {
				script.stop();
				for (int &fd : server.fds)
					if (fd >= 0)
						shutdown(fd, SHUT_RDWR);
				/* A connection still in the backlog is reset by this. */
				listener_close(server.listener);
				child_end(stand_in);
			},
			freed_bound_ms());
		double bound = destroy_bound_ms(during);
		EXPECT_TRUE(result.finished) << "destroy hung " << c.situation << ": not done after " << bound << " ms";
		printf("destroy %s: %.0f ms (bound %.0f ms)\n", c.situation, result.ms, bound);
	}
	expect_no_log();
}

TEST_F(source_test, a_message_not_complete_within_the_time_out_from_its_first_byte_ends_the_connection)
{
	struct trickle_case {
		const char *name;
		bool header_bytewise;
	} cases[] = {
		{"a header, then a few bytes every 0.5 to 1.5 s", false},
		{"the header itself a byte at a time", true},
	};
	trickled_message();
	std::vector<uint8_t> picture = band_picture(11);
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	int fd = server.accept(accept_wait_ms());
	ASSERT_GE(fd, 0);

	for (const trickle_case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(peer_send_frame(fd, picture));
		ASSERT_TRUE(wait_shown(picture, display_wait_ms()));

		server_script script;
		script.thread = std::thread(trickle_message, std::ref(script), fd, c.header_bytewise);
		double late = slack_frames_ms(release_slack_frames);
		EXPECT_TRUE(peer_closed_within(fd, (int)(RECEIVE_TIMEOUT_MS + 2 * late)))
			<< "the connection is still open while the message trickles";
		double took = now_ms() - script.first_byte_ms;
		EXPECT_GT(took, RECEIVE_TIMEOUT_MS - slack_frames_ms(1)) << "the message has the whole time-out";
		EXPECT_LT(took, RECEIVE_TIMEOUT_MS + late);
		printf("%s: closed %.0f ms after the first byte\n", c.name, took);
		EXPECT_TRUE(wait_cleared((int)late)) << "the last picture stays on";
		script.stop();
		server.drop(fd);

		fd = server.accept((int)(RECONNECT_PAUSE_MS + late));
		ASSERT_GE(fd, 0) << "it connects again after its pause";
	}
	expect_no_log();
}

TEST_F(source_test, messages_that_flow_at_a_normal_pace_keep_the_connection)
{
	std::vector<uint8_t> slow = band_picture(12), picture = band_picture(13);
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	int fd = server.accept(accept_wait_ms());
	ASSERT_GE(fd, 0);

	/* One message spread over most of the time-out is still whole in time. */
	std::vector<uint8_t> message(FRAME_HEADER, FRAME_HEADER + FRAME_HEADER_BYTES);
	message.insert(message.end(), slow.begin(), slow.end());
	double spread = std::max(RECEIVE_TIMEOUT_MS - slack_frames_ms(release_slack_frames), RECEIVE_TIMEOUT_MS / 2.0);
	const int pieces = 4;
	for (int i = 0; i < pieces; i++) {
		size_t from = message.size() * i / pieces, to = message.size() * (i + 1) / pieces;
		ASSERT_TRUE(peer_write(fd, message.data() + from, to - from));
		if (i + 1 < pieces)
			usleep((useconds_t)(spread / (pieces - 1) * 1000));
	}
	EXPECT_TRUE(wait_shown(slow, display_wait_ms())) << "a message spread over " << spread << " ms";

	/* Pictures at the host's pace for longer than the time-out: no message is cut off, no reconnect. */
	double end = now_ms() + RECEIVE_TIMEOUT_MS + slack_frames_ms(release_slack_frames);
	while (now_ms() < end) {
		ASSERT_TRUE(peer_send_frame(fd, picture)) << "the source dropped a connection whose pictures flow";
		usleep((useconds_t)(rig_frame_interval_ms() * 1000));
	}
	EXPECT_FALSE(peer_closed_within(fd, 0));
	EXPECT_TRUE(wait_shown(picture, display_wait_ms()));
	EXPECT_EQ(listener_accept(server.listener, 0), -1) << "no new connection";
}

TEST_F(source_test, a_server_that_never_accepts_cannot_hold_destroy)
{
	/* With its backlog full, a blocking connect waits until the server accepts: at most the time-out here. */
	stream_server stuck;
	ASSERT_TRUE(stuck.open());
	ASSERT_EQ(listen(stuck.listener.fd, 0), 0);
	std::vector<int> queued;
	for (int i = 0; i < 4; i++) {
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, redacted_path().c_str());
		connect(fd, (struct sockaddr *)&addr, sizeof(addr));
		queued.push_back(fd);
	}
	redacted shown;
	ASSERT_TRUE(shown.create(true));
	usleep((useconds_t)(RECONNECT_PAUSE_MS + slack_frames_ms(2)) * 1000);

	/* The connect's wait, and after it perhaps a whole reconnect pause. */
	double bound = RECEIVE_TIMEOUT_MS + RECONNECT_PAUSE_MS + slack_frames_ms(release_slack_frames);
	bounded_result result = bounded_call(
		"destroy beside a server that never accepts", bound, [&] { shown.release(); },
		[&] { listener_close(stuck.listener); }, freed_bound_ms());
	EXPECT_TRUE(result.finished) << "destroy hung in a connect to a server that never accepts: not done after "
				     << bound << " ms";
	printf("destroy beside a server that never accepts: %.0f ms (bound %.0f ms)\n", result.ms, bound);
	for (int fd : queued)
		close(fd);
}

TEST_F(source_test, two_sources_are_two_independent_clients)
{
	redacted one, two;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(one.create(false));
	int fd_one = server.accept(accept_wait_ms());
	ASSERT_GE(fd_one, 0);
	ASSERT_TRUE(two.create(false));
	int fd_two = server.accept(accept_wait_ms());
	ASSERT_GE(fd_two, 0);

	EXPECT_TRUE(send_until_seen(fd_one, one.source, 0xFF112233));
	EXPECT_TRUE(send_until_seen(fd_two, two.source, 0xFF445566));

	/* Losing one connection clears only that source; the other goes on receiving. */
	server.drop(fd_one);
	double end = now_ms() + display_wait_ms();
	while (now_ms() < end && obs_source_get_width(one.source) != 0)
		usleep(5000);
	EXPECT_EQ(obs_source_get_width(one.source), 0u);
	EXPECT_TRUE(send_until_seen(fd_two, two.source, 0xFF778899));
	EXPECT_EQ(obs_source_get_width(two.source), (uint32_t)FRAME_WIDTH);
}

TEST_F(source_test, refuses_a_server_of_another_user_with_one_warning)
{
	if (getuid() != 0)
		GTEST_SKIP() << "needs root to run a listener as another user";
	const std::string warning = "Morvask: refusing " + redacted_path() +
				    ": its listener runs as user 65534, not as user " + std::to_string(getuid());

	std::vector<uint8_t> picture = band_picture(10);
	foreign_listener foreign;
	ASSERT_TRUE(foreign_listener_start(foreign, redacted_path(), 65534));
	redacted shown;
	stream_server server;
	ASSERT_TRUE(shown.create(true));
	int attempts = foreign_listener_accepted(foreign, 5 * RECONNECT_PAUSE_MS + RECONNECT_PAUSE_MS / 5);
	EXPECT_GE(attempts, 3) << "it goes on retrying";
	EXPECT_LE(attempts, 7) << "once per 250 ms";
	EXPECT_EQ(rig_log_count(warning.c_str()), 1u) << "one warning, not one per attempt";
	EXPECT_EQ(rig_log_count("Morvask"), 1u);
	rig_frame frame;
	ASSERT_TRUE(rig_wait_output(frame, rig_output_index(), display_wait_ms()));
	EXPECT_TRUE(is_empty(frame));
	foreign_listener_stop(foreign);

	/* A connection to this user's server ends the refusal: the next foreign listener is reported again. */
	{
		ASSERT_TRUE(server.open());
		int fd = server.accept(accept_wait_ms());
		ASSERT_GE(fd, 0);
		ASSERT_TRUE(peer_send_frame(fd, picture));
		EXPECT_TRUE(wait_shown(picture, display_wait_ms()));
		server.drop(fd);
		listener_close(server.listener);
	}
	ASSERT_TRUE(foreign_listener_start(foreign, redacted_path(), 65534));
	EXPECT_GE(foreign_listener_accepted(foreign, 3 * RECONNECT_PAUSE_MS + (int)slack_frames_ms(2)), 1);
	foreign_listener_stop(foreign);
	EXPECT_EQ(rig_log_count(warning.c_str()), 2u);

	std::vector<rig_log_line> entries = rig_log_entries();
	for (const rig_log_line &line : entries)
		if (line.text.find("Morvask") != std::string::npos) {
			EXPECT_EQ(line.level, LOG_WARNING) << line.text;
		}
}

TEST_F(source_test, the_server_is_judged_by_its_user_id_not_its_group_id)
{
	if (getuid() != 0)
		GTEST_SKIP() << "needs root to run a listener with other credentials";
	for (const credential_case &c : credential_cases(65534)) {
		SCOPED_TRACE(c.name);
		foreign_listener listener;
		ASSERT_TRUE(foreign_listener_start(listener, redacted_path(), c.uid, c.gid));
		rig_log_clear();
		redacted shown;
		ASSERT_TRUE(shown.create(false));
		/* The listener closes every connection it accepts: the source connects again after each pause. */
		int attempts = foreign_listener_accepted(listener, (int)(2 * RECONNECT_PAUSE_MS + slack_frames_ms(4)));
		shown.release();
		EXPECT_GE(attempts, 2);
		EXPECT_EQ(rig_log_count("Morvask: refusing"), c.accepted ? 0u : 1u);
	}
}
