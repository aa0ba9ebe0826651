// The stored JSON forms read back by the model: messages (with the forms kept in their ext), conversation
// records (core, setting, members, robots, property) and contacts, with the contact store's role-id and
// avatar columns. A form either reads or fails with the reader's own error; a form that reads writes out to
// a text that reads back to the same text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_serializer.h"
#include "base/serialize.h"
#include "sdk/contact/contact_utils.h"
#include "sdk/model/contact.h"
#include "sdk/model/conversation_core_info.h"
#include "sdk/model/conversation_display_options.h"
#include "sdk/model/conversation_property_info.h"
#include "sdk/model/conversation_robot_info.h"
#include "sdk/model/conversation_setting_info.h"
#include "sdk/model/message.h"
#include "sdk/model/message_edit_info.h"
#include "sdk/model/participant.h"
#include "sdk/model/participants_page.h"
#include "sdk/model/web_payload.h"
#include "sdk/model/web_payload_json.h"

namespace {

using Json = Tavrin::Serializer<Tavrin::JsonTarget>;

// Read, write, read, write: the two written texts must be one. Returns the record when the text read.
template <class T>
bool roundTrip(const std::string& text, T* out = nullptr) {
  T first;
  try {
    first = Json::read<T>(text, "").take();
  } catch (const std::exception&) {
    return false;  // unreadable: the reader said so, nothing else happened
  }
  const std::string written = Json::write(first);
  T second;
  try {
    second = Json::read<T>(written, "").take();
  } catch (const std::exception& e) {
    std::abort();  // what the library wrote, it must read
  }
  if (Json::write(second) != written) {
    std::abort();
  }
  if (out != nullptr) {
    *out = std::move(first);
  }
  return true;
}

// Readers through the JSON library, parsed with the depth bound the library's own readers keep: its errors
// are the only way out.
template <class T>
void strict(const std::string& text) {
  try {
    (void)Tavrin::parseJson(text).get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

// The message's own accessors read the forms kept in its ext and content.
void exercise(const wevra::MessageObj& msg) {
  (void)msg.isNormalMsg();
  (void)msg.isCommandMsg();
  (void)msg.isSpecialMsg();
  (void)msg.isStrangerMsg();
  (void)msg.isVisible("10001", "1.0.0");
  (void)msg.getNolType();
  (void)msg.isRecalled();
  (void)msg.isIncreaseUnread();
  (void)msg.isSelfMsg("10001");
  (void)msg.clientId();
  (void)msg.getSource();
  (void)msg.getParseContent(true);
  (void)msg.isInVisibleToUser(10001);
  (void)msg.isActiveGroupNotice("10001");
  (void)msg.isPassiveGroupNotice("10001");
  (void)msg.isSelfRead();
  (void)msg.getEditCount();
  (void)msg.getEditInfo();
  (void)msg.serializeToStr();
  (void)msg.serializeToVar();
  (void)msg.serializeExtToStr();
  (void)msg.serializeLocalExtToStr();
  (void)msg.serializeRefToStr();
  (void)msg.serializePropertyToStr();
  (void)msg.serializeAtUsersToStr();
}

// Deep nesting from a short input. The inputs libFuzzer makes stay a few kilobytes long, while a parsed
// document that is copied, compared, dumped or destroyed by recursion overflows a thread's stack only
// thousands of levels down (some 10,000 here under the sanitizers, 90,000 in a plain build). A text whose
// first byte is one of these markers (bytes no JSON text begins with) is expanded: its next two bytes pick
// the depth, from 1 to kMaxNestingLevels levels on a logarithmic scale (most picks stay near the parsers'
// bound of 1,000 levels and cost little; the deepest take seconds), and the marker's opener and closer are
// repeated that deep around the part of the rest between its first two NUL bytes (around the whole rest
// when it holds none), so the nesting can also sit inside a string of a record, as a message's content does.
struct Nesting {
  std::string_view open;
  std::string_view close;
  size_t levels;  // per opener
};
constexpr Nesting kNestings[] = {
    {"[", "]", 1}, {"{\"text\":", "}", 1}, {"{\"text\":[", "]}", 2}, {"[{\"a\":", "}]", 2}};
constexpr size_t kMaxNestingLevels = 200000;

std::string expanded(const std::string& text) {
  const auto marker = static_cast<unsigned char>(text.empty() ? 0xff : text[0]);
  if (marker >= std::size(kNestings) || text.size() < 3) {
    return text;
  }
  const Nesting& nesting = kNestings[marker];
  const size_t picked =
      (static_cast<size_t>(static_cast<unsigned char>(text[1])) << 8) | static_cast<unsigned char>(text[2]);
  const auto levels = static_cast<size_t>(
      std::lround(std::pow(static_cast<double>(kMaxNestingLevels), static_cast<double>(picked) / 0xffff)));
  const size_t repeats = (levels + nesting.levels - 1) / nesting.levels;
  const std::string_view rest = std::string_view(text).substr(3);
  std::string_view before;
  std::string_view inner = rest;
  std::string_view after;
  if (const size_t first = rest.find('\0'); first != std::string_view::npos) {
    before = rest.substr(0, first);
    inner = rest.substr(first + 1);
    if (const size_t second = inner.find('\0'); second != std::string_view::npos) {
      after = inner.substr(second + 1);
      inner = inner.substr(0, second);
    }
  }
  std::string out;
  out.reserve(before.size() + repeats * (nesting.open.size() + nesting.close.size()) + inner.size() + after.size());
  out += before;
  for (size_t i = 0; i < repeats; ++i) {
    out += nesting.open;
  }
  out += inner;
  for (size_t i = 0; i < repeats; ++i) {
    out += nesting.close;
  }
  out += after;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  // Kinds past 12 were added later; the seeds' last byte picks the same kind under the wider range.
  const int kind = data.ConsumeIntegralInRange(0, 14);
  const std::string text = expanded(data.ConsumeRemainingBytesAsString());
  switch (kind) {
    case 0: {
      wevra::MessageObj msg;
      if (roundTrip<wevra::MessageObj>(text, &msg)) {
        exercise(msg);
      }
      break;
    }
    case 1:
      (void)roundTrip<wevra::ReferenceInfo>(text);
      break;
    case 2:
      (void)roundTrip<wevra::MessageProperty>(text);
      break;
    case 3:
      (void)roundTrip<wevra::ConversationCoreInfo>(text);
      break;
    case 4:
      (void)roundTrip<wevra::ConversationSettingInfo>(text);
      break;
    case 5:
      (void)roundTrip<wevra::Participant>(text);
      break;
    case 6:
      (void)roundTrip<wevra::ParticipantsPage>(text);
      break;
    case 7:
      (void)roundTrip<std::vector<wevra::RobotInfo>>(text);
      break;
    case 8:
      strict<wevra::Contact>(text);
      break;
    case 9:
      strict<wevra::PropertyInfo>(text);
      break;
    case 10:
      strict<wevra::MessageEditInfo>(text);
      break;
    case 11:
      strict<wevra::RelationResp>(text);
      strict<wevra::UserProfileResp>(text);
      break;
    case 13: {
      // The role-id column: only whole 64-bit numbers are ids, and the ids kept write back to themselves.
      try {
        const nlohmann::json value = Tavrin::parseJson(text);
        if (const auto id = wevra::model_json::exactInt64(value);
            id && wevra::model_json::exactInt64(nlohmann::json(*id)) != id) {
          std::abort();
        }
      } catch (const nlohmann::json::exception&) {
      }
      std::vector<int64_t> ids = {-1};
      wevra::parseImRoleIdsFromJsonString(ids, text);
      const std::string written = wevra::imRoleIdsToJson(ids);
      std::vector<int64_t> again;
      wevra::parseImRoleIdsFromJsonString(again, written);
      if (again != ids) {
        std::abort();
      }
      break;
    }
    case 14: {
      // The avatar columns.
      wevra::AvatarUrl avatar;
      wevra::parseAvatarFromJson(avatar, text);
      const std::string written = wevra::avatarToJson(avatar);
      wevra::AvatarUrl again;
      wevra::parseAvatarFromJson(again, written);
      if (wevra::avatarToJson(again) != written) {
        std::abort();
      }
      break;
    }
    default: {
      // Kind 12: a message whose ext holds the text under each key the model reads forms from.
      wevra::MessageObj msg;
      msg.content = text;
      for (const char* key : {"s:edit_info", "s:edit_count", "s:visible", "s:invisible", "visible_code",
                              "s:is_recalled", "s:do_not_increase_unread", "s:message_source", "s:client_message_id"}) {
        msg.ext[key] = text;
      }
      exercise(msg);
      strict<wevra::CommandMessage>(text);
      strict<wevra::ExtData>(text);
      break;
    }
  }
  return 0;
}
