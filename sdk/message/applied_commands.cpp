/*
 * Recognises commands that were applied before, so that a repeat can be dropped. A key admitted
 * inside a Unit waits in the calling thread's entry of units_ until the unit ends, and endUnit_
 * then moves it to the bounded kept list or forgets it; outside a unit it is kept at once. A
 * second bounded list lives under its own lock: load() fills it from text, persist() extends it,
 * and both persist() and prunePersisted() trim it by the inbox cursors before writing it out.
 */
#include "sdk/message/applied_commands.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace wevra {

namespace {

// One decimal number of the stored text, the whole of `text`.
template <class Int>
bool readNumber(std::string_view text, Int& out) {
  if (text.empty()) {
    return false;
  }
  const char* end = text.data() + text.size();
  // from_chars stops at the first character that is no digit, so the end has to be checked too:
  // "12x" reads 12 but leaves ptr at the x and is refused. A number too large for Int comes back
  // as an error in ec.
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

std::optional<CommandKey> readEntry(std::string_view entry) {
  const size_t first = entry.find(':');
  // A missing first colon makes second npos as well, so one check covers both. In "1:7:900" the
  // colons are at 1 and 3; a third colon would end up in the last number and fail there.
  const size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  CommandKey key;
  if (!readNumber(entry.substr(0, first), key.inbox) ||
      !readNumber(entry.substr(first + 1, second - first - 1), key.cmdIndex) ||
      !readNumber(entry.substr(second + 1), key.serverId) || !key.known()) {
    return std::nullopt;
  }
  return key;
}

// A push that named no index of its stream is told by its server id alone, which no cursor covers: only the bound
// lets it go.
bool coveredBy(const CommandKey& key, int64_t cmdCursor) { return key.cmdIndex > 0 && key.cmdIndex <= cmdCursor; }

}  // namespace

bool AppliedCommands::Keys::contains(const CommandKey& key) const {
  if (key.serverId != 0 && servers.contains(key.serverId)) {
    return true;
  }
  if (key.cmdIndex <= 0) {
    return false;
  }
  // With server id 900 stored at index 7, a key naming index 7 without a server id matches, while
  // one with id 901 does not, unless some entry at that index has no id either.
  auto it = indexes.find({key.inbox, key.cmdIndex});
  // An entry with another server id at the same index is another command.
  return it != indexes.end() && (key.serverId == 0 || it->second.withoutServerId > 0);
}

void AppliedCommands::Keys::add(const CommandKey& key) {
  if (key.serverId != 0) {
    ++servers[key.serverId];
  }
  if (key.cmdIndex > 0) {
    AtIndex& at = indexes[{key.inbox, key.cmdIndex}];
    ++at.entries;
    if (key.serverId == 0) {
      ++at.withoutServerId;
    }
  }
}

void AppliedCommands::Keys::remove(const CommandKey& key) {
  if (key.serverId != 0) {
    auto it = servers.find(key.serverId);
    if (it != servers.end() && --it->second == 0) {
      servers.erase(it);
    }
  }
  if (key.cmdIndex > 0) {
    auto it = indexes.find({key.inbox, key.cmdIndex});
    if (it == indexes.end()) {
      return;
    }
    if (key.serverId == 0 && it->second.withoutServerId > 0) {
      --it->second.withoutServerId;
    }
    // Entries are counted because two commands may share an index; the lookup goes only with the
    // last of them.
    if (--it->second.entries == 0) {
      indexes.erase(it);
    }
  }
}

// Both bounds are at least 1: with a bound of 0, keep_ would drop each key in the same call that
// added it.
AppliedCommands::AppliedCommands(size_t kept, size_t persisted)
    : keptBound_(std::max<size_t>(kept, 1)), persistedBound_(std::max<size_t>(persisted, 1)) {}

AppliedCommands::Unit::Unit(AppliedCommands& commands) : commands_(commands) { commands_.beginUnit_(); }

AppliedCommands::Unit::~Unit() {
  if (open_) {
    (void)commands_.endUnit_(false);
  }
}

std::vector<CommandKey> AppliedCommands::Unit::end(bool kept) {
  if (!open_) {
    return {};
  }
  // Closed before the unit is ended, so the destructor does not end it a second time.
  open_ = false;
  return commands_.endUnit_(kept);
}

void AppliedCommands::beginUnit_() {
  std::lock_guard lock(lock_);
  // Replaces whatever this thread had noted, so units must not be nested on one thread.
  units_[std::this_thread::get_id()] = OpenUnit{};
}

std::vector<CommandKey> AppliedCommands::endUnit_(bool kept) {
  std::lock_guard lock(lock_);
  auto it = units_.find(std::this_thread::get_id());
  if (it == units_.end()) {
    return {};
  }
  std::vector<CommandKey> noted = std::move(it->second.order);
  units_.erase(it);
  if (!kept) {
    return {};
  }
  std::vector<CommandKey> added;
  for (const CommandKey& key : noted) {
    // Kept meanwhile on another thread (outside any unit, or by a unit of its own): kept once.
    if (!keptKeys_.contains(key)) {
      keep_(key);
      added.push_back(key);
    }
  }
  return added;
}

void AppliedCommands::keep_(const CommandKey& key) {
  kept_.push_back(key);
  keptKeys_.add(key);
  while (kept_.size() > keptBound_) {
    keptKeys_.remove(kept_.front());
    kept_.pop_front();
  }
}

bool AppliedCommands::appliedLocked_(const CommandKey& key) const {
  if (!key.known()) {
    return false;
  }
  if (keptKeys_.contains(key)) {
    return true;
  }
  // Only the calling thread's unit is asked: what another thread noted may still be refused, and
  // must not hide the command here.
  auto it = units_.find(std::this_thread::get_id());
  return it != units_.end() && it->second.keys.contains(key);
}

bool AppliedCommands::applied(const CommandKey& key) const {
  std::lock_guard lock(lock_);
  return appliedLocked_(key);
}

bool AppliedCommands::admit(const CommandKey& key) {
  if (!key.known()) {
    return true;
  }
  std::lock_guard lock(lock_);
  if (appliedLocked_(key)) {
    return false;
  }
  auto it = units_.find(std::this_thread::get_id());
  if (it == units_.end()) {
    keep_(key);
  } else {
    // The vector keeps the order in which endUnit_ hands the keys on, the lookup answers
    // contains() for the rest of the unit.
    it->second.order.push_back(key);
    it->second.keys.add(key);
  }
  return true;
}

size_t AppliedCommands::keptCount() const {
  std::lock_guard lock(lock_);
  return kept_.size();
}

void AppliedCommands::load(std::string_view text, const CursorOf& cmdCursor) {
  std::lock_guard persistLock(persistLock_);
  // Marked as loaded before the text is parsed, so a malformed text uses up the one load as well.
  if (std::exchange(loaded_, true)) {
    return;
  }
  auto keys = parse(text, persistedBound_);
  if (!keys) {
    return;
  }
  for (const CommandKey& key : *keys) {
    if (cmdCursor && coveredBy(key, cmdCursor(key.inbox))) {
      continue;
    }
    persisted_.push_back(key);
    // persistLock_ is already held here, so the order is persistLock_ first, then lock_; taking
    // them the other way round elsewhere could deadlock.
    std::lock_guard lock(lock_);
    if (!keptKeys_.contains(key)) {
      keep_(key);
    }
  }
}

void AppliedCommands::prune_(const CursorOf& cmdCursor) {
  if (!cmdCursor) {
    return;
  }
  std::map<int32_t, int64_t> covered;
  // The cursor of each inbox is asked for once per pass and remembered in covered, however many
  // entries name that inbox.
  std::erase_if(persisted_, [&](const CommandKey& key) {
    auto [it, added] = covered.try_emplace(key.inbox, 0);
    if (added) {
      it->second = cmdCursor(key.inbox);
    }
    return coveredBy(key, it->second);
  });
}

void AppliedCommands::persist(const std::vector<CommandKey>& keys, const CursorOf& cmdCursor, const Writer& write) {
  std::lock_guard persistLock(persistLock_);
  for (const CommandKey& key : keys) {
    if (key.known() && std::find(persisted_.begin(), persisted_.end(), key) == persisted_.end()) {
      persisted_.push_back(key);
    }
  }
  prune_(cmdCursor);
  // Trimmed after the pruning, so covered entries do not push out ones still needed: with a bound
  // of 256, 258 entries of which 5 are covered leave 253, and none is dropped for age.
  while (persisted_.size() > persistedBound_) {
    persisted_.pop_front();
  }
  // Called with persistLock_ held, so the writer must not call load(), persist() or
  // prunePersisted() on this object.
  if (write) {
    write(format({persisted_.begin(), persisted_.end()}));
  }
}

void AppliedCommands::prunePersisted(const CursorOf& cmdCursor, const Writer& write) {
  std::lock_guard persistLock(persistLock_);
  const size_t before = persisted_.size();
  prune_(cmdCursor);
  if (persisted_.size() != before && write) {
    write(format({persisted_.begin(), persisted_.end()}));
  }
}

std::string AppliedCommands::format(const std::vector<CommandKey>& keys) {
  std::string text;
  for (const CommandKey& key : keys) {
    if (!text.empty()) {
      text += ';';
    }
    text += std::to_string(key.inbox) + ':' + std::to_string(key.cmdIndex) + ':' + std::to_string(key.serverId);
  }
  return text;
}

std::optional<std::vector<CommandKey>> AppliedCommands::parse(std::string_view text, size_t maxEntries) {
  std::vector<CommandKey> keys;
  if (text.empty()) {
    return keys;
  }
  if (text.size() > kPersistedTextMaxChars) {
    return std::nullopt;
  }
  while (true) {
    const size_t end = text.find(';');
    auto key = readEntry(text.substr(0, end));
    // The count is checked before the entry is added, so exactly maxEntries pass. A trailing ";"
    // leaves an empty last entry, which fails the whole text.
    if (!key || keys.size() >= maxEntries) {
      return std::nullopt;
    }
    keys.push_back(*key);
    if (end == std::string_view::npos) {
      return keys;
    }
    text.remove_prefix(end + 1);
  }
}

}  // namespace wevra
