#pragma once

// A connection with the store's `simple` tokenizer and nothing else of the extension: its highlight() is the
// full-text module's own, the reference the extension's highlight answers the same text as.
#include <sqlite3.h>

namespace wevra::test {

inline fts5_api* fts5Of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, reinterpret_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

// Registers on `to` the tokenizer that `withExtension` (a connection that loaded the extension) has.
inline bool copySimpleTokenizer(sqlite3* withExtension, sqlite3* to) {
  fts5_api* from = fts5Of(withExtension);
  fts5_api* into = fts5Of(to);
  void* userData = nullptr;
  fts5_tokenizer tokenizer{};
  return from != nullptr && into != nullptr &&
         from->xFindTokenizer(from, "simple", &userData, &tokenizer) == SQLITE_OK &&
         into->xCreateTokenizer(into, "simple", userData, &tokenizer, nullptr) == SQLITE_OK;
}

}  // namespace wevra::test
