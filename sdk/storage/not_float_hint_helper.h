#pragma once

#include <cstdint>
#include <memory>

namespace wevra {

class ImOption;
class MessageObj;

// A group notice or guide message that the host's not-float table holds back may still float its
// conversation when it concerns the signed-in user; one filter per such message type and subtype.
class CustomizeFloatMessageFilter {
 public:
  virtual ~CustomizeFloatMessageFilter() = default;
  virtual bool canFloat(const std::shared_ptr<MessageObj>& message, const ImOption& options) = 0;
  virtual int32_t nolType() = 0;
  virtual int32_t msgType() = 0;
};

// Whether a message may float its conversation (raise its sort order) and whether it may become the
// conversation's hint message, from the host's not-float and not-hint tables. Stateless.
class NotFloatHelper {
 public:
  NotFloatHelper() = delete;

  static bool isFloatMessage(const std::shared_ptr<MessageObj>& message, const ImOption& options);
  static bool isHintMessage(const std::shared_ptr<MessageObj>& message, const ImOption& options);

  // The table part of isFloatMessage: false only when the enabled not-float table lists the message.
  static bool canFloatByConfig_(const std::shared_ptr<MessageObj>& message, const ImOption& options);
  // The filter registered for the message's type and subtype, or null.
  static std::shared_ptr<CustomizeFloatMessageFilter> getCustomizeFloatMessageFilter_(
      const std::shared_ptr<MessageObj>& message);
};

}  // namespace wevra
