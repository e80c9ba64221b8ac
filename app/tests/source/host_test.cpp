/*
 * The source module file loaded into a real libobs, shown on the host's output
 * and read back from it, with a scripted server on the redacted stream.
 */
#include <string.h>
#include <unistd.h>

#include <set>

#include <sys/un.h>

#include "source-fixture.h"

namespace {

std::set<std::string> types_before, types_after;
bool module_loaded;

std::set<std::string> registered_types()
{
	std::set<std::string> types;
	const char *id;
	for (size_t i = 0; obs_enum_source_types(i, &id); i++)
		types.insert(id);
	return types;
}

class host_environment : public ::testing::Environment {
public:
	void SetUp() override
	{
		ASSERT_TRUE(rig_start()) << "libobs did not start (is DISPLAY set?)";
		types_before = registered_types();
		module_loaded = rig_load_module(REDACTED_SOURCE_MODULE);
		types_after = registered_types();
		rig_finish_loading();
	}
	void TearDown() override { rig_stop(); }
};

const auto *environment = ::testing::AddGlobalTestEnvironment(new host_environment);

/* Each test declares its server after its sources: the connections close first, and the sources then
 * end within one reconnect pause instead of a whole receive time-out. */
class source_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(path_has_listener(redacted_path())) << "another server is running on " << redacted_path();
		rig_log_clear();
	}
	/* The module logs nothing but the refusal of a listener of another user. */
	void expect_no_log() { EXPECT_EQ(rig_log_count("Morvask"), 0u); }
};

} // namespace

TEST(module, registers_one_asynchronous_input_source)
{
	ASSERT_TRUE(module_loaded);
	std::set<std::string> added;
	for (const std::string &id : types_after)
		if (!types_before.count(id))
			added.insert(id);
	EXPECT_EQ(added, std::set<std::string>{SOURCE_ID});
	EXPECT_STREQ(obs_source_get_display_name(SOURCE_ID), "Morvask Redacted Video");
	EXPECT_EQ(obs_get_source_output_flags(SOURCE_ID), 5u);
	bool is_input = false;
	const char *id;
	for (size_t i = 0; obs_enum_input_types(i, &id); i++)
		is_input |= strcmp(id, SOURCE_ID) == 0;
	EXPECT_TRUE(is_input);

	/* No settings, properties or size of its own. */
	obs_data_t *defaults = obs_get_source_defaults(SOURCE_ID);
	EXPECT_EQ(obs_data_first(defaults), nullptr);
	obs_data_release(defaults);
	EXPECT_EQ(obs_get_source_properties(SOURCE_ID), nullptr);
}

TEST_F(source_test, shows_each_picture_exactly_and_takes_its_size)
{
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	EXPECT_EQ(obs_source_get_width(shown.source), 0u) << "no size before a picture";
	int fd = server.accept(2000);
	ASSERT_GE(fd, 0);

	for (uint32_t seed : {1u, 2u, 3u}) {
		std::vector<uint8_t> picture = band_picture(seed);
		ASSERT_TRUE(peer_send_frame(fd, picture));
		rig_frame frame;
		bool seen = rig_wait_output_until(frame, rig_output_index(), 3000,
						  [&](const rig_frame &f) { return shows(f, picture); });
		EXPECT_TRUE(seen) << "picture " << seed << ": top left " << std::hex << frame.pixel(0, 0) << " not "
				  << band_color(seed, 0, 0) << ", bottom right " << frame.pixel(1279, 719) << " not "
				  << band_color(seed, 1279, 719);
	}
	EXPECT_EQ(obs_source_get_width(shown.source), (uint32_t)FRAME_WIDTH);
	EXPECT_EQ(obs_source_get_height(shown.source), (uint32_t)FRAME_HEIGHT);
	expect_no_log();
}

TEST_F(source_test, timestamps_are_arrival_times)
{
	redacted aside;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(aside.create(false));
	int fd = server.accept(2000);
	ASSERT_GE(fd, 0);

	uint64_t previous = 0;
	for (uint32_t color : {0xFF102030u, 0xFF405060u, 0xFF708090u}) {
		uint64_t before = os_gettime_ns();
		ASSERT_TRUE(peer_send_frame(fd, solid_picture(color)));
		frame_seen seen;
		bool got = false;
		/* The host may still hold the previous picture for a tick. */
		double end = now_ms() + 2000;
		while (now_ms() < end && !(got && seen.first_pixel == color))
			got = wait_frame(aside.source, seen, 2000);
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
	redacted shown;
	stream_server server;
	ASSERT_TRUE(shown.create(true));
	uint64_t after = rig_output_index();
	rig_frame frame;
	int frames = 0;
	double end = now_ms() + 1000;
	while (now_ms() < end) {
		if (!rig_wait_output(frame, after, 1000))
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
	int fd = server.accept(2000);
	ASSERT_GE(fd, 0);
	EXPECT_LT(now_ms() - opened, 400.0);
	std::vector<uint8_t> picture = band_picture(4);
	ASSERT_TRUE(peer_send_frame(fd, picture));
	EXPECT_TRUE(wait_shown(picture, 3000));
	expect_no_log();
}

TEST_F(source_test, a_header_off_by_one_pixel_drops_the_connection_at_once)
{
	struct header_case {
		const char *name;
		uint8_t header[FRAME_HEADER_BYTES];
	} cases[] = {
		{"1281x720", {0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x02, 0xD0}},
		{"1280x721", {0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD1}},
		{"little-endian 1280x720", {0x00, 0x05, 0x00, 0x00, 0xD0, 0x02, 0x00, 0x00}},
	};
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	int fd = server.accept(2000);
	ASSERT_GE(fd, 0);

	for (const header_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> picture = band_picture(5);
		ASSERT_TRUE(peer_send_frame(fd, picture));
		ASSERT_TRUE(wait_shown(picture, 3000));

		/* A reader that went on to the payload would wait for the rest of it for 2 s. The source may have
		 * closed before the start of the payload is written. */
		std::vector<uint8_t> start_of_payload(4096, 0x7F);
		ASSERT_TRUE(peer_write(fd, c.header, sizeof(c.header)));
		peer_write(fd, start_of_payload.data(), start_of_payload.size());
		double sent = now_ms();
		EXPECT_TRUE(peer_closed_within(fd, 1000));
		double closed = now_ms();
		EXPECT_LT(closed - sent, 500.0);
		EXPECT_TRUE(wait_cleared(1000)) << "the last good picture stays on";
		server.drop(fd);

		fd = server.accept(2000);
		ASSERT_GE(fd, 0);
		double reconnected = now_ms() - closed;
		EXPECT_GT(reconnected, 200.0);
		EXPECT_LT(reconnected, 700.0);
	}
	expect_no_log();
}

TEST_F(source_test, a_stall_mid_payload_is_dropped_after_two_seconds_and_nothing_of_it_shown)
{
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	int fd = server.accept(2000);
	ASSERT_GE(fd, 0);
	std::vector<uint8_t> first = band_picture(6);
	ASSERT_TRUE(peer_send_frame(fd, first));
	ASSERT_TRUE(wait_shown(first, 3000));

	std::vector<uint8_t> stalled = solid_picture(0xFFF0F010);
	ASSERT_TRUE(peer_write(fd, FRAME_HEADER, FRAME_HEADER_BYTES));
	ASSERT_TRUE(peer_write(fd, stalled.data(), FRAME_BYTES / 2));
	double stall = now_ms();

	/* Until the drop the first picture stays; at no time anything of the half picture. */
	uint64_t after = rig_output_index();
	rig_frame frame;
	int wrong = 0;
	bool closed = false;
	while (!closed && now_ms() - stall < 3500) {
		closed = peer_closed_within(fd, 50);
		/* The newest frame only: checking every one can take longer than a frame under a sanitizer. */
		if (rig_wait_output(frame, after, 0)) {
			after = frame.index;
			wrong += !shows(frame, first) && !is_empty(frame);
		}
	}
	double dropped = now_ms() - stall;
	ASSERT_TRUE(closed);
	EXPECT_EQ(wrong, 0);
	EXPECT_GT(dropped, 1800.0);
	EXPECT_LT(dropped, 3000.0);
	EXPECT_TRUE(wait_cleared(1000));
	EXPECT_GE(server.accept(2000), 0) << "it connects again";
	expect_no_log();
}

TEST_F(source_test, a_server_that_closes_leaves_no_picture_until_new_ones_arrive)
{
	redacted shown;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(shown.create(true));
	int fd = server.accept(2000);
	ASSERT_GE(fd, 0);
	std::vector<uint8_t> last = band_picture(8);
	ASSERT_TRUE(peer_send_frame(fd, band_picture(7)));
	ASSERT_TRUE(peer_send_frame(fd, last));
	ASSERT_TRUE(wait_shown(last, 3000));

	server.drop(fd);
	double closed = now_ms();
	EXPECT_TRUE(wait_cleared(1000)) << "the last picture stays on after the close";
	EXPECT_LT(now_ms() - closed, 500.0);
	EXPECT_EQ(obs_source_get_width(shown.source), 0u);

	fd = server.accept(2000);
	ASSERT_GE(fd, 0);
	/* Connected again, and still nothing until a picture comes. */
	rig_frame frame;
	ASSERT_TRUE(rig_wait_output(frame, rig_output_index() + 3, 2000));
	EXPECT_TRUE(is_empty(frame));
	std::vector<uint8_t> next = band_picture(9);
	ASSERT_TRUE(peer_send_frame(fd, next));
	EXPECT_TRUE(wait_shown(next, 3000));
}

TEST_F(source_test, destroy_returns_within_the_receive_time_out_or_the_pause)
{
	struct destroy_case {
		const char *name;
		bool listening;
		int settle_ms;
		double limit_ms;
	} cases[] = {
		{"connected to a silent server", true, 300, 2400.0},
		{"waiting to reconnect", false, 600, 400.0},
		/* The thread may or may not have connected yet: at worst one receive time-out. */
		{"right after create", true, 0, 2400.0},
		{"right after create without a server", false, 0, 400.0},
	};
	for (const destroy_case &c : cases) {
		SCOPED_TRACE(c.name);
		stream_server silent;
		if (c.listening) {
			ASSERT_TRUE(silent.open());
		}
		redacted shown;
		ASSERT_TRUE(shown.create(true));
		if (c.settle_ms) {
			if (c.listening) {
				ASSERT_GE(silent.accept(2000), 0);
			}
			usleep((useconds_t)c.settle_ms * 1000);
		}
		EXPECT_LT(shown.release(), c.limit_ms);
	}
	expect_no_log();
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
	usleep(500000);
	EXPECT_LT(shown.release(), 2400.0);
	for (int fd : queued)
		close(fd);
}

TEST_F(source_test, two_sources_are_two_independent_clients)
{
	redacted one, two;
	stream_server server;
	ASSERT_TRUE(server.open());
	ASSERT_TRUE(one.create(false));
	int fd_one = server.accept(2000);
	ASSERT_GE(fd_one, 0);
	ASSERT_TRUE(two.create(false));
	int fd_two = server.accept(2000);
	ASSERT_GE(fd_two, 0);

	EXPECT_TRUE(send_until_seen(fd_one, one.source, 0xFF112233));
	EXPECT_TRUE(send_until_seen(fd_two, two.source, 0xFF445566));

	/* Losing one connection clears only that source; the other goes on receiving. */
	server.drop(fd_one);
	double end = now_ms() + 1000;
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

	foreign_listener foreign;
	ASSERT_TRUE(foreign_listener_start(foreign, redacted_path(), 65534));
	redacted shown;
	stream_server server;
	ASSERT_TRUE(shown.create(true));
	int attempts = foreign_listener_accepted(foreign, 1300);
	EXPECT_GE(attempts, 3) << "it goes on retrying";
	EXPECT_LE(attempts, 7) << "once per 250 ms";
	EXPECT_EQ(rig_log_count(warning.c_str()), 1u) << "one warning, not one per attempt";
	EXPECT_EQ(rig_log_count("Morvask"), 1u);
	rig_frame frame;
	ASSERT_TRUE(rig_wait_output(frame, rig_output_index(), 1000));
	EXPECT_TRUE(is_empty(frame));
	foreign_listener_stop(foreign);

	/* A connection to this user's server ends the refusal: the next foreign listener is reported again. */
	{
		ASSERT_TRUE(server.open());
		int fd = server.accept(2000);
		ASSERT_GE(fd, 0);
		std::vector<uint8_t> picture = band_picture(10);
		ASSERT_TRUE(peer_send_frame(fd, picture));
		EXPECT_TRUE(wait_shown(picture, 3000));
		server.drop(fd);
		listener_close(server.listener);
	}
	ASSERT_TRUE(foreign_listener_start(foreign, redacted_path(), 65534));
	EXPECT_GE(foreign_listener_accepted(foreign, 800), 1);
	foreign_listener_stop(foreign);
	EXPECT_EQ(rig_log_count(warning.c_str()), 2u);

	std::vector<rig_log_line> entries = rig_log_entries();
	for (const rig_log_line &line : entries)
		if (line.text.find("Morvask") != std::string::npos) {
			EXPECT_EQ(line.level, LOG_WARNING) << line.text;
		}
}
