#pragma once

#include <memory>
#include <mutex>

struct sqlite3;

namespace wevra {

// The engine serialises single calls on a connection, but a transaction belongs to the connection, not
// to a thread: a statement that another thread runs between BEGIN and COMMIT joins that transaction and
// is lost with its rollback. Every store that writes through a shared connection (the conversation
// store and the group-member store share one) holds this lock for a whole transaction and for each
// single statement, so transactions never interleave. Recursive: a transaction may call helpers that
// lock again.
class ConnectionLock {
 public:
  // The one lock of `db`, made on first use; the same object for every caller while any holds it.
  static std::shared_ptr<std::recursive_mutex> of(sqlite3* db);
};

}  // namespace wevra
