#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/db/msg_interval.h"
#include "sdk/db/search_meta.h"
#include "sdk/db/sql_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace wevra {

class Conversation;
class IDbMemberTables;
struct Participant;
struct ParticipantsPage;
struct ConversationCoreInfo;
struct ConversationSettingInfo;
struct RobotInfo;

// The column list of every conversation load; `mapperDBColumnToConversation` reads it by position.
inline constexpr char sql_for_select_conv[] =
    "conversation_id,short_id,type,unread_count,inbox,ticket,is_member,member_count,participant,first_page,"
    "coreinfo,setting_info,stranger,last_msg_index,last_msg_create_time, sort_order, badge_count, last_msg_uuid, "
    "ai_robots, hint_msg_uuid, local_info, is_folded, max_index, max_order, stranger_version, is_in_stranger_box";

// The conversation store of one signed-in user: conversations, their core info and settings, the
// continuity ranges, and the conversation-name index. The connection belongs to DatabaseManager, which
// opens it, hands it to `init` and closes it once it has finalized what is kept prepared on it. The
// group-member store shares the connection; both hold ConnectionLock::of(connection) for every write and
// transaction.
class ConvDbHelper : public SqlStore {
 public:
  static constexpr int kVersion = 9;
  // How many conversations' first pages (of 16 members or more) are kept with their stored text, those of
  // the conversations saved most recently: a save whose page is kept and unchanged writes nothing out
  // again, any other writes its page out. A page and its text take about 220 bytes a member, 1 MB for a
  // page of 5,000, so the few conversations that take messages at a time are all that is kept.
  static constexpr size_t kFirstPageTextsKept = 8;

  explicit ConvDbHelper(CoreCtx* ctx);

  // Creates every table, index and trigger (the member tables through the group-member service),
  // migrates an older or newer file and stores version 9. 0, or the code of the first creation that
  // failed. A migration that failed leaves the stored version alone, so the next open runs it again.
  int init(sqlite3* db);
  int createTables();
  // True when every structural step succeeded (each is skipped when already done).
  bool onUpgrade(int oldVersion, int newVersion);
  void onDowngrade(int oldVersion, int newVersion);
  bool dataUpgrade(int oldVersion, int newVersion);
  void dataDowngrade(int oldVersion, int newVersion);

  // The data upgrade of an old file resets the stranger-box cursor, which lives in the key-value store
  // that another start-up thread opens. DatabaseManager calls this once every start-up thread has
  // joined; it hands a pending reset to the cursor service and does nothing otherwise.
  void applyPendingStrangerCursorReset();

  // Writes the conversation's three rows in one transaction; false (and nothing written) on failure.
  bool saveConversation(const std::shared_ptr<Conversation>& conversation);

  void updateMinIndex(const std::string& conversationId, int64_t minIndex);
  // -1 without a row; deleted conversations are found.
  int64_t getLocalMinIndex(const std::string& conversationId);

  // Marks the conversation's rows deleted (conversation, core info, setting, members).
  void deleteConversation(const std::string& conversationId);
  // Removes the rows outright.
  void realDeleteConversation(const std::string& conversationId);

  // Live conversations; ids already in the map keep their entry.
  void loadConversation(std::map<std::string, std::shared_ptr<Conversation>>& conversations);
  std::shared_ptr<Conversation> loadConversationWithConvId(const std::string& conversationId);
  // The page of the main list below `sortOrder`; with sortOrder or limit 0 the vector is left as it was.
  void loadMoreConversationsWithSortOrder(int64_t sortOrder, int32_t limit,
                                          std::vector<std::shared_ptr<Conversation>>& conversations);
  // Main-list conversations with endSortOrder <= sort_order <= beginSortOrder.
  std::vector<std::shared_ptr<Conversation>> loadConvsWithSortOrderRange(int64_t beginSortOrder, int64_t endSortOrder);
  // Left as it was when the fold box is empty.
  void loadLastFoldConversation(std::shared_ptr<Conversation>& conversation);
  void queryFoldConversations(std::vector<std::shared_ptr<Conversation>>& conversations);
  std::shared_ptr<Conversation> loadLastStrangerConversation();
  std::vector<std::shared_ptr<Conversation>> queryStrangerConversations();
  void loadConvListWithUnreadCount(std::vector<std::shared_ptr<Conversation>>& conversations);

  std::string getCoreInfo(const std::string& conversationId);
  std::map<std::string, std::string> batchGetCoreInfo(const std::vector<std::string>& conversationIds);

  void updateMsgContinuity(const std::string& conversationId, const Interval& interval);
  Interval getMsgContinuityInterval(const std::string& conversationId);

  int32_t getCountOfAllConvs();
  std::vector<std::string> loadAllConvIdOrderBySortOrder();
  std::set<std::string> getAllConvIds();

  // Replaces the stored local extension map as a whole.
  void updateLocalExt(const std::string& conversationId, const std::unordered_map<std::string, std::string>& localExt);

  // Keeps the 200 stranger-box conversations with the highest stranger version: soft-deletes the others,
  // appends their ids to `trimmed` and returns the lowest version kept, or -1 when nothing was trimmed.
  int64_t trimStrangerConversations(std::vector<std::string>& trimmed);

  // Conversations whose name matches the keyword; an error when the statement could not run to its end.
  [[nodiscard]] Tavrin::Result<SearchConvHits> searchConv(const std::string& keyword);
  // Group conversations that count one of the found contacts among their members, one hit per member; an
  // error as for searchConv.
  [[nodiscard]] Tavrin::Result<SearchConvHits> searchConvByContact(
      std::vector<std::shared_ptr<SearchContactMeta>> contacts);

 protected:
  // The group-member service, which owns the member tables in this file; empty without it.
  virtual std::shared_ptr<IDbMemberTables> memberTables_() const;
  // The stored text of a first page, written out (virtual so that a test counts the pages written).
  virtual std::string firstPageText_(const ParticipantsPage& page) const;

 private:
  // Gives a file made before the name index was keyed by the core-info rowid the keyed triggers and an
  // index rebuilt from CONV_COREINFO, in one transaction; a keyed file is left alone. 0, or the code of
  // the step that failed (the file then keeps its old triggers and entries).
  int keyConvNameIndex_();
  // The four soft-delete updates; the caller holds the lock and runs the transaction.
  bool softDelete_(const std::string& conversationId);
  bool softDeleteInTransaction_(const std::string& conversationId);
  void loadConversations_(const std::string& sql, const char* tag,
                          std::vector<std::shared_ptr<Conversation>>& conversations);
  // Calls fn with each live stored conversation, then logs how long the walk took (durationLog, in ms).
  void forEachStoredConversation_(const char* durationLog,
                                  const std::function<void(const std::shared_ptr<Conversation>&)>& fn);

  struct FirstPageText;
  // The stored text of `page`: the one written last for this conversation when the page is the same and
  // still kept, else written out now (and kept, for a page large enough to be worth it).
  std::shared_ptr<const std::string> firstPageJson_(const std::string& conversationId, const ParticipantsPage& page);
  // Keep `text` as the conversation's page, the most recent, dropping the least recent one beyond
  // kFirstPageTextsKept; forget the conversation's page. The caller holds firstPageTextsMutex_.
  void keepFirstPageLocked_(const std::string& conversationId, std::shared_ptr<const FirstPageText> text);
  void forgetFirstPageLocked_(const std::string& conversationId);

  bool strangerCursorResetPending_ = false;  // set by the data upgrade on the start-up thread only

  // Every stored message saves its conversation, first page included, while the page itself seldom
  // changes; writing thousands of members out again on each save cost more than the rest of it.
  struct KeptFirstPage {
    std::string conversationId;
    std::shared_ptr<const FirstPageText> text;
  };
  std::mutex firstPageTextsMutex_;
  // Most recently saved first; at most kFirstPageTextsKept entries, each indexed by its conversation.
  std::list<KeptFirstPage> firstPageTextOrder_;
  std::unordered_map<std::string, std::list<KeptFirstPage>::iterator> firstPageTexts_;
};

// A fresh conversation from one row of "SELECT sql_for_select_conv ..."; never null.
std::shared_ptr<Conversation> mapperDBColumnToConversation(sqlite3_stmt* stmt);

// The stored JSON form of the bot list; the empty text when it cannot be written.
std::string aiBotsToJsonString(std::vector<RobotInfo> bots);
// Replaces `bots` from a stored bot list; an empty text changes nothing, a broken one is logged.
void parseAiBotsFromJsonString(std::vector<RobotInfo>& bots, std::string json);

namespace serialize {
// Replaces `record` with the one read from its stored JSON form; leaves it as it was when the text does
// not read (an empty text included). For Participant, ParticipantsPage, ConversationCoreInfo and
// ConversationSettingInfo.
template <class T>
void parse(const std::string& json, T& record);
}  // namespace serialize

}  // namespace wevra
