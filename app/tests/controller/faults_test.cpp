/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "controller-fixture.h"

namespace {

/* The fault modes answer only what the filter must survive; each check reads the raw stream. */
class FaultTest : public ControllerTest {
protected:
	int input = -1, output = -1;
	bytes picture = test_picture(5);

	void start_and_send(const char *mode)
	{
		start({"--mode", mode});
		open_both(&input, &output);
		ASSERT_TRUE(send_picture(input, picture, 1000));
	}
};

TEST_F(FaultTest, BadHeaderAnnounces640x480AndSendsThatPayload)
{
	start_and_send("bad-header");
	uint8_t header[8];
	ASSERT_TRUE(read_exact(output, header, sizeof(header), 1000));
	const uint8_t expected[8] = {0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x01, 0xE0};
	EXPECT_EQ(memcmp(header, expected, 8), 0);

	bool closed;
	EXPECT_EQ(read_until_quiet(output, 300, 1000, &closed), (size_t)640 * 480 * 4);
	EXPECT_FALSE(closed);
}

TEST_F(FaultTest, CloseMidPayloadSendsHalfAPictureThenCloses)
{
	start_and_send("close-mid-payload");
	uint8_t header[8];
	ASSERT_TRUE(read_exact(output, header, sizeof(header), 1000));
	EXPECT_EQ(memcmp(header, FRAME_HEADER, 8), 0);

	bool closed;
	EXPECT_EQ(read_until_quiet(output, 500, 1000, &closed), FRAME_BYTES / 2);
	EXPECT_TRUE(closed);
}

TEST_F(FaultTest, StallMidPayloadStopsPartWayAndKeepsTheConnection)
{
	start_and_send("stall-mid-payload");
	uint8_t header[8];
	ASSERT_TRUE(read_exact(output, header, sizeof(header), 1000));
	EXPECT_EQ(memcmp(header, FRAME_HEADER, 8), 0);

	/* Up to 1.6 s of reading must end by silence, short of a whole picture, with the socket still open. */
	bool closed;
	uint64_t began = now_ms();
	size_t got = read_until_quiet(output, 1000, 1600, &closed);
	uint64_t quiet_since = now_ms();
	EXPECT_GT(got, 0u);
	EXPECT_LT(got, FRAME_BYTES);
	EXPECT_FALSE(closed);
	EXPECT_EQ(read_until_quiet(output, 600, 600, &closed), 0u) << "data again after " << quiet_since - began;
	EXPECT_FALSE(closed);
}

TEST_F(FaultTest, SilentTakesPicturesAndNeverAnswers)
{
	start_and_send("silent");
	/* A second picture goes through too: the input is drained, not left to fill up. */
	ASSERT_TRUE(send_picture(input, picture, 1000));
	bool closed;
	EXPECT_EQ(read_until_quiet(output, 1600, 1600, &closed), 0u);
	EXPECT_FALSE(closed);

	ASSERT_EQ(stop(SIGTERM), 0);
	EXPECT_TRUE(
		child_next_line(proc, "morvask-direct-controller: stopped: frames in 2, frames out 0", 500, nullptr))
		<< proc.out_text;
}

TEST_F(FaultTest, SlowReaderTakesTheInputSlowlyButAnswersIt)
{
	/*
	 * 1 MiB per pause: a picture is taken in four reads with three pauses
	 * between them, against milliseconds otherwise; whatever the socket
	 * buffers hold, the send cannot be done before two pauses have passed.
	 */
	start({"--mode", "slow-reader", "--slow-read-bytes", "1048576"});
	open_both(&input, &output);

	uint64_t began = now_ms();
	ASSERT_TRUE(send_picture(input, picture, (int)(4 * SLOW_READ_PERIOD_MS + controller_slack_ms(30))));
	uint64_t sent_in = now_ms() - began;
	EXPECT_GE(sent_in, 2u * SLOW_READ_PERIOD_MS);

	bytes answer;
	ASSERT_TRUE(read_picture(output, &answer, 2000));
	EXPECT_EQ(answer, picture);
}

TEST_F(FaultTest, SlowReaderDefaultRateHoldsASenderBack)
{
	start({"--mode", "slow-reader"});
	open_both(&input, &output);

	/* At 64 KiB a pause, five pauses move a small part of a picture: the rest is more than the socket buffers. */
	bytes message(FRAME_HEADER, FRAME_HEADER + FRAME_HEADER_BYTES);
	message.insert(message.end(), picture.begin(), picture.end());
	static_assert(5 * SLOW_READ_DEFAULT_BYTES < FRAME_BYTES / 4, "five pauses take a small part of a picture");
	EXPECT_FALSE(send_all(input, message.data(), message.size(), 5 * SLOW_READ_PERIOD_MS));
	bool closed;
	EXPECT_EQ(read_until_quiet(output, IO_WAIT_MS, IO_WAIT_MS, &closed), 0u);
}

} // namespace
