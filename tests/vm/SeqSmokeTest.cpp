// The machine itself: the sequencer device is there, libasound opens it, the
// kernel's "Midi Through" client is listed, and the test client's own sending
// and receiving are sound (the other tests rely on them).

#include "SeqTestClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvanet {
namespace {

using namespace std::chrono_literals;

TEST(SeqSmoke, SequencerDeviceExists) {
  struct stat st {};
  ASSERT_EQ(stat("/dev/snd/seq", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(SeqSmoke, ClientsIncludeMidiThrough) {
  TSeqTestClient client("SmokeLister");
  auto through = client.FindPort("Midi Through Port-0");
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->clientName, "Midi Through");
  auto self = client.FindPort("SmokeLister port");
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->client, client.Client());
  EXPECT_NE(RunTool("aconnect -l").find("'Midi Through'"), std::string::npos);
}

TEST(SeqSmoke, MidiThroughEchoesShortAndLongMessages) {
  TSeqTestClient sender("SmokeSender");
  TSeqTestClient reader("SmokeReader");
  auto through = sender.FindPort("Midi Through Port-0");
  ASSERT_TRUE(through.has_value());
  ASSERT_TRUE(sender.ConnectTo(through->client, through->port));
  ASSERT_TRUE(reader.ConnectFrom(through->client, through->port));

  std::vector<uint8_t> messages = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00, 0xC1, 0x05};
  auto sysex = TestSysex(64 * 1024);
  messages.insert(messages.end(), sysex.begin(), sysex.end());
  messages.insert(messages.end(), {0xB0, 0x07, 0x7F});

  auto received = reader.ReceiveAsync(messages.size(), 30s);
  EXPECT_TRUE(sender.Send(messages));
  EXPECT_EQ(Difference(received.get(), messages), "");
}

} // namespace
} // namespace orvanet
