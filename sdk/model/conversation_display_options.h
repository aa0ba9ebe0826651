#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wevra {

// What the conversation list rule needs of the instance options. The options record implements it; the
// model never sees the options record itself.
class ConversationDisplayOptions {
 public:
  virtual ~ConversationDisplayOptions() = default;

  // Show every group, whatever its creation kind.
  virtual bool showAllGroup() const = 0;
  // Group creation kinds ("a:s_group_create_type") that the list shows.
  virtual std::vector<std::string> getDisplayGroup() const = 0;
  // Conversation types that the list never shows.
  virtual std::vector<int32_t> getUnDisplayGroup() const = 0;
};

}  // namespace wevra
