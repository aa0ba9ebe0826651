#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "im_api.pb.h"
#include "tools/server/im_store.h"
#include "tools/server/relation_store.h"

namespace wevra::tools {

// Every control call lives under this prefix, which no API path, web route or long-connection path uses.
inline constexpr std::string_view kControlPrefix = "/__control/";

// How the server treats a matching request instead of (or on top of) its usual answer.
struct AnswerOverride {
  // kHandleThenDrop: handled as usual (stored, pushed), then the connection closes without the answer.
  enum class Action { kAnswer, kSilent, kDrop, kHandleThenDrop };
  int32_t cmd = 0;
  std::string transport = "any";  // "ws", "http" or "any"
  // Only requests whose envelope names this device, so a test can single out one of a user's devices.
  std::optional<std::string> device_id;
  // Only requests whose envelope names this inbox: a device's pulls of one inbox, not its looping pull of another.
  std::optional<int32_t> inbox_type;
  Action action = Action::kAnswer;
  // kAnswer: a refusal (status_code other than 0, or check_code other than 0) is answered without handling the
  // request; otherwise the request is handled and the answer changed.
  std::optional<int32_t> status_code;
  std::optional<std::string> error_desc;
  bool no_body = false;
  std::optional<im_proto::ResponseBody> body;  // merged into the answer's body
  bool replace_body = false;                   // body takes the place of the answer's body instead
  std::optional<int64_t> check_code;
  std::optional<std::string> check_message;
  // A send is stored and pushed with this content, and the answer names it.
  std::optional<std::string> filtered_content;
  // The request is handled and answered only this long after it came; other requests go on meanwhile.
  int64_t delay_ms = 0;
  // The answer carries nothing at all (a zero-byte HTTP body, an empty long-connection payload); the request is
  // not handled.
  bool zero_byte_answer = false;
  // Over HTTP: the answer is a gzip body inflating to this many zero bytes; the request is not handled.
  uint64_t gzip_zeros = 0;
  // A history page (301) names the request's anchor plus this as its next cursor (a falling one when negative).
  std::optional<int64_t> cursor_step;
  int64_t times = -1;  // how many matching requests it serves; -1 until cleared
  // The request is handled and its pushes go out as usual, but its answer waits until a release call names the
  // command (and the user): a test can put the answer after what the pushes made happen.
  bool hold = false;
  // The request itself waits, unhandled, until a release names its command (and the user); it is handled and
  // answered then, so its answer reads the store as the release finds it: a command stored and pushed meanwhile
  // is in the page of the pull that was on its way.
  bool hold_request = false;
  // Fields cleared from the answer once it is made, by dotted paths from the envelope down
  // ("body.get_user_message.cmd_messages"): the request is handled as usual and its answer leaves out what the
  // schema lets a server leave out.
  std::vector<std::string> omit;
  // ---- Answers that cost the client memory to read ----
  // The answer's body gains this many empty entries of one repeated record field, named by the field numbers
  // from the body down, written as wire bytes after the answer (which the client's parse merges into it).
  std::vector<int32_t> empty_entries_path;
  uint64_t empty_entries_count = 0;
  // Over HTTP: handled as usual, its answer goes out gzip-compressed, padded after the answer's own bytes with
  // an unknown bytes field of zeros to this many bytes once inflated.
  uint64_t gzip_padded = 0;
};

// The same for a web route (the relation list).
struct WebOverride {
  AnswerOverride::Action action = AnswerOverride::Action::kAnswer;
  std::optional<int> http_status;
  std::optional<std::string> raw_body;  // sent instead of the JSON answer
  int64_t times = -1;
  // The answer is generatedRelationPage(generated_contacts, entry_bytes) instead ("generated_contacts",
  // "entry_bytes"), and with gzip the body goes out gzip-encoded ("gzip").
  int64_t generated_contacts = 0;
  int64_t entry_bytes = 0;
  bool gzip = false;
};

// What the control channel needs of the running server.
class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  virtual ImStore& store() = 0;
  virtual RelationStore& relations() = 0;
  // Sends one push envelope, as it is, to every long connection of a user; it becomes the user's last push.
  virtual void push(int64_t user_id, const im_proto::Response& push) = 0;
  // Sends the user's last push again, byte for byte; false when there was none.
  virtual bool repush(int64_t user_id) = 0;
  virtual void addOverride(AnswerOverride answer_override) = 0;
  virtual void addWebOverride(WebOverride web_override) = 0;
  virtual void clearOverrides() = 0;
  virtual nlohmann::json observedJson() const = 0;
  virtual void clearObserved() = 0;
  virtual size_t connectionCount(int64_t user_id) const = 0;
  virtual void dropConnections(int64_t user_id) = 0;
  // While false every long-connection upgrade is refused, as a port that is not open would be.
  virtual void acceptLongConnections(bool accept) = 0;
  // Sends one encoded long-connection frame, as it is, to every long connection of a user.
  virtual void sendFrame(int64_t user_id, std::string bytes) = 0;
  // Sends the held answers of a command (of one user, or of every user), in the order they were held; how many.
  virtual size_t releaseHeld(int32_t cmd, std::optional<int64_t> user_id) = 0;
};

struct ControlReply {
  int status = 200;
  std::string body;  // JSON text
};

// Clears the field a dotted path names ("body.has_new_message_notify.message.server_message_id"); a record on the
// way that is not set leaves nothing to clear. Throws std::invalid_argument when a step names no field of its
// record, or one before the last holds no single record, whether or not the record sets it.
void clearPath(google::protobuf::Message* message, std::string_view path);

// Answers one API request with the override applied (none: as the store answers it).
im_proto::Response answerWithOverride(ImStore& store, int64_t user_id, const im_proto::Request& request,
                                      const AnswerOverride* answer_override, std::vector<Delivery>* pushes);

// A gzip stream of `bytes` zero bytes, made without ever holding them: about a thousandth of their size.
std::string gzipOfZeros(uint64_t bytes);

// ---- Answers that cost the client memory to read ----
//   POST override {..., "empty_entries": {"field": "<body field>.<record field>....<repeated record field>",
//                  "count": N}, "gzip_padded": N}
// The wire bytes that follow an answer's own for empty_entries_path (none without it).
std::string emptyEntriesTail(const AnswerOverride& change);
// A gzip stream of `answer` followed by an unknown bytes field of zeros, `total` bytes once inflated (the
// answer alone when it is that long already), made without ever holding the zeros.
std::string gzipPadded(const std::string& answer, uint64_t total);

// Serves one control call: method, the target's path below the prefix and its query, and the JSON body.
ControlReply handleControl(ControlTarget& target, std::string_view method, std::string_view target_text,
                           const std::string& body);

// ---- Synchronisation pulls (im_store_sync.cpp) ----
//   POST sync/settings     {"init_page_size", "init_messages_per_conversation", "stranger_page_size", "pinned":[ids],
//                            "init_sets_version": bool}
//   POST sync/fault        {"cmd", "nth" (1), "times" (1), "status_code", "stall": bool, "omit_inbox_type": bool}
//   POST sync/faults/clear
//   POST sync/read         {"user_id", "inbox_type", "conversation_id", "read_index", "read_index_v2",
//                            "read_badge_count"}
//   POST sync/stranger     {"user_id", "conversations":[{"id", "short_id", "version", "badge_count",
//                            "messages":[{"sender", "content", "message_type", "conversation_type"}]}]}
nlohmann::json syncControl(ControlTarget& target, std::string_view method, std::string_view path,
                           const nlohmann::json& body);

}  // namespace wevra::tools
