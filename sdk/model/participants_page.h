#pragma once

#include <vector>

#include "sdk/model/participant.h"
#include "sdk/model/serialize.h"

namespace im_proto {
class ParticipantsPage;
}  // namespace im_proto

namespace wevra {

// One page of members, in server order.
struct ParticipantsPage {
  std::vector<Participant> participants;
  bool hasMore = false;
  // Where the next page starts.
  SafeSerializedI64 cursor;

  ParticipantsPage() = default;
  ParticipantsPage(const ParticipantsPage&) = default;
  ParticipantsPage(ParticipantsPage&&) = default;
  ParticipantsPage& operator=(const ParticipantsPage&) = default;
  ParticipantsPage& operator=(ParticipantsPage&&) = default;
  explicit ParticipantsPage(const im_proto::ParticipantsPage& server);
  // Replaces the whole page, members included.
  ParticipantsPage& operator=(const im_proto::ParticipantsPage& server);
};

}  // namespace wevra
