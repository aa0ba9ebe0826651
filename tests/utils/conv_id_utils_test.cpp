/*
 * Table tests for cutting a string at colons and for reading the other user and a mode number from
 * a conversation id of four parts.
 */
#include "sdk/utils/conv_id_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wevra {
namespace {

// n colons give n + 1 pieces, so even the empty text gives one, an empty piece.
TEST(SplitStringTest, KeepsEveryPiece) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", {""}},
      {"abc", {"abc"}},
      {"10:1:x:y", {"10", "1", "x", "y"}},
      {"0:1:7234567890123456789:9", {"0", "1", "7234567890123456789", "9"}},
      {"a::b", {"a", "", "b"}},
      {"a:", {"a", ""}},
      {":a", {"", "a"}},
      {":", {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitString(c.text), c.pieces) << c.text;
  }
}

// The current id is compared with the third part first: a match gives the fourth part and mode 2,
// so 0:1:7:7 has mode 2. A match with the fourth gives the third and mode 1. An empty id or
// another number of parts than four gives an empty text and 0.
TEST(ConvIdTest, OtherUidAndStrangerMode) {
  struct Case {
    std::string currentUid;
    std::string convId;
    std::string otherUid;
    int mode;
  };
  const Case cases[] = {
      {"7", "0:1:7:9", "9", 2},
      {"9", "0:1:7:9", "7", 1},
      {"5", "0:1:7:9", "7", 0},  // neither user: the third part,
                                 // mode 0
      {"7", "0:1:7", "", 0},
      {"7", "0:1:7:9:11", "", 0},
      {"", "0:1:7:9", "", 0},
      {"7", "", "", 0},
      {"7", "0:1:7:7", "7", 2},
      {"07", "0:1:7:9", "7", 0},  // ids compare as text, byte for byte
      {"7", "0:1:7:9:", "", 0},
      {"7", "0:1::7", "", 1},
      {"7", ":::", "", 0},
      {"7", "::::", "", 0},
      {"7", "0:1:7:" + std::string(100000, ':'), "", 0},
      {"9", ":::9", "", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getOtherUidFromConvId(c.currentUid, c.convId), c.otherUid) << c.currentUid << " in " << c.convId;
    EXPECT_EQ(getModeFromStrangerConvId(c.currentUid, c.convId), c.mode) << c.currentUid << " in " << c.convId;
  }
}

}  // namespace
}  // namespace wevra
