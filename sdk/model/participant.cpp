/*
 * Fills a member record from its protobuf counterpart and compares two such records field by
 * field.
 */
#include "sdk/model/participant.h"

#include "im_api.pb.h"

namespace wevra {

// The members take their in-class defaults first, then the assignment below overwrites all seven,
// which keeps the field list in one place.
Participant::Participant(const im_proto::Participant& server) { *this = server; }

Participant& Participant::operator=(const im_proto::Participant& server) {
  userId = server.user_id();
  sortOrder = server.sort_order();
  role = server.role();
  alias = server.alias();
  secUid = server.sec_uid();
  blocked = server.blocked();
  leftBlockTime = server.left_block_time();
  return *this;
}

bool Participant::operator==(const Participant& other) const {
  return userId == other.userId && sortOrder == other.sortOrder && role == other.role && alias == other.alias &&
         secUid == other.secUid && blocked == other.blocked && leftBlockTime == other.leftBlockTime;
}

}  // namespace wevra
