#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace wevra {

// The conversations whose check is scheduled or running, so that a second request for one of them while
// the first is not over starts nothing. Safe to use from every thread.
class CheckingConversations {
 public:
  // Marks the conversation; false, changing nothing, when it is marked already.
  bool tryBegin(const std::string& conversationId);
  void end(const std::string& conversationId);

 private:
  std::mutex lock_;  // guards marked_
  std::unordered_set<std::string> marked_;
};

}  // namespace wevra
