// The synchronisation pulls of the local IM server: init chain pages (2043), the read-state stream and the
// stranger probe of the mixed pull (2048), stranger pages (2047), and the faults a test puts on them.
#include <algorithm>
#include <functional>
#include <limits>

#include "tools/server/control_channel.h"
#include "tools/server/im_store.h"
#include "tools/server/stream_page.h"

namespace wevra::tools {

// Serves the synchronisation pulls and lets control calls bend their answers. syncControl turns a
// posted JSON body into settings, faults, paging shapes or stream entries, which the store keeps
// under state_mu_ and the pulls read on later requests. Each pull first asks
// refusedBySyncFaultLocked_ whether a fault is due, which may end it at once, then builds its
// normal answer, and last lets a stalling fault rewrite the cursors. Methods ending in Locked_
// need the caller to hold state_mu_; the others take it themselves.
void ImStore::setSyncSettings(const SyncSettings& settings) {
  std::lock_guard lock(state_mu_);
  sync_settings_ = settings;
}

// Returns a copy, so a caller can change single values and must hand the result to setSyncSettings
// for it to take effect.
ImStore::SyncSettings ImStore::syncSettings() const {
  std::lock_guard lock(state_mu_);
  return sync_settings_;
}

// Faults add up: several may name the same command, and each keeps its own count of requests.
void ImStore::addSyncFault(const SyncFault& fault) {
  std::lock_guard lock(state_mu_);
  sync_faults_.push_back(fault);
}

// Drops the paging shapes along with the faults and their counts; the sync settings stay.
void ImStore::clearSyncFaults() {
  std::lock_guard lock(state_mu_);
  sync_faults_.clear();
  paging_shapes_.clear();
}

// Replaces the command's earlier shape as a whole, with no merging of single fields.
void ImStore::setPagingShape(int32_t cmd, const PagingShape& shape) {
  std::lock_guard lock(state_mu_);
  paging_shapes_[cmd] = shape;
}

// Turns a page number into a range of entries. Pages count from 1 and the caller must ensure that,
// because both the start position and the pick from next_versions subtract 1.
ImStore::NumberedPage ImStore::numberedPageLocked_(int32_t cmd, int32_t page, size_t page_size, size_t size,
                                                   NextVersion next_version) const {
  auto shape = paging_shapes_.find(cmd);
  const std::set<int32_t> none;
  const std::set<int32_t>& empty = shape == paging_shapes_.end() ? none : shape->second.empty_pages;
  // The pages of content up to this one, this one included when it holds content; an empty page starts where
  // the next page of content will.
  const bool holds_content = !empty.contains(page);
  // Empty pages up to and including this one are taken off the number. With 25 entries, pages of
  // 10 and page 2 empty, page 1 holds 0 to 10, page 2 starts and ends at 10, and page 3 counts as
  // the second content page and holds 10 to 20.
  const int32_t content_pages = page - static_cast<int32_t>(std::distance(empty.begin(), empty.upper_bound(page)));
  NumberedPage cut;
  // Capping at the size makes a page beyond the end an empty range instead of one outside the
  // list.
  cut.begin = std::min(size, static_cast<size_t>(content_pages - (holds_content ? 1 : 0)) * page_size);
  cut.end = holds_content ? std::min(size, cut.begin + page_size) : cut.begin;
  cut.has_more = cut.end < size;
  // For 25 entries in pages of 10, kEntriesLeft gives 15, 5 and 0, while the other mode gives 10,
  // 20 and 25.
  cut.next_version = static_cast<int64_t>(next_version == NextVersion::kEntriesLeft ? size - cut.end : cut.end);
  if (shape == paging_shapes_.end()) return cut;
  // An empty page claims more even when no entries are left, so the reader has to go on to the
  // next page to learn that.
  if (shape->second.endless || !holds_content) cut.has_more = true;
  const std::vector<int64_t>& versions = shape->second.next_versions;
  // The given versions are used in turn and start over: 5 and 3 give 5, 3, 5 for pages 1 to 3.
  if (!versions.empty()) cut.next_version = versions[static_cast<size_t>(page - 1) % versions.size()];
  return cut;
}

// Counts this request against the command's faults and copies the one that is due into `due`. True
// means the response already holds the refusal and the caller must return without filling it;
// false may still leave a fault whose stall the caller has to apply.
bool ImStore::refusedBySyncFaultLocked_(int32_t cmd, im_proto::Response* response, std::optional<SyncFault>* due) {
  due->reset();
  for (SyncFault& fault : sync_faults_) {
    if (fault.cmd != cmd) continue;
    ++fault.seen;
    // The loop goes on after a match, so later faults for the command keep counting, but the first
    // one due wins. As the count is raised first, nth 2 with times 3 covers requests 2, 3 and 4.
    if (!*due && fault.seen >= fault.nth && fault.seen < fault.nth + fault.times) *due = fault;
  }
  // A status code of 0 marks a fault that changes the answer instead of refusing it.
  if (*due && (*due)->status_code != 0) {
    response->set_status_code((*due)->status_code);
    response->set_error_desc("refused by a test fault");
    return true;
  }
  if (*due && (*due)->omit_inbox_type) response->clear_inbox_type();
  return false;
}

// Appends to the read-state stream of one user and inbox. Entries are not merged, so one
// conversation can appear several times, and the state markRead_ keeps is not touched.
int64_t ImStore::addReadState(int64_t user_id, int32_t inbox_type, const std::string& conversation_id,
                              int64_t read_index, int64_t read_index_v2, int64_t read_badge_count) {
  std::lock_guard lock(state_mu_);
  std::vector<ReadStateEntry>& stream = read_states_[{user_id, inbox_type}];
  ReadStateEntry entry;
  // Versions run 1, 2, 3 within a stream. The rising order is what paging after a version relies
  // on, and starting at 1 lets a reader at 0 receive everything.
  entry.version = stream.empty() ? 1 : stream.back().version + 1;
  entry.info.set_conversationid(conversation_id);
  entry.info.set_read_index(read_index);
  entry.info.set_read_index_v2(read_index_v2);
  entry.info.set_read_badge_count(read_badge_count);
  const Conversation* conv = findConversation_(conversation_id);
  // The conversation need not exist in the store; an unknown one is entered with short id 0.
  entry.info.set_conversationshortid(conv == nullptr ? 0 : conv->definition.short_id);
  stream.push_back(entry);
  return entry.version;
}

// Builds a complete record from the seeds. Ids, indexes and version are assigned here whatever the
// seed holds, while types, status, a positive creation time and the client message id are kept if
// the seed has them.
void ImStore::addStrangerConversation(int64_t user_id, const std::string& conversation_id, int64_t short_id,
                                      int64_t version, int32_t badge_count,
                                      const std::vector<im_proto::MessageBody>& seeds) {
  std::lock_guard lock(state_mu_);
  im_proto::ConversationRecentMessage record;
  record.set_conversation_id(conversation_id);
  record.set_conversation_short_id(short_id);
  record.set_version(version);
  record.set_badge_count(badge_count);
  int64_t seq = 0;
  for (const im_proto::MessageBody& seed : seeds) {
    im_proto::MessageBody message = seed;
    // Raised before use, so numbering starts at 1: the third seed gets 3 as its v2 index and 3 *
    // kIndexStep as the others.
    ++seq;
    message.set_conversation_id(conversation_id);
    message.set_conversation_short_id(short_id);
    if (!message.has_conversation_type()) message.set_conversation_type(1);
    if (!message.has_message_type()) message.set_message_type(7);
    message.set_server_message_id(next_server_message_id_++);
    message.set_index_in_conversation(seq * kIndexStep);
    message.set_index_in_conversation_v2(seq);
    message.set_index_in_conversation_v1(seq * kIndexStep);
    message.set_order_in_conversation(seq * kIndexStep);
    if (!message.has_create_time() || message.create_time() <= 0) message.set_create_time(serverNowMs());
    message.set_version(1);
    if (!message.has_status()) message.set_status(0);
    // The counter keeps generated ids apart even when the same conversation is added again.
    if (!message.ext().contains("s:client_message_id")) {
      (*message.mutable_ext())["s:client_message_id"] =
          "stranger-" + conversation_id + "-" + std::to_string(next_client_id_++);
    }
    *record.add_messages() = message;
  }
  // Adding a conversation again replaces its record with all its messages. Strangers are kept
  // apart from conversations_, so the init chain does not list them.
  strangers_[user_id][conversation_id] = std::move(record);
}

void ImStore::initChainPage_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  std::lock_guard lock(state_mu_);
  std::optional<SyncFault> fault;
  if (refusedBySyncFaultLocked_(request.cmd(), response, &fault)) return;
  const int32_t inbox_type = request.inbox_type();
  // An absent page number reads as 0 and is taken as the first page.
  const int32_t page = std::max(1, request.body().message_by_init().page());
  const int32_t size = std::max(1, sync_settings_.init_page_size);
  const int32_t per_conversation = std::max(0, sync_settings_.init_messages_per_conversation);

  // Every stream's position is taken when the chain starts, so what arrives while the chain is read comes
  // with the mixed pull that follows it.
  auto inbox_it = inboxes_.find({user_id, inbox_type});
  InitSnapshot& snapshot = init_snapshots_[{user_id, inbox_type}];
  // Page 1 takes fresh positions, and so does a later page that finds none taken. Other pages
  // repeat the stored ones, so the chain ends with the positions it began with.
  if (page == 1 || snapshot.version == 0) {
    snapshot.version = inbox_it == inboxes_.end() ? 0 : inbox_it->second.cursor;
    snapshot.cmd_index = inbox_it == inboxes_.end() ? 0 : inbox_it->second.cmd_index;
    auto reads = read_states_.find({user_id, inbox_type});
    snapshot.read_version = reads == read_states_.end() || reads->second.empty() ? 0 : reads->second.back().version;
  }

  std::vector<const Conversation*> listed;
  for (const auto& [id, conv] : conversations_) {
    if (conv.definition.inbox_type == inbox_type && isMember_(conv, user_id)) listed.push_back(&conv);
  }
  // Falls page by page: the next version is what is left of the chain after this page.
  const NumberedPage cut =
      numberedPageLocked_(request.cmd(), page, static_cast<size_t>(size), listed.size(), NextVersion::kEntriesLeft);
  // The cut may be an empty range, for a shaped empty page or one past the end; the positions and
  // the has_more flag are sent all the same.
  im_proto::MessageByInitResponseBody* answer = response->mutable_body()->mutable_message_by_init();
  for (size_t i = cut.begin; i < cut.end; ++i) {
    const Conversation& conv = *listed[i];
    im_proto::ConversationMessage* entry = answer->add_messages();
    fillConversationInfo_(conv, user_id, entry->mutable_conversations());
    entry->mutable_conversations()->mutable_conversation_setting_info()->set_stick_on_top(
        sync_settings_.pinned.contains(conv.definition.id) ? 1 : 0);
    std::vector<const im_proto::MessageBody*> newest;
    // Walks back from the newest message until enough visible ones are found, then hands them out
    // oldest first. With messages 1 to 5, number 4 deleted and a limit of 3, it collects 5, 3, 2
    // and sends 2, 3, 5.
    for (auto it = conv.messages.rbegin();
         it != conv.messages.rend() && newest.size() < static_cast<size_t>(per_conversation); ++it) {
      if (!hidden_(user_id, it->server_message_id())) newest.push_back(&*it);
    }
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) *entry->add_messages() = **it;
  }
  answer->set_has_more(cut.has_more);
  answer->set_next_init_version(cut.next_version);
  // Without this setting the version field stays absent, which a client can tell from a version of
  // 0.
  if (sync_settings_.init_sets_version) answer->set_version(snapshot.version);
  answer->set_cmd_index(snapshot.cmd_index);
  answer->set_readconv_version(snapshot.read_version);
  if (fault && fault->stall) {
    // Claims more and names the version it was asked with (none: -1) as the next one: a client must not ask
    // page after page for ever, nor take the page as covered.
    answer->clear_messages();
    answer->set_has_more(true);
    const im_proto::MessageByInitRequestBody& asked = request.body().message_by_init();
    answer->set_next_init_version(asked.has_version() ? asked.version() : -1);
  }
}

void ImStore::userMessagesWithReadState_(int64_t user_id, const im_proto::Request& request,
                                         im_proto::Response* response) {
  std::optional<SyncFault> fault;
  {
    // The lock is held just for the fault check, because pullUserMessages_ takes the same mutex
    // itself. The fault is a copy, so it can still be read after the lock is released.
    std::lock_guard lock(state_mu_);
    if (refusedBySyncFaultLocked_(request.cmd(), response, &fault)) return;
  }
  pullUserMessages_(user_id, request, response);
  // Taken again for the read states and strangers. Changes made between the two locked parts can
  // show up here without being in the messages above.
  std::lock_guard lock(state_mu_);
  const im_proto::GetUserMessageRequestBody& body = request.body().get_user_message();
  im_proto::GetUserMessageResponseBody* answer = response->mutable_body()->mutable_get_user_message();
  const int32_t limit = std::max(1, std::min(settings_.page_limit, kMaxPullLimit));

  // Absent or negative means from the start, as stream versions begin at 1.
  const int64_t read_version = std::max<int64_t>(body.read_version(), 0);
  im_proto::ConversationReadInfoRespBody* reads = answer->mutable_read_info();
  const std::vector<ReadStateEntry> none;
  auto stream = read_states_.find({user_id, request.inbox_type()});
  const std::vector<ReadStateEntry>& entries = stream == read_states_.end() ? none : stream->second;
  const auto page = streamPageAfter(entries.begin(), entries.end(), read_version, limit,
                                    [](const ReadStateEntry& entry) { return entry.version; });
  for (auto entry = page.begin; entry != page.end; ++entry) *reads->add_read_info() = entry->info;
  reads->set_next_version(page.last_cursor);
  reads->set_has_more(page.rest);

  // The stranger flag is set just for a client that sent its own version. One record above that
  // version is enough; an equal one does not count as newer.
  if (body.has_stranger_version()) {
    bool newer = false;
    auto mine = strangers_.find(user_id);
    if (mine != strangers_.end()) {
      for (const auto& [id, record] : mine->second) newer = newer || record.version() > body.stranger_version();
    }
    answer->set_has_stranger_message(newer);
  }

  if (fault && fault->stall) {
    // Claims more without moving a cursor: a client must not ask the same page for ever.
    im_proto::GetRecentMessageRespBody* recent = answer->mutable_messages();
    recent->clear_messages();
    recent->set_next_conversation_version(std::max<int64_t>(body.version(), 0));
    recent->set_has_more(true);
    // Commands and read states are emptied too and go back to the cursors asked with, so nothing
    // is skipped, but the recent stream alone claims more.
    im_proto::GetCmdMessageRespBody* commands = answer->mutable_cmd_messages();
    commands->clear_messages();
    commands->set_next_cmd_index(std::max<int64_t>(body.cmd_index(), 0));
    commands->set_has_more(false);
    reads->clear_read_info();
    reads->set_next_version(read_version);
    reads->set_has_more(false);
  }
}

void ImStore::strangerPage_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  std::lock_guard lock(state_mu_);
  std::optional<SyncFault> fault;
  if (refusedBySyncFaultLocked_(request.cmd(), response, &fault)) return;
  const im_proto::GetRecentStrangerMessageReqBody& body = request.body().get_recent_stranger_message();
  // Both bounds are exclusive. Without an upper bound the page starts from the newest record.
  const int64_t latest =
      body.has_latest_stranger_version() ? body.latest_stranger_version() : std::numeric_limits<int64_t>::max();
  const int64_t earliest = body.earliest_stranger_version();
  std::vector<const im_proto::ConversationRecentMessage*> inside;
  auto mine = strangers_.find(user_id);
  if (mine != strangers_.end()) {
    for (const auto& [id, record] : mine->second) {
      if (record.version() > earliest && record.version() < latest) inside.push_back(&record);
    }
  }
  // Newest first, down from `latest`; an empty page names the lower bound it was asked with.
  std::sort(inside.begin(), inside.end(), [](const auto* a, const auto* b) { return a->version() > b->version(); });
  // The paging needs the descending order made by the sort, as std::greater makes lower versions
  // come next. With versions 3, 5, 7 and 9, bounds 3 and 9 and one record a page, the first page
  // gives 7 and names 7; asking below 7 gives 5 and no more.
  const auto page = streamPageAfter(
      inside.begin(), inside.end(), latest, std::max(1, sync_settings_.stranger_page_size),
      [](const auto* record) { return record->version(); }, std::greater<int64_t>());
  im_proto::GetRecentStrangerMessageRespBody* answer = response->mutable_body()->mutable_get_recent_stranger_message();
  for (auto record = page.begin; record != page.end; ++record) *answer->add_messages() = **record;
  answer->set_has_more(page.rest);
  answer->set_next_stranger_version(page.begin == page.end ? earliest : page.last_cursor);
  // Here the records stay in the answer; the stall names the upper bound again, so a client that
  // follows it gets the same page.
  if (fault && fault->stall) {
    answer->set_has_more(true);
    answer->set_next_stranger_version(latest);
  }
}

// ---- Control calls of the synchronisation pulls (routed from the control channel under "sync/") ----

namespace {

using nlohmann::json;

// Only an absent key gives the fallback. A key that is present with null, a string or a fraction
// throws, so a mistyped value is not quietly replaced.
int64_t intOf(const json& object, const char* key, int64_t fallback) {
  if (!object.contains(key)) return fallback;
  if (!object[key].is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" must be an integer");
  return object[key].get<int64_t>();
}

}  // namespace

nlohmann::json syncControl(ControlTarget& target, std::string_view method, std::string_view path,
                           const nlohmann::json& body) {
  ImStore& store = target.store();
  // An unknown method and an unknown path both end in std::out_of_range carrying the method and
  // path, while unusable integers and a missing command number raise std::invalid_argument.
  if (method != "POST") throw std::out_of_range(std::string(method) + " " + std::string(path));
  if (path == "sync/settings") {
    // Starts from the current settings, so keys left out keep their values. They are stored at the
    // end, so a value that throws leaves the settings as they were.
    ImStore::SyncSettings settings = store.syncSettings();
    settings.init_page_size = static_cast<int32_t>(intOf(body, "init_page_size", settings.init_page_size));
    settings.init_messages_per_conversation =
        static_cast<int32_t>(intOf(body, "init_messages_per_conversation", settings.init_messages_per_conversation));
    settings.stranger_page_size = static_cast<int32_t>(intOf(body, "stranger_page_size", settings.stranger_page_size));
    if (body.contains("init_sets_version")) settings.init_sets_version = body["init_sets_version"].get<bool>();
    if (body.contains("pinned")) {
      // The list replaces the pinned set, so an empty list unpins everything.
      settings.pinned.clear();
      for (const json& id : body["pinned"]) settings.pinned.insert(id.get<std::string>());
    }
    store.setSyncSettings(settings);
    return {{"ok", true}};
  }
  if (path == "sync/fault") {
    ImStore::SyncFault fault;
    fault.cmd = static_cast<int32_t>(intOf(body, "cmd", 0));
    // With the defaults the fault hits just the next request of its command.
    fault.nth = static_cast<int32_t>(intOf(body, "nth", 1));
    fault.times = static_cast<int32_t>(intOf(body, "times", 1));
    fault.status_code = static_cast<int32_t>(intOf(body, "status_code", 0));
    fault.stall = body.value("stall", false);
    fault.omit_inbox_type = body.value("omit_inbox_type", false);
    if (fault.cmd == 0) throw std::invalid_argument("a fault names its \"cmd\"");
    store.addSyncFault(fault);
    return {{"ok", true}};
  }
  if (path == "sync/paging") {
    ImStore::PagingShape shape;
    const int32_t cmd = static_cast<int32_t>(intOf(body, "cmd", 0));
    if (cmd == 0) throw std::invalid_argument("a paging shape names its \"cmd\"");
    // Keys left out are not taken from an earlier shape, because the store replaces it as a whole.
    if (body.contains("empty_pages")) shape.empty_pages = body["empty_pages"].get<std::set<int32_t>>();
    if (body.contains("next_versions")) shape.next_versions = body["next_versions"].get<std::vector<int64_t>>();
    shape.endless = body.value("endless", false);
    store.setPagingShape(cmd, shape);
    return {{"ok", true}};
  }
  if (path == "sync/faults/clear") {
    store.clearSyncFaults();
    return {{"ok", true}};
  }
  if (path == "sync/read") {
    // The conversation id is required, as at() throws without it; the numbers default to 0. The
    // new version is returned so the caller knows where the entry stands in the stream.
    const int64_t version =
        store.addReadState(intOf(body, "user_id", 0), static_cast<int32_t>(intOf(body, "inbox_type", 0)),
                           body.at("conversation_id").get<std::string>(), intOf(body, "read_index", 0),
                           intOf(body, "read_index_v2", 0), intOf(body, "read_badge_count", 0));
    return {{"ok", true}, {"version", version}};
  }
  if (path == "sync/stranger") {
    const int64_t user = intOf(body, "user_id", 0);
    // Each conversation is stored as soon as it is read, so an error in a later one leaves the
    // earlier ones in place.
    for (const json& conv : body.value("conversations", json::array())) {
      std::vector<im_proto::MessageBody> seeds;
      for (const json& message : conv.value("messages", json::array())) {
        im_proto::MessageBody seed;
        seed.set_sender(intOf(message, "sender", 0));
        seed.set_content(message.value("content", std::string()));
        // Both types are set on every seed here, so the store's own defaults do not come into
        // play; creation time and client message id are left for it to fill in.
        seed.set_message_type(static_cast<int32_t>(intOf(message, "message_type", 7)));
        seed.set_conversation_type(static_cast<int32_t>(intOf(message, "conversation_type", 1)));
        seeds.push_back(std::move(seed));
      }
      store.addStrangerConversation(user, conv.at("id").get<std::string>(), intOf(conv, "short_id", 0),
                                    intOf(conv, "version", 0), static_cast<int32_t>(intOf(conv, "badge_count", 0)),
                                    seeds);
    }
    return {{"ok", true}};
  }
  throw std::out_of_range(std::string(method) + " " + std::string(path));
}

}  // namespace wevra::tools
