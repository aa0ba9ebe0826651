#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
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
  std::string name;
  std::string ticket;
  int64_t owner = 0;
};

// One pushed envelope for every connection of one user.
struct Delivery {
  int64_t user_id = 0;
  im_proto::Response push;
};

// What a test may tune; the defaults are what a client meets in everyday use.
struct StoreSettings {
  // A sender may recall a message this long after it was created.
  int64_t recall_window_ms = 2 * 60 * 1000;
  // Page size when a pull asks for none or for more than the server hands out at once.
  int32_t page_limit = 50;
};

// The server's whole state in memory: users, conversations, their messages and every user's inbox streams
// (the recent stream of ordinary messages and the command stream of types from 50000 up, each with its own
// cursor). All of it sits behind one mutex; the transports and the control channel call in from any thread.
class ImStore {
 public:
  // Index steps of a conversation: the client treats only multiples of this as server-made messages.
  static constexpr int64_t kIndexStep = 10000;
  static constexpr int32_t kMaxPullLimit = 50;
  static constexpr int32_t kFirstSpecialType = 50000;
  // The type of the command messages that tell a user's devices and a conversation's members of a change.
  static constexpr int32_t kCommandMessageType = 50001;
  // The ext key of a message's client id, by which clients keep every message.
  static constexpr char kClientMessageIdKey[] = "s:client_message_id";

  // credential is what the client authenticates with: its token, or its whole cookie text.
  void addUser(int64_t user_id, const std::string& credential);
  std::optional<int64_t> userFor(const std::string& credential) const;
  // False when the id is taken or the record names no member.
  bool addConversation(const ConversationSpec& definition);
  // False when the conversation is unknown; a member already there is kept once.
  bool addMember(const std::string& conversation_id, int64_t user_id);
  void setSettings(const StoreSettings& settings);
  StoreSettings settings() const;

  // Stores a message as the server would on a send by `seed.sender()`, to the members in `to` (every member
  // when empty): ids, indexes, version and (when the seed has none) create time and client id are the
  // server's. The pushes it would cause are appended; the caller decides whether they go out.
  [[nodiscard]] Tavrin::Result<im_proto::MessageBody> addMessage(const im_proto::MessageBody& seed,
                                                                const std::vector<int64_t>& to,
                                                                std::vector<Delivery>* pushes);

  // Answers one request of an authenticated user (user_id 0: none) and appends the pushes it causes.
  im_proto::Response handle(int64_t user_id, const im_proto::Request& request, std::vector<Delivery>* pushes);

  // The messages stored for a conversation, oldest first, as the server holds them now.
  std::vector<im_proto::MessageBody> messages(const std::string& conversation_id) const;
  // A fresh log id for an envelope the server makes outside a request.
  std::string nextLogId();

 private:
  struct Conversation {
    ConversationSpec definition;
    int64_t last_seq = 0;
    int64_t version = 0;
    std::vector<im_proto::MessageBody> messages;  // index order
    std::map<int64_t, size_t> by_server_id;
    // sender and client message id -> position in messages: a retried send (long connection, then HTTP)
    // must not store the message twice.
    std::map<std::pair<int64_t, std::string>, size_t> by_client_id;
    std::map<int64_t, int32_t> unread;  // member -> badge count
    int64_t core_version = 1;
  };
  struct InboxEntry {
    int64_t cursor = 0;
    std::string conversation_id;
    size_t position = 0;  // in the conversation's messages: pulls hand out the message as it is now
  };
  struct CommandEntry {
    int64_t index = 0;
    im_proto::MessageBody message;
  };
  struct Inbox {
    int64_t cursor = 0;
    std::vector<InboxEntry> entries;  // cursors ascending
    int64_t cmd_index = 0;
    std::vector<CommandEntry> commands;  // indexes ascending
  };

  Conversation* findConversation_(const std::string& id);
  bool isMember_(const Conversation& conversation, int64_t user_id) const;
  // How a request is refused: its status and error text, and no body.
  struct Refusal {
    im_proto::StatusCode status;
    const char* text;
  };
  static constexpr Refusal kUnknownConversation{im_proto::CONVERSATION_NOT_FOUND, "conversation not found"};
  static constexpr Refusal kNotAMember{im_proto::USER_NOT_IN_GROUP, "not a member"};
  static constexpr Refusal kUnknownMessage{im_proto::INVALID_REQUEST, "message not found"};
  static void refuse_(im_proto::Response* response, const Refusal& refusal);
  // The conversation a request names, when the user is one of its members; otherwise null, and the request is
  // refused as kUnknownConversation or by `not_member`. The caller holds state_mu_.
  Conversation* memberConversationLocked_(int64_t user_id, const std::string& id, im_proto::Response* response,
                                          const Refusal& not_member = kNotAMember);
  // A client message id of the server's making, for a message stored without one; the caller holds state_mu_.
  std::string nextClientIdLocked_();
  // A command message (type kCommandMessageType) of the conversation with the server's id and time; the caller
  // adds its sender and client id. The caller holds state_mu_.
  im_proto::MessageBody commandMessageLocked_(const Conversation& conversation, const std::string& content);
  bool hidden_(int64_t user_id, int64_t server_message_id) const;
  // Stores `message` (filled by the caller with content, type, sender, ext) as the conversation's next
  // message and fans it out to `recipients`; the stored copy is returned.
  const im_proto::MessageBody& appendLocked_(Conversation& conversation, im_proto::MessageBody message,
                                            const std::vector<int64_t>& recipients, bool raise_badge,
                                            const std::string& log_id, std::vector<Delivery>* pushes);
  // A message of a special type goes into the command stream of each recipient only.
  void appendCommandLocked_(const Conversation& conversation, const im_proto::MessageBody& message,
                            const std::vector<int64_t>& recipients, const std::string& log_id,
                            std::vector<Delivery>* pushes);
  im_proto::Response notifyFor_(const Conversation& conversation, const Inbox& inbox, int64_t previous_cursor,
                                int64_t previous_cmd_index, int32_t badge, const im_proto::MessageBody& message,
                                const std::string& log_id) const;

  void sendMessage_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                    std::vector<Delivery>* pushes);
  void pullInbox_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void pullUserMessages_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void conversationInfo_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  // The conversation record as the user's 608 answer holds it before its settings are laid over it.
  void fillConversationInfo_(const Conversation& conv, int64_t user_id, im_proto::ConversationInfoV2* info) const;
  void history_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void lookup_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void recall_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
               std::vector<Delivery>* pushes);
  void delete_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
               std::vector<Delivery>* pushes);
  void modifyProperty_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                       std::vector<Delivery>* pushes);

  // ---- Synchronisation pulls (im_store_sync.cpp): the init chain (2043), the read-state stream and stranger
  // probe of 2048, stranger pages (2047), and faults a test can put on the n-th pull of a command. ----
 public:
  struct SyncSettings {
    int32_t init_page_size = 20;                  // conversations per init page
    int32_t init_messages_per_conversation = 20;  // newest messages handed out with each of them
    int32_t stranger_page_size = 20;              // stranger conversations per 2047 page
    std::set<std::string> pinned;                 // conversations whose setting says stick_on_top
    // False: init pages name no recent-stream position, so the mixed pull after the chain starts from the
    // stream's beginning (a client whose history comes through the mixed chain).
    bool init_sets_version = true;
  };
  // What happens to the n-th request of a command (counted from when the fault was set), `times` times in a
  // row: a refusal with status_code, an answer whose cursors do not move (stall), or an answer without its
  // inbox_type.
  struct SyncFault {
    int32_t cmd = 0;
    int32_t nth = 1;
    int32_t times = 1;
    int32_t status_code = 0;
    bool stall = false;
    bool omit_inbox_type = false;
    int32_t seen = 0;
  };
  // How the pages of a command numbered by page (2043, 2046) are laid out, as servers may lay them out: empty
  // pages that claim more (what they would have held moves to the pages after them), the version each page
  // names as the next one, and a list whose end every page still claims more.
  struct PagingShape {
    std::set<int32_t> empty_pages;
    // Page p names next_versions[(p - 1) % size]: one entry is one version for every page, two alternate.
    // Empty: the handler's own version, falling page by page.
    std::vector<int64_t> next_versions;
    bool endless = false;
  };
  void setSyncSettings(const SyncSettings& settings);
  SyncSettings syncSettings() const;
  void addSyncFault(const SyncFault& fault);
  // Also clears the paging shapes.
  void clearSyncFaults();
  void setPagingShape(int32_t cmd, const PagingShape& shape);
  // Appends one entry to the user's read-state stream of the inbox; returns its version.
  int64_t addReadState(int64_t user_id, int32_t inbox_type, const std::string& conversation_id, int64_t read_index,
                       int64_t read_index_v2, int64_t read_badge_count);
  // A stranger conversation of the user with its stranger version and messages (seeds as for addMessage: the
  // server fills ids and indexes). A later call with the same id replaces it.
  void addStrangerConversation(int64_t user_id, const std::string& conversation_id, int64_t short_id, int64_t version,
                               int32_t badge_count, const std::vector<im_proto::MessageBody>& seeds);

 private:
  struct ReadStateEntry {
    int64_t version = 0;
    im_proto::ConversationReadInfo info;
  };
  struct InitSnapshot {
    int64_t version = 0;
    int64_t cmd_index = 0;
    int64_t read_version = 0;
  };
  void initChainPage_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void userMessagesWithReadState_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void strangerPage_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  // Counts this request of `cmd` against the faults and puts the one due for it in `due`. A fault with a status
  // refuses the request (status set, nothing handled: true is returned); one that omits the inbox type clears
  // it from the answer. The caller holds state_mu_.
  bool refusedBySyncFaultLocked_(int32_t cmd, im_proto::Response* response, std::optional<SyncFault>* due);
  // Page `page` (from 1) of a list of `size` entries in pages of `page_size`, as the paging shape of `cmd` lays
  // the pages out. Its next version is by the command's own rule unless the shape names one. The caller holds
  // state_mu_.
  struct NumberedPage {
    size_t begin = 0;  // positions in the list, end excluded
    size_t end = 0;
    bool has_more = false;
    int64_t next_version = 0;
  };
  enum class NextVersion {
    kEntriesLeft,   // what is left of the list after the page: it falls page by page
    kEntriesSoFar,  // the entries up to the end of the page
  };
  NumberedPage numberedPageLocked_(int32_t cmd, int32_t page, size_t page_size, size_t size,
                                   NextVersion next_version) const;
  SyncSettings sync_settings_;
  std::vector<SyncFault> sync_faults_;
  // By command.
  std::map<int32_t, PagingShape> paging_shapes_;
  std::map<std::pair<int64_t, int32_t>, std::vector<ReadStateEntry>> read_states_;           // (user, inbox)
  std::map<std::pair<int64_t, int32_t>, InitSnapshot> init_snapshots_;                       // (user, inbox)
  std::map<int64_t, std::map<std::string, im_proto::ConversationRecentMessage>> strangers_;  // user -> id
  // ---- end of synchronisation pulls ----
  // Continuity and completeness checks (im_store_checks.cpp): messages by index-v2 range (2041), the index-v2
  // values of a range (302), the user's conversation list for the daily audit (2046) and conversation info by
  // ids (610).
  void indexV2Range_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void messageCheckInfo_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void conversationCheckList_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void conversationInfoList_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  // ---- Conversations: creation, delete, leave, settings, the user's group list, join applications and
  // audits (im_store_conversation.cpp). ----
 public:
  // Control seeding: core ext pairs of a conversation, one member's settings, one pending join application
  // (to the conversation's owner). False when the conversation (or, for an application, its short id) is
  // unknown.
  bool setCoreExt(const std::string& conversation_id, const std::map<std::string, std::string>& ext);
  bool setUserSetting(const std::string& conversation_id, int64_t user_id, std::optional<bool> stick_on_top,
                      std::optional<bool> mute, const std::map<std::string, std::string>& ext);
  std::optional<int64_t> addApply(int64_t applicant, int64_t conv_short_id);
  // The user's group list pages with cursors from here up, so a client that narrows them loses its place.
  static constexpr int64_t kConversationListCursorBase = int64_t{1} << 33;

 private:
  struct MemberSetting {
    int32_t stick_on_top = 0;
    int32_t mute = 0;
    std::map<std::string, std::string> ext;
    int64_t version = 1;
    int64_t deleted_index = 0;  // the member deleted the conversation up to this index
  };
  struct ConversationExtras {
    std::map<std::string, std::string> core_ext;
    std::map<int64_t, MemberSetting> settings;
  };
  void createConversation_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void deleteConversation_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                           std::vector<Delivery>* pushes);
  void leaveConversation_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                          std::vector<Delivery>* pushes);
  void setConversationSetting_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                               std::vector<Delivery>* pushes);
  void upsertSettingExt_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void userConversationList_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void sendApply_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void ackApply_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                 std::vector<Delivery>* pushes);
  void auditList_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void auditUnread_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void clearAuditUnread_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  // Lays the core ext and the member's settings over a 608 answer.
  void decorateConversationInfo_(int64_t user_id, im_proto::Response* response);
  // A command message (type 50001, JSON content) into the command stream of each recipient.
  void commandLocked_(Conversation& conversation, const std::string& content, const std::vector<int64_t>& recipients,
                      std::vector<Delivery>* pushes);
  // The conversation record as 608 answers it, with the core ext and the member's settings laid over it.
  void conversationRecordFor_(int64_t user_id, const std::string& conversation_id, im_proto::ConversationInfoV2* out);
  void settingInfoLocked_(const Conversation& conversation, int64_t user_id, im_proto::ConversationSettingInfo* out);
  Conversation* findByShortIdLocked_(int64_t short_id);

  std::map<std::string, ConversationExtras> conversation_extras_;  // guarded by state_mu_
  std::map<std::pair<int64_t, std::string>, std::string> idempotent_creates_;  // (creator, idempotent id) -> id
  std::vector<im_proto::ConversationApplyInfo> applies_;                     // application order
  std::map<int64_t, int64_t> audit_unread_;                                   // owner -> unread applications
  int64_t next_conversation_seq_ = 1;
  int64_t next_apply_id_ = 9000000000000;
  // ---- Group members and read indexes (im_store_member.cpp) ----
 public:
  // A member's read position as the read-index commands report it; seeds or replaces the stored one.
  bool setMemberReadIndex(const std::string& conversation_id, int64_t user_id, int64_t read_index,
                          int64_t min_index);
  // A member's alias and secure uid in the member lists.
  bool setMemberProfile(const std::string& conversation_id, int64_t user_id, const std::string& alias,
                        const std::string& sec_uid);

 private:
  struct MemberReadState {
    int64_t read_index = 0;
    int64_t min_index = 0;
  };
  struct MemberProfile {
    std::string alias;
    std::string sec_uid;
  };
  void participantsList_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  // Both tell every member (those removed included) with a member-change command message.
  void addParticipants_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                        std::vector<Delivery>* pushes);
  void removeParticipants_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                           std::vector<Delivery>* pushes);
  void memberCommandLocked_(Conversation& conversation, int64_t user_id, const std::vector<int64_t>& added,
                            const std::vector<int64_t>& removed, const std::vector<int64_t>& recipients,
                            const std::string& log_id, std::vector<Delivery>* pushes);
  void participantsReadIndex_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void participantsMinIndex_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  void batchReadIndex_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response);
  // (conversation, user) -> read position / profile; guarded by state_mu_.
  std::map<std::pair<std::string, int64_t>, MemberReadState> member_read_;
  std::map<std::pair<std::string, int64_t>, MemberProfile> member_profiles_;
  // ---- end of group members ----
  // ---- Paging of the member list (605) and the user's group list (2006) as a test sets it
  // (im_store_paging.cpp). Every style keeps the entries in list order; what changes is the cursors. ----
 public:
  struct PagingStyle {
    enum class Kind {
      kNormal,     // a cursor names where the next page starts
      kEmptyMore,  // an empty page that claims more comes before every page
      kFalling,    // a cursor names how many entries are left, so it falls; 0 asks for the start
      kRepeat,     // from the nth page on, a page names its own cursor again
      kCycle,      // from the nth page on, a page names the cursor of the first page asked for
      kEndless,    // pages go on past the end, each empty with a new cursor, and always claim more
    };
    Kind kind = Kind::kNormal;
    int32_t page_size = 0;  // entries per page at most (0: as many as the request asks)
    int32_t nth = 2;        // for kRepeat and kCycle, counted from when the style was set
  };
  // Set for cmd 605 or 2006; kNormal without a page size is the server's own paging.
  void setPagingStyle(int32_t cmd, const PagingStyle& style);

 private:
  struct PageCut {
    int64_t begin = 0;  // positions in the list, end excluded
    int64_t end = 0;
    int64_t next_cursor = 0;
    bool has_more = false;
  };
  struct PagingState {
    PagingStyle style;
    int32_t seen = 0;
    std::optional<int64_t> first_cursor;
  };
  // One page of a list of `size` entries asked for at `cursor` with `limit`, under the command's style; the
  // list's own cursors are `cursor_base` + position. The caller holds state_mu_.
  PageCut cutPageLocked_(int32_t cmd, int64_t cursor, int64_t limit, int64_t size, int64_t cursor_base);
  std::map<int32_t, PagingState> paging_;  // cmd -> style; guarded by state_mu_
  // ---- end of paging ----

  mutable std::mutex state_mu_;  // guards everything below
  StoreSettings settings_;
  std::map<std::string, int64_t> users_;
  std::map<std::string, Conversation> conversations_;
  std::map<std::pair<int64_t, int32_t>, Inbox> inboxes_;  // (user, inbox type)
  std::set<std::pair<int64_t, int64_t>> hidden_messages_;  // (user, server message id) deleted for that user
  int64_t next_server_message_id_ = 7000000000000000000;
  int64_t next_log_id_ = 1;
  int64_t next_client_id_ = 1;

  // ---- Read state: mark read (2002), the reaction mark-read web route, seeding of badges
  // (im_store_read.cpp) ----
 public:
  struct ReadState {
    int64_t read_index = 0;
    int64_t read_index_v2 = 0;
    int32_t read_badge_count = 0;
  };
  // Sets a member's read state (and, when given, badge count) of a conversation as it stands; false when the
  // conversation is unknown or the user no member.
  bool seedReadState(const std::string& conversation_id, int64_t user_id, const ReadState& state,
                     std::optional<int32_t> badge_count);
  std::optional<ReadState> readState(const std::string& conversation_id, int64_t user_id) const;
  // The reaction mark-read web route: the HTTP status and JSON body answering a POST of `target` by `user_id`
  // (none: the request named no known user).
  std::pair<int, std::string> reactionMarkRead(std::optional<int64_t> user_id, std::string_view target);

 private:
  // The user's own devices learn the new read state from a mark-read command in the user's command stream.
  void markRead_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                 std::vector<Delivery>* pushes);
  void tellPeersOfRead_(const Conversation& conv, int64_t reader, int64_t server_message_id, int64_t read_index,
                        const std::string& log_id, std::vector<Delivery>* pushes);
  std::map<std::pair<std::string, int64_t>, ReadState> member_read_states_;  // (conversation, member)
};

// Milliseconds since the epoch, the unit of every time the server hands out.
int64_t serverNowMs();

}  // namespace wevra::tools
