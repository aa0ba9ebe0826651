#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "im_api.pb.h"

namespace wevra::tools {

// A conversation the server knows; only its members may send to it, and each member's inbox of the
// conversation's inbox type receives its messages.
struct ConversationSpec {
  std::string id;
  int64_t short_id = 0;
  int32_t type = 1;
  int32_t inbox_type = 0;
  std::vector<int64_t> members;
};

// One pushed envelope for every connection of one user.
struct Delivery {
  int64_t user_id = 0;
  im_proto::Response push;
};

// The server's whole state in memory: users, conversations, their messages and every user's inbox streams.
// All of it sits behind one mutex; the transports call in from any io thread.
class ImStore {
 public:
  // Index steps of a conversation: the client treats only multiples of this as server-made messages.
  static constexpr int64_t kIndexStep = 10000;
  // Page size when a pull asks for none or for more than the server hands out at once.
  static constexpr int32_t kMaxPullLimit = 50;

  // credential is what the client authenticates with: its token, or its whole cookie text.
  void addUser(int64_t user_id, const std::string& credential);
  std::optional<int64_t> userFor(const std::string& credential) const;
  // False when the id is taken or the record names no member.
  bool addConversation(const ConversationSpec& definition);

  // Answers one request of an authenticated user (user_id 0: none) and appends the pushes it causes.
  im_proto::Response handle(int64_t user_id, const im_proto::Request& request, std::vector<Delivery>* pushes);

  // The messages stored for a conversation, oldest first.
  std::vector<im_proto::MessageBody> messages(const std::string& conversation_id) const;

 private:
  struct Conversation {
    ConversationSpec definition;
    int64_t last_seq = 0;
    int64_t version = 0;
    std::vector<im_proto::MessageBody> messages;
    // sender and client message id -> position in messages: a retried send (long connection, then HTTP)
    // must not store the message twice.
    std::map<std::pair<int64_t, std::string>, size_t> by_client_id;
    std::map<int64_t, int32_t> unread;  // member -> badge count
  };
  struct InboxEntry {
    int64_t cursor = 0;
    im_proto::MessageBody message;
  };
  struct Inbox {
    int64_t cursor = 0;
    std::vector<InboxEntry> entries;  // cursors ascending
  };

  void sendMessage_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                    std::vector<Delivery>* pushes);
  void pullInbox_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);

  mutable std::mutex state_mu_;  // guards everything below
  std::map<std::string, int64_t> users_;
  std::map<std::string, Conversation> conversations_;
  std::map<std::pair<int64_t, int32_t>, Inbox> inboxes_;  // (user, inbox type)
  int64_t next_server_message_id_ = 7000000000000000000;
  int64_t next_log_id_ = 1;
};

}  // namespace wevra::tools
