#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wevra {

// What tells one command message (type 50001) from another across its pushes and pages: its server message id
// where it has one, else, for a push, its inbox and its index in the inbox's command stream. Two that both carry
// a server id are one command only when the ids are equal, whatever index they name (a server may name two
// commands with one index); the inbox and index decide only where one of them carries none. A command with
// neither is not recognised, and is applied each time it comes.
struct CommandKey {
  int64_t serverId = 0;
  int32_t inbox = 0;
  // Known for pushes only (the notify names it); 0 when not known.
  int64_t cmdIndex = 0;

  bool known() const { return serverId != 0 || cmdIndex > 0; }
  bool operator==(const CommandKey&) const = default;
};

// The commands applied lately. A command often comes twice: pushed while a pull of its stream is on its way,
// and again in that pull's page, or again after a refusal brought the page back. Applied a second time, some
// change what the first application left (a clear finds its own target at the cleared index and deletes the
// conversation, a read state rolls back a newer read, a removal is announced twice), so the second one is
// dropped whole.
//
// Only what a kept store unit applied counts: a command applied inside a unit is noted for that unit (one per
// thread at a time) and counts for it at once, so the same command twice in one unit is caught as well; it is
// kept when the unit is, and forgotten with a refused one, so the command applies when it comes again. Outside
// any unit a command counts as applied at once.
//
// Bounded: the oldest of more than `kept` applied commands is forgotten first. Beside them, the commands a push
// applied while their command cursor was held back (which the next pull brings again, possibly after the next
// launch) are kept across a launch in the user's key-value store, as text, bounded the same way.
class AppliedCommands {
 public:
  static constexpr size_t kAppliedCommandsKept = 4096;
  static constexpr size_t kAppliedCommandsPersisted = 256;
  // The longest stored text read back: the persisted bound of the longest entries.
  static constexpr size_t kPersistedTextMaxChars = kAppliedCommandsPersisted * 56;

  explicit AppliedCommands(size_t kept = kAppliedCommandsKept, size_t persisted = kAppliedCommandsPersisted);

  // The calling thread's store unit, from construction to end() (or to destruction: refused).
  class Unit {
   public:
    explicit Unit(AppliedCommands& commands);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    // The commands the unit noted, when it was kept; they count as applied from now on. Nothing when refused.
    std::vector<CommandKey> end(bool kept);

   private:
    AppliedCommands& commands_;
    bool open_ = true;
  };

  // Whether the command was applied: kept, or noted by the calling thread's unit. An unknown key never was.
  bool applied(const CommandKey& key) const;
  // Notes the command as applied, unless it was: then false, and the caller drops it. Checked and noted as one
  // step, so of two threads applying the same command one does.
  bool admit(const CommandKey& key);
  size_t keptCount() const;

  // The cursor a persisted entry is covered by (the stored command cursor of its inbox).
  using CursorOf = std::function<int64_t(int32_t inbox)>;
  using Writer = std::function<void(const std::string& text)>;
  // Reads back what an earlier launch stored (once; later calls do nothing): the entries the cursors do not
  // cover count as applied and stay persisted. A malformed text is ignored whole.
  void load(std::string_view text, const CursorOf& cmdCursor);
  // Adds `keys` to the persisted entries, drops those the cursors cover and the oldest past the bound, and
  // hands the text to `write`, all as one step, so two writers never store an older list over a newer one.
  void persist(const std::vector<CommandKey>& keys, const CursorOf& cmdCursor, const Writer& write);
  // Drops the persisted entries the cursors cover; writes only when one was dropped.
  void prunePersisted(const CursorOf& cmdCursor, const Writer& write);

  // The stored text: entries "inbox:cmdIndex:serverId" in decimal, separated by ";", oldest first.
  static std::string format(const std::vector<CommandKey>& keys);
  // Null when the text is longer than the bound, names more entries than the bound, or any entry is not three
  // decimal numbers in range.
  static std::optional<std::vector<CommandKey>> parse(std::string_view text, size_t maxEntries);

 private:
  using IndexKey = std::pair<int32_t, int64_t>;
  // The lookups of one list of keys, counted per entry, so removing one entry leaves what the others named.
  struct Keys {
    struct AtIndex {
      size_t entries = 0;
      size_t withoutServerId = 0;
    };
    std::unordered_map<int64_t, size_t> servers;
    std::map<IndexKey, AtIndex> indexes;
    // Whether `key` is the same command as one of the entries.
    bool contains(const CommandKey& key) const;
    void add(const CommandKey& key);
    // `key` must have been added.
    void remove(const CommandKey& key);
  };
  struct OpenUnit {
    std::vector<CommandKey> order;
    Keys keys;
  };

  void beginUnit_();
  std::vector<CommandKey> endUnit_(bool kept);
  // Under lock_.
  void keep_(const CommandKey& key);
  bool appliedLocked_(const CommandKey& key) const;
  // Under persistLock_.
  void prune_(const CursorOf& cmdCursor);

  const size_t keptBound_;
  const size_t persistedBound_;

  mutable std::mutex lock_;  // guards kept_, keptKeys_ and units_
  std::deque<CommandKey> kept_;
  Keys keptKeys_;
  std::map<std::thread::id, OpenUnit> units_;

  std::mutex persistLock_;  // guards persisted_ and loaded_, and orders the writes of the stored text
  std::deque<CommandKey> persisted_;
  bool loaded_ = false;
};

}  // namespace wevra
