#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;

namespace wevra {

// The legacy information store ("nolva_im_info_db"): 64-bit values under text keys, read once per user
// to copy them into the key-value store. Brings the file to version 2, moving the version-1 table of
// encoded values (COREINFO) into the table of decimal texts (COREINFOV2). Works on a connection that
// the database manager owns; runs on one thread only.
class ParamDbHelper {
 public:
  static constexpr int kCurrentVersion = 2;
  using VisitFn = std::function<void(std::string key, int64_t value)>;

  ParamDbHelper() = default;
  ParamDbHelper(const ParamDbHelper&) = delete;
  ParamDbHelper& operator=(const ParamDbHelper&) = delete;

  // Creates the tables, upgrades and sets the version; returns the result of createTables (0 or 3), or 3
  // when the values of a version-1 file could not all be moved (the file then stays at version 1).
  [[nodiscard]] int init(sqlite3* db);
  [[nodiscard]] int createTables();
  // False when a version-1 row could not be read or saved.
  [[nodiscard]] bool onUpgrade(int oldVersion, int newVersion);
  void onDowngrade(int oldVersion, int newVersion);
  [[nodiscard]] bool saveKeyValue(const std::string& key, const std::string& value);
  // Calls fn for each row of COREINFOV2 (a value that is no number arrives as 0). False when the rows
  // could not all be read, so that a caller copying them knows the copy is incomplete.
  [[nodiscard]] bool traversal(VisitFn fn);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace wevra
