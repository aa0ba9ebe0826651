#pragma once

#include <memory>
#include <string>

namespace wevra {

class MessageObj;

class MessageUtils {
 public:
  // The searchable text of a message's content: "name" for type 150, "text" for every other type; empty when
  // the message is null, its content empty, no JSON object or without that string member. Never throws.
  static std::string getTextFromContent(std::shared_ptr<MessageObj> message);
};

}  // namespace wevra
