// Costs that must not grow with what is stored, each as a ratio of two sizes measured in the same run:
// a conversation save (what every stored message does) among 1,000 and among 10,000 conversations; one
// group's member reads (members and read positions) among 10k and 100k member rows; a save of a group
// whose first page holds 2 and 5,000 members; the heap the conversation store keeps after saving 500 and
// 5,000 groups with large first pages. Each ratio is about 1 when the cost is that of the change alone
// and the memory kept does not grow with the groups stored. WEVRA_BENCH_ROUNDS scales the repetitions
// (default 1).
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "sdk/conversation/group_member_db.h"
#include "sdk/db/connection_lock.h"
#include "sdk/db/conv_helper.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/store_statement.h"
#include "sdk/model/conversation.h"

namespace {

// The bytes operator new has handed out and not had back, in the whole process: what the stores keep on
// the heap, without the engine's own page cache (which it takes with malloc and bounds itself).
std::atomic<int64_t> g_liveHeapBytes{0};
// Each block starts with its size, so a delete without one knows what it gives back.
constexpr size_t kHeapHeaderBytes = alignof(std::max_align_t);

void* countedAlloc(size_t bytes) noexcept {
  void* block = std::malloc(bytes + kHeapHeaderBytes);
  if (block == nullptr) {
    return nullptr;
  }
  *static_cast<size_t*>(block) = bytes;
  g_liveHeapBytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  return static_cast<char*>(block) + kHeapHeaderBytes;
}

void countedFree(void* p) noexcept {
  if (p == nullptr) {
    return;
  }
  char* block = static_cast<char*>(p) - kHeapHeaderBytes;
  g_liveHeapBytes.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}

void* countedAllocOrThrow(size_t bytes) {
  if (void* p = countedAlloc(bytes)) {
    return p;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t bytes) { return countedAllocOrThrow(bytes); }
void* operator new[](size_t bytes) { return countedAllocOrThrow(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return countedAlloc(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return countedAlloc(bytes); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace {

namespace fs = std::filesystem;
using wevra::db_utils;

int rounds() {
  const char* env = std::getenv("WEVRA_BENCH_ROUNDS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 1;
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct TempDb {
  TempDb() {
    std::string tmpl = (fs::temp_directory_path() / "wevra-growth-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    dir = tmpl;
    if (db_utils::open_db((fs::path(dir) / "conv_db").string(), "bench-key", &db, true) != 0) {
      std::abort();
    }
  }
  ~TempDb() {
    wevra::finalizeCachedStatements(db);
    sqlite3_close_v2(db);
    fs::remove_all(dir);
  }
  std::string dir;
  sqlite3* db = nullptr;
};

// The fill leaves a log as large as the store; its checkpoint belongs to the fill, not to what is timed.
void checkpoint(sqlite3* db) {
  std::string err;
  db_utils::execute_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)", err);
}

std::shared_ptr<wevra::Conversation> makeConv(const std::string& id, int64_t order) {
  auto c = std::make_shared<wevra::Conversation>();
  c->id = id;
  c->type = 1;
  c->coreInfo.name = "conversation " + id;
  c->sortOrder = order;
  c->lastMsgCreateTime = order;
  c->lastMsgUuid = "m-" + std::to_string(order);
  return c;
}

wevra::Participant member(int64_t id) {
  wevra::Participant p;
  p.userId = id;
  p.sortOrder = id;
  p.alias = "member " + std::to_string(id);
  p.secUid = "sec-uid-" + std::to_string(id);
  return p;
}

// What a stored message does to its conversation: a new last message and a higher sort order.
void messageChange(wevra::Conversation& c, int i) {
  c.lastMsgUuid = "msg-" + std::to_string(i);
  c.sortOrder += 1;
  c.lastMsgCreateTime += 1;
  c.setMaxIndex(c.maxIndex + 1);
}

// Seconds per save of 100 conversations saved in turn, each as a stored message saves it, in a store that
// holds `stored` conversations.
double saveAmong(int stored, int saves) {
  TempDb temp;
  wevra::ConvDbHelper helper(nullptr);
  helper.init(temp.db);
  std::vector<std::shared_ptr<wevra::Conversation>> active;
  {
    std::lock_guard lock(*wevra::ConnectionLock::of(temp.db));
    wevra::StoreBatch batch(temp.db, "fill", nullptr);
    for (int i = 0; i < stored; ++i) {
      auto c = makeConv("0:1:" + std::to_string(i), i);
      (void)helper.saveConversation(c);
      if (i % (stored / 100) == 0) {
        active.push_back(c);
      }
    }
    (void)batch.commit();
  }
  checkpoint(temp.db);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < saves; ++i) {
    auto& c = active[static_cast<size_t>(i) % active.size()];
    messageChange(*c, i);
    (void)helper.saveConversation(c);
  }
  return seconds(start) / saves;
}

// Seconds per read of one group's members and read positions, among `groups` groups of 100 members.
double memberReadAmong(int groups, int reads) {
  TempDb temp;
  wevra::GroupMemberDB store(temp.db, nullptr);
  store.createTable();
  std::vector<wevra::Participant> members;
  std::vector<im_proto::ParticipantReadIndex> positions;
  for (int64_t u = 1; u <= 100; ++u) {
    members.push_back(member(u));
    im_proto::ParticipantReadIndex r;
    r.set_user_id(u);
    r.set_index(u * 10);
    positions.push_back(r);
  }
  const std::string target = "0:2:" + std::to_string(groups / 2);
  {
    std::lock_guard lock(*wevra::ConnectionLock::of(temp.db));
    wevra::StoreBatch batch(temp.db, "fill", nullptr);
    for (int g = 0; g < groups; ++g) {
      const std::string conv = "0:2:" + std::to_string(g);
      store.saveParitipant(conv, members);
      store.saveParticipantReadIndex(conv, positions, true);
    }
    (void)batch.commit();
  }
  checkpoint(temp.db);
  size_t seen = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reads; ++i) {
    seen += store.getParitipants(target).size();
    seen += store.getConversationMemberReadIndex(target).size();
  }
  const double per = seconds(start) / reads;
  if (seen != static_cast<size_t>(reads) * 200) {
    std::fprintf(stderr, "member read found %zu rows, expected %d\n", seen, reads * 200);
    std::abort();
  }
  return per;
}

// Seconds per message-style save of a group whose first page holds `pageMembers` members.
double saveWithFirstPage(int pageMembers, int saves) {
  TempDb temp;
  wevra::ConvDbHelper helper(nullptr);
  helper.init(temp.db);
  auto group = makeConv("0:2:1", 1);
  group->type = 2;
  for (int64_t u = 1; u <= pageMembers; ++u) {
    group->firstPage.participants.push_back(member(u));
  }
  group->firstPage.hasMore = true;
  (void)helper.saveConversation(group);
  checkpoint(temp.db);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < saves; ++i) {
    messageChange(*group, i);
    (void)helper.saveConversation(group);
  }
  return seconds(start) / saves;
}

// Heap bytes the conversation store keeps after saving `groups` groups, each with a first page of
// `pageMembers` members, as the pull stores them: the group, then a message in it. Every conversation
// record is gone by then; what stays is the store's own.
int64_t heapKeptAfterSaving(int groups, int pageMembers) {
  constexpr int kGroupsPerCommit = 500;
  TempDb temp;
  wevra::ConvDbHelper helper(nullptr);
  helper.init(temp.db);
  // The statements kept per connection are made by the first save, whatever the number of groups.
  (void)helper.saveConversation(makeConv("0:1:warm", 0));
  const int64_t before = g_liveHeapBytes.load();
  for (int first = 0; first < groups; first += kGroupsPerCommit) {
    std::lock_guard lock(*wevra::ConnectionLock::of(temp.db));
    wevra::StoreBatch batch(temp.db, "groups", nullptr);
    for (int g = first; g < groups && g < first + kGroupsPerCommit; ++g) {
      auto group = makeConv("0:2:" + std::to_string(g), g + 1);
      group->type = 2;
      for (int64_t u = 1; u <= pageMembers; ++u) {
        group->firstPage.participants.push_back(member(u + g));
      }
      group->firstPage.hasMore = true;
      (void)helper.saveConversation(group);
      messageChange(*group, g);
      (void)helper.saveConversation(group);
    }
    (void)batch.commit();
  }
  return g_liveHeapBytes.load() - before;
}

}  // namespace

int main() {
  const int n = rounds();
  // Warm the engine and the allocator before the first measurement.
  (void)saveAmong(1000, 200);

  const double save1k = saveAmong(1000, 2000 * n);
  const double save10k = saveAmong(10000, 2000 * n);
  std::printf("conversation save among 1,000: %.1f us, among 10,000: %.1f us, ratio %.2f\n", save1k * 1e6,
              save10k * 1e6, save10k / save1k);

  const double read10k = memberReadAmong(100, 2000 * n);
  const double read100k = memberReadAmong(1000, 2000 * n);
  std::printf("group member read among 10k member rows: %.1f us, among 100k: %.1f us, ratio %.2f\n", read10k * 1e6,
              read100k * 1e6, read100k / read10k);

  const double page2 = saveWithFirstPage(2, 500 * n);
  const double page5000 = saveWithFirstPage(5000, 500 * n);
  std::printf("save with a first page of 2 members: %.1f us, of 5,000: %.1f us, ratio %.2f\n", page2 * 1e6,
              page5000 * 1e6, page5000 / page2);

  constexpr int kPageMembers = 200;
  const int64_t kept500 = heapKeptAfterSaving(500, kPageMembers);
  const int64_t kept5000 = heapKeptAfterSaving(5000, kPageMembers);
  std::printf(
      "heap kept after saving 500 groups with first pages of %d members: %.1f KB, 5,000 groups: %.1f KB, "
      "ratio %.2f\n",
      kPageMembers, static_cast<double>(kept500) / 1024, static_cast<double>(kept5000) / 1024,
      static_cast<double>(kept5000) / static_cast<double>(kept500));
  return 0;
}
