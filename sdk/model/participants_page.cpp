/*
 * Copies a protobuf page into the model's own page, converting its members one by one.
 */
#include "sdk/model/participants_page.h"

#include "im_api.pb.h"

namespace wevra {

ParticipantsPage::ParticipantsPage(const im_proto::ParticipantsPage& server) { *this = server; }

ParticipantsPage& ParticipantsPage::operator=(const im_proto::ParticipantsPage& server) {
  hasMore = server.has_more();
  cursor = server.cursor();
  // The target may already hold a page; without this its old members would stay ahead of the new
  // ones.
  participants.clear();
  participants.reserve(server.participants_size());
  for (const auto& member : server.participants()) {
    participants.emplace_back(member);
  }
  return *this;
}

}  // namespace wevra
