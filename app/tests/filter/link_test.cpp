/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Several filtered cameras in one real host, with a controller that answers
 * every output connection with its latest processed picture, whichever input
 * connection it came from: all that the frame message lets a controller know.
 * Only one filter of the host may use the controller then, or one camera's
 * box shows another camera's picture.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake-peer.h"
#include "filter-fixtures.h"
#include "host-environment.h"
#include "host-rig.h"
#include "slack.h"
#include "stream.h"

namespace {

const auto *environment = add_host_environment({.load = [] { ASSERT_TRUE(rig_load_module(DIRECT_FILTER_MODULE)); }});

const char *const not_linked_warning = "another direct filter in this OBS uses the controller";

uint32_t inverted(uint32_t color)
{
	return (color & 0xFF000000) | (~color & 0x00FFFFFF);
}

/* Whether the peer has closed fd; a look only, nothing is read. */
bool hung_up(int fd)
{
	struct pollfd look = {fd, 0, 0};
	return poll(&look, 1, 0) == 1 && (look.revents & (POLLHUP | POLLERR | POLLNVAL));
}

/*
 * The controller of this test: inverts every picture of every input
 * connection and sends the newest to every output connection. A picture goes
 * out only while the input connection that it came from is open, so that
 * what a box shows after a filter has gone is what the module decided, not
 * this controller's leftovers. It also checks, at every new connection, that
 * all earlier ones on that channel have been closed by the filter: two
 * filters linked at once, even for a moment, would show there.
 */
struct answering_controller {
	struct peer {
		int fd = -1;
		bool output = false;
		std::thread thread;
	};
	controller_sockets sockets;
	std::mutex lock;
	std::condition_variable changed;
	std::vector<std::unique_ptr<peer>> peers; /* under lock; fds closed only at the end */
	std::vector<uint8_t> latest;              /* under lock */
	uint64_t latest_seq = 0;
	int latest_from = -1; /* the input connection's descriptor */
	int inputs = 0, outputs = 0, overlaps = 0;
	bool running = true;
	std::thread accepting;
	/*
	 * Greets each new output connection with the newest picture it has,
	 * whoever it was made for, before it takes any other connection: the
	 * filter that connects cannot have had its own picture answered yet.
	 */
	bool greet = false;

	bool start()
	{
		if (!sockets.open())
			return false;
		accepting = std::thread([this] {
			while (is_running()) {
				for (fake_listener *listener : {&sockets.output, &sockets.input}) {
					int fd = listener_accept(*listener, 10);
					bool output = listener == &sockets.output;
					if (fd >= 0 && output && greet)
						send_greeting(fd);
					if (fd >= 0)
						add(fd, output);
				}
			}
		});
		return true;
	}
	void send_greeting(int fd)
	{
		std::vector<uint8_t> picture;
		{
			std::lock_guard<std::mutex> hold(lock);
			picture = latest;
		}
		if (!picture.empty())
			peer_send_frame(fd, picture);
	}
	bool is_running()
	{
		std::lock_guard<std::mutex> hold(lock);
		return running;
	}
	void add(int fd, bool output)
	{
		std::lock_guard<std::mutex> hold(lock);
		for (auto &earlier : peers)
			if (earlier->output == output && !hung_up(earlier->fd))
				overlaps++;
		(output ? outputs : inputs)++;
		peers.push_back(std::make_unique<peer>());
		peer *p = peers.back().get();
		p->fd = fd;
		p->output = output;
		p->thread = output ? std::thread([this, fd] { serve_output(fd); })
				   : std::thread([this, fd] { serve_input(fd); });
	}
	void serve_input(int fd)
	{
		std::vector<uint8_t> picture;
		while (peer_read_frame(fd, picture, 60000)) {
			/* Blue, green and red inverted, alpha kept, eight bytes at a time. */
			for (size_t i = 0; i + 8 <= picture.size(); i += 8) {
				uint64_t pixels;
				memcpy(&pixels, picture.data() + i, 8);
				pixels ^= 0x00FFFFFF00FFFFFFull;
				memcpy(picture.data() + i, &pixels, 8);
			}
			std::lock_guard<std::mutex> hold(lock);
			latest.swap(picture);
			latest_seq++;
			latest_from = fd;
			changed.notify_all();
		}
	}
	void serve_output(int fd)
	{
		std::vector<uint8_t> picture;
		uint64_t sent_seq;
		{
			std::lock_guard<std::mutex> hold(lock);
			sent_seq = latest_seq;
		}
		for (;;) {
			{
				std::unique_lock<std::mutex> hold(lock);
				changed.wait_for(hold, std::chrono::milliseconds(50),
						 [&] { return !running || latest_seq != sent_seq; });
				if (!running)
					return;
				if (latest_seq == sent_seq || hung_up(latest_from)) {
					if (hung_up(fd))
						return;
					continue;
				}
				picture = latest;
				sent_seq = latest_seq;
			}
			if (!peer_send_frame(fd, picture))
				return;
		}
	}
	int input_connections()
	{
		std::lock_guard<std::mutex> hold(lock);
		return inputs;
	}
	void stop()
	{
		{
			std::lock_guard<std::mutex> hold(lock);
			if (!running)
				return;
			running = false;
			for (auto &p : peers)
				shutdown(p->fd, SHUT_RDWR);
			changed.notify_all();
		}
		if (accepting.joinable())
			accepting.join();
		/* No new peer comes once the accepting thread has ended. */
		for (auto &p : peers) {
			p->thread.join();
			close(p->fd);
		}
	}
	~answering_controller() { stop(); }
};

/* A camera of its own size in a scene box, with the filter on it. */
struct camera {
	uint32_t width, height;
	float x, y, scale;
	uint32_t color;
	obs_source_t *pattern = nullptr;
	obs_source_t *filter = nullptr;
	uint32_t center_x() const { return (uint32_t)(x + width * scale / 2); }
	uint32_t center_y() const { return (uint32_t)(y + height * scale / 2); }
};

/* What a box shows in one frame. */
enum box_view { VIEW_NOTHING, VIEW_BLACK, VIEW_OWN_PROCESSED, VIEW_OWN_RAW, VIEW_OTHER_CAMERA, VIEW_UNKNOWN };

box_view view_of(const rig_frame &frame, const std::vector<camera> &cameras, size_t index)
{
	uint32_t seen = frame.pixel(cameras[index].center_x(), cameras[index].center_y());
	if (seen == 0)
		return VIEW_NOTHING; /* the canvas before the scene was first drawn */
	if (seen == 0xFF000000)
		return VIEW_BLACK;
	if (seen == inverted(cameras[index].color))
		return VIEW_OWN_PROCESSED;
	if (seen == cameras[index].color)
		return VIEW_OWN_RAW;
	for (const camera &other : cameras)
		if (seen == other.color || seen == inverted(other.color))
			return VIEW_OTHER_CAMERA;
	return VIEW_UNKNOWN;
}

const char *view_name(box_view view)
{
	switch (view) {
	case VIEW_NOTHING:
		return "nothing";
	case VIEW_BLACK:
		return "black";
	case VIEW_OWN_PROCESSED:
		return "its own processed picture";
	case VIEW_OWN_RAW:
		return "its own raw picture";
	case VIEW_OTHER_CAMERA:
		return "another camera's picture";
	default:
		return "an unknown colour";
	}
}

std::string status_of(obs_source_t *filter)
{
	obs_properties_t *props = obs_source_properties(filter);
	obs_property_t *status = obs_properties_get(props, "status");
	std::string text = status ? obs_property_description(status) : "(no status)";
	obs_properties_destroy(props);
	return text;
}

/* Waits, not bounds: a new filter's connect (at once, or after a pause), its first answer and drawing. */
int picture_wait_ms()
{
	return (int)(RECONNECT_PAUSE_MS + IO_TIMEOUT_MS + slack_frames_ms(60));
}

/* Observation window over which no box may show another camera's picture. */
const double watch_ms = 6000;

/*
 * Watches the boxes frame by frame for watch_ms after `linked` first shows
 * its own processed picture. Boxes of cameras whose filter is gone (`raw_ok`)
 * may show their camera as it is; every other box shows black or its own
 * processed picture, and only `linked` the latter. Returns the frames in which
 * `linked` showed its processed picture (0 when it never did).
 */
int watch_boxes(const std::vector<camera> &cameras, size_t linked, const std::vector<bool> &raw_ok)
{
	rig_frame frame;
	uint64_t after = rig_output_index();
	/* The wait for the first processed picture starts once the host draws every box. */
	double first_ms = 0, give_up = now_ms() + picture_wait_ms();
	int processed = 0, frames = 0;
	while (first_ms == 0 ? now_ms() < give_up : now_ms() - first_ms < watch_ms) {
		if (!rig_wait_output(frame, after, picture_wait_ms()))
			break;
		after = frame.index;
		frames++;
		bool all_drawn = true;
		for (size_t i = 0; i < cameras.size(); i++)
			all_drawn = all_drawn && view_of(frame, cameras, i) != VIEW_NOTHING;
		if (!all_drawn)
			give_up = std::max(give_up, now_ms() + picture_wait_ms());
		for (size_t i = 0; i < cameras.size(); i++) {
			box_view view = view_of(frame, cameras, i);
			/* A box whose filter has gone may still show its picture in frames drawn before. */
			bool allowed = view == VIEW_NOTHING || view == VIEW_BLACK ||
				       (view == VIEW_OWN_PROCESSED && (i == linked || raw_ok[i])) ||
				       (view == VIEW_OWN_RAW && raw_ok[i]);
			EXPECT_TRUE(allowed) << "frame " << frame.index << ": box " << i << " (" << cameras[i].width
					     << "x" << cameras[i].height << ") shows " << view_name(view) << ", "
					     << std::hex << frame.pixel(cameras[i].center_x(), cameras[i].center_y());
			if (!allowed)
				return processed;
		}
		if (view_of(frame, cameras, linked) == VIEW_OWN_PROCESSED) {
			processed++;
			if (first_ms == 0)
				first_ms = now_ms();
		}
	}
	printf("box %zu processed in %d of %d frames\n", linked, processed, frames);
	return processed;
}

void remove_filter(camera &cam)
{
	obs_source_filter_remove(cam.pattern, cam.filter);
	obs_source_release(cam.filter);
	cam.filter = nullptr;
	obs_wait_for_destroy_queue();
}

/* Filtered cameras in one scene on the output, each filter made after the one before; released at the end. */
struct camera_scene {
	std::vector<camera> cameras;
	obs_scene_t *scene = nullptr;
	bool create()
	{
		scene = obs_scene_create_private("cameras");
		for (camera &cam : cameras) {
			rig_pattern look;
			look.width = cam.width;
			look.height = cam.height;
			look.color = cam.color;
			cam.pattern = rig_create_pattern(look);
			obs_source_set_name(cam.pattern, ("camera " + std::to_string(cam.width)).c_str());
			cam.filter = obs_source_create(FILTER_ID, ("direct " + std::to_string(cam.width)).c_str(),
						       nullptr, nullptr);
			if (!cam.pattern || !cam.filter)
				return false;
			obs_source_filter_add(cam.pattern, cam.filter);
			obs_sceneitem_t *item = obs_scene_add(scene, cam.pattern);
			if (!item)
				return false;
			struct vec2 position = {{{cam.x, cam.y}}}, size = {{{cam.scale, cam.scale}}};
			obs_sceneitem_set_pos(item, &position);
			obs_sceneitem_set_scale(item, &size);
		}
		rig_show(obs_scene_get_source(scene));
		return true;
	}
	/*
	 * Takes a filter off while the scene is off the output: removing a
	 * filter from a source that the host is drawing makes ThreadSanitizer
	 * see a lock order of the host's own turned round.
	 */
	void remove_filter_of(size_t index)
	{
		rig_show(nullptr);
		remove_filter(cameras[index]);
		rig_show(obs_scene_get_source(scene));
	}
	~camera_scene()
	{
		rig_show(nullptr);
		for (camera &cam : cameras) {
			if (cam.filter)
				remove_filter(cam);
			obs_source_release(cam.pattern);
		}
		obs_scene_release(scene);
		obs_wait_for_destroy_queue();
	}
};

const std::vector<camera> webcams = {{3840, 2160, 16, 16, 0.1f, 0xFF2040C0},
				     {720, 1280, 432, 16, 0.25f, 0xFFC02040},
				     {1920, 1080, 644, 16, 0.2f, 0xFF40C020}};

} // namespace

/*
 * Two and three cameras of webcam sizes, a 4K one and a portrait one among
 * them, each with the filter: the oldest filter's box shows its own
 * processed picture, every other box black, never another camera's picture;
 * when the oldest goes, the next one takes over, and only then.
 */
TEST(link, one_filter_of_a_host_uses_the_controller_and_the_next_takes_over)
{
	for (size_t count : {2u, 3u}) {
		SCOPED_TRACE(std::to_string(count) + " cameras");
		answering_controller controller;
		ASSERT_TRUE(controller.start());
		rig_log_clear();
		{
			camera_scene shown;
			shown.cameras.assign(webcams.begin(), webcams.begin() + (long)count);
			ASSERT_TRUE(shown.create());
			std::vector<camera> &cameras = shown.cameras;

			std::vector<bool> raw_ok(count, false);
			EXPECT_GT(watch_boxes(cameras, 0, raw_ok), 0)
				<< "the oldest filter's box shows its processed picture";
			EXPECT_EQ(rig_log_count(not_linked_warning), count - 1)
				<< "one warning for each filter left black";
			for (size_t i = 1; i < count; i++)
				EXPECT_EQ(
					rig_log_count(("'camera " + std::to_string(cameras[i].width) + "' shows black")
							      .c_str()),
					1u)
					<< "the warning names the camera";
			EXPECT_EQ(controller.input_connections(), 1) << "only the linked filter connects";
			EXPECT_NE(status_of(cameras[0].filter).find("receiving pictures"), std::string::npos)
				<< status_of(cameras[0].filter);
			for (size_t i = 1; i < count; i++)
				EXPECT_NE(
					status_of(cameras[i].filter)
						.find("Another Morvask direct filter in this OBS uses the controller"),
					std::string::npos)
					<< i << ": " << status_of(cameras[i].filter);

			/* The linked filter goes: its camera shows as it is, the next filter's box its own picture. */
			shown.remove_filter_of(0);
			raw_ok[0] = true;
			EXPECT_GT(watch_boxes(cameras, 1, raw_ok), 0) << "the next oldest filter takes over";
			EXPECT_EQ(controller.input_connections(), 2);
			EXPECT_EQ(rig_log_count("now uses the controller"), 1u);
			EXPECT_EQ(rig_log_count(not_linked_warning), count - 1) << "no warning again";
		}
		controller.stop();
		EXPECT_EQ(controller.overlaps, 0) << "a filter connected while another one's connection was open";
	}
}

/*
 * A controller that greets the new filter's output connection with its
 * newest picture, which was made from the camera of the filter that went
 * away: the filter that took over shows no picture that began to arrive
 * before its own had gone out.
 */
TEST(link, after_a_hand_over_no_picture_made_before_is_shown)
{
	answering_controller controller;
	controller.greet = true;
	ASSERT_TRUE(controller.start());
	camera_scene shown;
	shown.cameras.assign(webcams.begin(), webcams.begin() + 2);
	ASSERT_TRUE(shown.create());
	std::vector<bool> raw_ok(2, false);
	ASSERT_GT(watch_boxes(shown.cameras, 0, raw_ok), 0);

	shown.remove_filter_of(0);
	raw_ok[0] = true;
	EXPECT_GT(watch_boxes(shown.cameras, 1, raw_ok), 0) << "the next filter shows its own pictures";
}
