// Long-connection frame: the outgoing form and the strict decode that gates every received message.
#include <gtest/gtest.h>

#include <string>

#include "frame.pb.h"
#include "tests/proto/golden.h"

namespace {

using wevra::test::fromHex;
using wevra::test::wireHex;

// seqid 1, logid 1, service 1, method 1: the four ids every frame must carry.
constexpr char kIds[] = "08 01 10 01 18 01 20 01";

TEST(FrameGolden, OutgoingFrameCarriesTheRequest) {
  // An encoded request (cmd 100, sequence_id 10001) as the payload, built the way the transport builds it.
  const std::string request = fromHex("08 64 10 91 4e");
  im_proto::Frame frame;
  frame.set_seqid(10001);
  frame.set_logid(1700000000);
  frame.set_service(1);
  frame.set_method(1);
  frame.set_payload_encoding("pb");
  frame.set_payload_type("pb");
  frame.set_payload(request);
  EXPECT_TRUE(frame.IsInitialized());
  EXPECT_EQ(wireHex(frame), "08 91 4e 10 80 e2 cf aa 06 18 01 20 01 32 02 70 62 3a 02 70 62 42 05 08 64 10 91 4e");
}

TEST(FrameDecode, StrictDecodeRequiresIdsAndCompleteHeaders) {
  struct Case {
    const char* what;
    std::string hex;
    bool ok;
  };
  const Case cases[] = {
      {"four ids only", kIds, true},
      {"no seqid", "10 01 18 01 20 01", false},
      {"no logid", "08 01 18 01 20 01", false},
      {"no service", "08 01 10 01 20 01", false},
      {"no method", "08 01 10 01 18 01", false},
      {"complete header entry", std::string(kIds) + " 2a 06 0a 01 6b 12 01 76", true},
      {"header entry without value", std::string(kIds) + " 2a 03 0a 01 6b", false},
      {"header entry without key", std::string(kIds) + " 2a 03 12 01 76", false},
      {"unknown field 9", std::string(kIds) + " 48 01", true},
      {"truncated payload", std::string(kIds) + " 42 05 08 64", false},
      {"zero bytes", "", false},
  };
  for (const Case& c : cases) {
    im_proto::Frame frame;
    EXPECT_EQ(frame.ParseFromString(fromHex(c.hex)), c.ok) << c.what;
  }
}

// Headers are a list, not a map: order and repeated keys survive, and unknown fields go back out last.
TEST(FrameDecode, HeaderEntriesKeepOrderAndRepeats) {
  const std::string in = std::string(kIds) + " 2a 06 0a 01 6b 12 01 31 48 07 2a 06 0a 01 6b 12 01 32";
  im_proto::Frame frame;
  ASSERT_TRUE(frame.ParseFromString(fromHex(in)));
  ASSERT_EQ(frame.headers_size(), 2);
  EXPECT_EQ(frame.headers(0).value(), "1");
  EXPECT_EQ(frame.headers(1).value(), "2");
  EXPECT_EQ(wireHex(frame), std::string(kIds) + " 2a 06 0a 01 6b 12 01 31 2a 06 0a 01 6b 12 01 32 48 07");
}

}  // namespace
