#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace wevra {

// What the stores need of services above them. The stores sit below those services, so each service
// implements the matching interface and the stores find it through the context's registry
// (`resolve<IDb...>` under the service's identity), seeing nothing else of it.

// The group-member tables live in the conversation database; the member service creates and migrates
// them on the connection that the conversation store opened. Registered as the group-member manager.
class IDbMemberTables {
 public:
  virtual ~IDbMemberTables() = default;
  // Attaches the member tables to the connection and creates them; 0 on success.
  virtual int initDB(sqlite3* db) = 0;
  // False when the member tables could not be brought up to date: the store keeps its stored version so
  // the next open tries again.
  [[nodiscard]] virtual bool upgradeDB(int oldVersion, int newVersion) = 0;
  virtual void downgradeDB(int oldVersion, int newVersion) = 0;
};

// The stranger-box cursor kept by the cursor service; the conversation data upgrade resets it.
class IDbStrangerCursor {
 public:
  virtual ~IDbStrangerCursor() = default;
  virtual void setStrangerVersion(int32_t inboxType, int64_t version) = 0;
};

// The one-time fill of quoted-message ids, started once the stores are open.
class IDbRefInfoUpgrade {
 public:
  virtual ~IDbRefInfoUpgrade() = default;
  // Returns at once; the work runs on the service's own thread.
  virtual void upgrade() = 0;
};

// Start-up time measures collected by the event bus. Called from several threads at once.
class IDbTimeMeasure {
 public:
  virtual ~IDbTimeMeasure() = default;
  virtual void onTimeMeasure(std::string label, std::string value) = 0;
};

}  // namespace wevra
