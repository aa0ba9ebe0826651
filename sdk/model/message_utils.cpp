#include "sdk/model/message_utils.h"

#include "sdk/model/message.h"
#include "sdk/utils/json_util.h"

namespace wevra {

namespace {

constexpr int32_t kNamedContentType = 150;

}  // namespace

std::string MessageUtils::getTextFromContent(std::shared_ptr<MessageObj> message) {
  if (message == nullptr || message->content.empty()) {
    return {};
  }
  const auto parsed = message->getParseContent(false);
  // The safe getter throws for a value that is not an object; content of any other kind has no keys.
  if (!parsed->is_object()) {
    return {};
  }
  return safeGetString(*parsed, message->type == kNamedContentType ? "name" : "text", "");
}

}  // namespace wevra
