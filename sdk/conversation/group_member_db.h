#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/conversation/group_member_utils.h"
#include "sdk/model/participant.h"

struct sqlite3;

namespace im_proto {
class ParticipantReadIndex;
class ParticipantMinIndex;
}  // namespace im_proto

namespace wevra {

class CoreCtx;

// The member list (PARTICIPANT) and the members' read positions (READINDEX) of every group conversation,
// in the conversation database. Runs on its caller's thread over the connection the conversation store
// opened; it never opens or closes it. Every statement and every transaction holds the connection's lock,
// so the conversation store's transactions and these never interleave.
class GroupMemberDB {
 public:
  // The two columns a read position is kept in.
  enum class ReadColumn { kReadIndex, kMinIndex };

  GroupMemberDB(sqlite3* db, CoreCtx* ctx);

  // 0 when both tables exist afterwards, else the failure code of the first creation that failed.
  int createTable();
  // Gives PARTICIPANT the current columns and key when it lacks them, in one transaction; false (and
  // nothing changed) when a step failed, so the caller keeps its stored version and tries again.
  [[nodiscard]] bool upgrade(int oldVersion, int newVersion);
  void downgrade(int oldVersion, int newVersion);

  // Runs body inside one transaction holding the connection lock throughout; rolls back when body
  // returns false or COMMIT fails.
  bool transaction(const std::string& tag, const std::function<bool()>& body);

  void saveParitipant(const std::string& conversationId, const std::vector<Participant>& members);
  std::vector<Participant> getParitipants(const std::string& conversationId);
  void deleteParticipants(const std::string& conversationId, const std::vector<int64_t>& userIds);
  void deleteParticipantReadIndex(const std::string& conversationId, const std::vector<int64_t>& userIds);
  // With ownTransaction clear the caller runs it inside its own transaction.
  void saveParticipantReadIndex(const std::string& conversationId,
                                const std::vector<im_proto::ParticipantReadIndex>& entries, bool ownTransaction);
  void saveParticipantMinIndex(const std::string& conversationId,
                               const std::vector<im_proto::ParticipantMinIndex>& entries);
  // Inserts the row when missing, then sets the one column.
  void saveReadIndexOrMinIndex(const std::string& conversationId, int64_t userId, ReadColumn column, int64_t value);
  // -1 unless the user is a current member with a READINDEX row.
  int64_t getParticipantReadIndex(const std::string& conversationId, int64_t userId);
  int64_t getParticipantMinIndex(const std::string& conversationId, int64_t userId);
  // Current members that have a READINDEX row.
  std::vector<MemberReadIndex> getConversationMemberReadIndex(const std::string& conversationId);

 private:
  int64_t readOne_(const char* sql, const std::string& conversationId, int64_t userId);
  // One transaction of sql (conversation id, user id) per user; a failed row is logged and the rest still go.
  void deleteUserRows_(const char* tag, const char* sql, const char* failureLog, const std::string& conversationId,
                       const std::vector<int64_t>& userIds);
  void upsertColumn_(const std::string& conversationId, int64_t userId, ReadColumn column, int64_t value);

  sqlite3* const db_;
  CoreCtx* const ctx_;
  std::shared_ptr<std::recursive_mutex> connectionLock_;
};

}  // namespace wevra
