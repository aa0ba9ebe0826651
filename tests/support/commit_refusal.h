#pragma once
// The conversation store's COMMIT refused while a count lasts, as a disk that fails the journal's last write
// refuses it: a commit hook on every conversation-store connection opened while a CommitRefusal lives. Every
// write before the COMMIT succeeds, so only the second store's COMMIT of a unit can fail. One lives at a time
// in a test program (the count is the process's).
#include <sqlite3.h>

#include <atomic>
#include <string_view>

namespace wevra::test {

class CommitRefusal {
 public:
  CommitRefusal() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&hook_)); }
  ~CommitRefusal() {
    left_() = 0;
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&hook_));
  }
  CommitRefusal(const CommitRefusal&) = delete;
  CommitRefusal& operator=(const CommitRefusal&) = delete;

  // The next `commits` COMMITs of the conversation store fail; 0 ends the refusal.
  void refuseNext(int commits) { left_() = commits; }

 private:
  static std::atomic<int>& left_() {
    static std::atomic<int> left{0};
    return left;
  }
  static int refuse_(void*) {
    int left = left_().load();
    while (left > 0) {
      if (left_().compare_exchange_weak(left, left - 1)) return 1;
    }
    return 0;
  }
  static int hook_(sqlite3* db, const char**, const sqlite3_api_routines*) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr && std::string_view(file).ends_with("nolva_im_conv_db")) {
      sqlite3_commit_hook(db, &refuse_, nullptr);
    }
    return SQLITE_OK;
  }
};

}  // namespace wevra::test
