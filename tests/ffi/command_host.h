#pragma once
// What the command tests read and do around a host instance: the answer to one call, the message events that
// named a message, and the user's message store made to refuse one message's row, or read back, while no
// instance holds it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {

constexpr int32_t kEventDeleteMessage = 6;
// ImCallback {reqId, resp}; ImCallbackResp.messageResp, OnMessageResp.message, Message.clientId.
constexpr uint32_t kCallbackReqId = 1;
constexpr uint32_t kCallbackResp = 2;
constexpr uint32_t kRespMessage = 4;
constexpr uint32_t kMessageClientIdField = 19;

// The answer record of one request id among what a callback received; empty when it has not come.
inline std::optional<Fields> answerOf(const std::vector<Notification>& got, int32_t reqId) {
  for (const Notification& n : got) {
    const Fields notify = Fields::parse(n.bytes);
    if (!notify.has(wire::kNotifyCallbackData)) continue;
    const Fields data = notify.record(wire::kNotifyCallbackData);
    if (data.signedVarint(kCallbackReqId) == reqId) return data.record(kCallbackResp);
  }
  return std::nullopt;
}

// How many message events of a type (upsert, delete, new) named the message.
inline size_t messageEvents(const std::vector<HostEvent>& events, int32_t type, const std::string& clientId) {
  size_t count = 0;
  for (const HostEvent& e : events) {
    if (e.type != type) continue;
    const Fields message = Fields::parse(e.resp).record(kRespMessage).record(1);
    if (text(message, kMessageClientIdField) == clientId) ++count;
  }
  return count;
}

inline std::filesystem::path messageStoreOf(const std::string& dir, int64_t user) {
  return std::filesystem::path(dir) / std::to_string(user) / "nolva_im_message_db";
}

// Makes the user's message store refuse, or take again, writes to one message's row; only while no instance
// holds the store.
inline void refuseRowOf(const std::string& dir, int64_t user, const std::string& clientId, bool refuse) {
  UserStore store(messageStoreOf(dir, user), std::to_string(user));
  if (refuse) {
    for (const char* statement : {"UPDATE", "DELETE"}) {
      EXPECT_TRUE(store.exec(std::string("CREATE TRIGGER refuse_") + statement + " BEFORE " + statement +
                             " ON message_meta WHEN OLD.msg_uuid = '" + clientId +
                             "' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
  } else {
    EXPECT_TRUE(store.exec("DROP TRIGGER refuse_UPDATE; DROP TRIGGER refuse_DELETE;"));
  }
}

// The client ids of a conversation's messages the user's message store keeps (not deleted), in order; only while
// no instance holds the store.
inline std::vector<std::string> keptMessages(const std::string& dir, int64_t user, const std::string& convId) {
  StoreReader store(messageStoreOf(dir, user), std::to_string(user));
  return store.column("SELECT msg_uuid FROM message_meta WHERE conversation_id = '" + convId +
                      "' AND deleted IS NOT 1 ORDER BY index_in_conversation");
}

}  // namespace wevra::test::sync
