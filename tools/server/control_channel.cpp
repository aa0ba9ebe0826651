// The test-control channel: JSON in, JSON out, so a test needs neither the schemas nor the server's classes.
#include "tools/server/control_channel.h"

#include <google/protobuf/descriptor.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "frame.pb.h"
#include "tools/server/proto_json.h"
#include "tools/server/query_string.h"

namespace wevra::tools {

namespace {

using nlohmann::json;

// Turns one control request into calls on a ControlTarget and wraps the outcome as JSON.
// handleControl splits the target text into path and query, parses the body and passes them to
// route, which picks a handler by method and path. The handlers read keys from the JSON, build
// store records, overrides or protobuf envelopes from them, and act through the target, which
// holds the state between calls. Failures travel as exceptions up to handleControl:
// std::out_of_range becomes status 404, while BadRequest and other standard exceptions become 400
// with their text as the error.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Serves both query values and the "raw_texts" of a message. The result is raw bytes and need not
// be UTF-8, which is what lets raw_texts carry such content.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: in "%41" the index of the second digit is 2, below the size 3,
    // so it decodes to "A"; in "%4" the check fails and the percent sign is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      // A plus becomes a space, as in form encoding, so a literal plus has to be written as %2B,
      // in raw_texts too.
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// The field is cut out of the query while still encoded and decoded afterwards, so an encoded "&"
// or "=" inside a value cannot be taken for a separator.
std::string queryParam(std::string_view query, std::string_view name) { return percentDecode(queryField(query, name)); }

// Stricter than value(): a missing key, a quoted number and a fraction such as 5.0 are all refused
// with the key's name in the error. The contains test must come first, since operator[] on a const
// json requires the key to exist.
int64_t needInt(const json& object, const char* key) {
  if (!object.contains(key) || !object[key].is_number_integer()) {
    throw BadRequest(std::string("\"") + key + "\" must be an integer");
  }
  return object[key].get<int64_t>();
}

// Builds a Message from JSON or throws; `what` prefixes the parser's error so the caller can tell
// which part of the call did not fit.
template <class Message>
Message parseProto(const json& value, const char* what) {
  Message message;
  std::string error;
  if (!protoFromJson(value, &message, &error)) throw BadRequest(std::string(what) + ": " + error);
  return message;
}

// Applies the push-shaping keys of a message or push call to one envelope.
void shapePush(const json& call, im_proto::Response* push) {
  // The given notify is merged, not substituted: singular fields it sets replace those of the
  // stored message's notify, repeated ones are appended, and the rest stay. An envelope without
  // such a notify is left alone, so the key does not turn another kind of push into one.
  if (call.contains("notify") && push->body().has_has_new_message_notify()) {
    push->mutable_body()->mutable_has_new_message_notify()->MergeFrom(
        parseProto<im_proto::NewMessageNotify>(call["notify"], "notify"));
  }
  if (call.contains("inbox_type")) push->set_inbox_type(static_cast<int32_t>(needInt(call, "inbox_type")));
  // Clearing comes last, so "omit" also removes what "notify" or "inbox_type" has just set.
  if (call.contains("omit")) {
    for (const json& path : call["omit"]) clearPath(push, path.get<std::string>());
  }
}

// Builds the message that the store completes. The object mixes message fields with keys meant for
// this channel, so the two are separated before the schema sees them.
im_proto::MessageBody messageSeed(const json& object) {
  static const char* const kControlKeys[] = {"to",         "push",      "notify", "omit", "client_message_id",
                                             "inbox_type", "raw_texts"};
  json fields = object;
  // Works on a copy, because the original object is still needed here for raw_texts and
  // client_message_id, and by addMessage for the push keys.
  for (const char* key : kControlKeys) fields.erase(key);
  im_proto::MessageBody seed = parseProto<im_proto::MessageBody>(fields, "message");
  // Texts JSON cannot carry (bytes that are no UTF-8), percent-encoded, by the message's field name.
  if (object.contains("raw_texts")) {
    for (const auto& [name, value] : object["raw_texts"].items()) {
      const google::protobuf::FieldDescriptor* field = seed.GetDescriptor()->FindFieldByName(name);
      // The checks guard the reflection call below, since SetString is valid just for a singular
      // string field. A bytes field is refused as well, because its type is TYPE_BYTES.
      if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_STRING || field->is_repeated()) {
        throw BadRequest("no text field \"" + name + "\" in a message");
      }
      // Runs after the JSON parse, so a raw text wins over a plain value given for the same field.
      seed.GetReflection()->SetString(&seed, field, percentDecode(value.get<std::string>()));
    }
  }
  // Presence is tested, not the value, so a type given in the call is kept whatever its number.
  if (!seed.has_message_type()) seed.set_message_type(7);
  // Written after the parse, so it replaces an entry with the same key in an "ext" given by the
  // caller.
  if (object.contains("client_message_id")) {
    (*seed.mutable_ext())[ImStore::kClientMessageIdKey] = object["client_message_id"].get<std::string>();
  }
  return seed;
}

// Stores one message and, unless told otherwise, pushes it to the members' long connections.
json addMessage(ControlTarget& target, const json& object, bool push_by_default) {
  // Stays empty when "to" is absent, and the store gets the empty list.
  std::vector<int64_t> to;
  if (object.contains("to")) to = object["to"].get<std::vector<int64_t>>();
  std::vector<Delivery> pushes;
  // The store both keeps the message and fills one Delivery per push. Refusal is checked before
  // anything is sent, so a refused message reaches no connection.
  auto stored = target.store().addMessage(messageSeed(object), to, &pushes);
  if (!stored.ok()) throw BadRequest(stored.desc());
  // The call's own "push" key overrides the caller's default: seed passes false, so a message
  // there goes out if it says "push": true, while the message calls pass true and can be silenced
  // with false.
  if (object.value("push", push_by_default)) {
    for (Delivery& delivery : pushes) {
      // Shaping touches the outgoing envelope, not the stored message, so the reply and later
      // reads show the message without these changes. The message is already stored here, and a
      // bad "omit" path still answers 400.
      shapePush(object, &delivery.push);
      target.push(delivery.user_id, delivery.push);
    }
  }
  return protoToJson(*stored);
}

// "id" and "members" are mandatory, as at() throws without them; the other keys fall back to the
// defaults given here. A key that is present with an unfitting type throws too instead of taking
// its default.
ConversationSpec conversationSpec(const json& object) {
  ConversationSpec made;
  made.id = object.at("id").get<std::string>();
  made.short_id = object.value("short_id", int64_t{0});
  made.type = object.value("type", 1);
  made.inbox_type = object.value("inbox_type", 0);
  made.members = object.at("members").get<std::vector<int64_t>>();
  made.name = object.value("name", std::string());
  made.ticket = object.value("ticket", std::string());
  made.owner = object.value("owner", int64_t{0});
  return made;
}

void applySettings(ControlTarget& target, const json& object) {
  // Starts from the current settings and writes the whole record back, so a call with just
  // "page_limit" leaves the recall window as it was.
  StoreSettings settings = target.store().settings();
  if (object.contains("recall_window_ms")) settings.recall_window_ms = needInt(object, "recall_window_ms");
  if (object.contains("page_limit")) settings.page_limit = static_cast<int32_t>(needInt(object, "page_limit"));
  target.store().setSettings(settings);
  // This limit belongs to the relation store, hence its own key and call beside the store
  // settings.
  if (object.contains("relation_page_limit")) {
    target.relations().setPageLimit(static_cast<int32_t>(needInt(object, "relation_page_limit")));
  }
}

void putRelations(ControlTarget& target, const json& object) {
  // Read before anything is cleared, so a call without a valid user leaves the relations
  // untouched.
  const int64_t user = needInt(object, "user_id");
  // Clearing precedes the additions: "replace": true with two relations leaves those two, and with
  // no "relations" key it empties the user's list.
  if (object.value("replace", false)) target.relations().clear(user);
  for (const json& entry : object.value("relations", json::array())) {
    target.relations().put(user, needInt(entry, "time"), entry.at("contact"));
  }
}

// ---- Group members and read indexes ----
// {"conversation_id", "user_id", "read_index", "min_index"} and {"conversation_id", "user_id", "alias",
// "sec_uid"}, each as a list.
void putMemberState(ControlTarget& target, const json& object) {
  // Both lists are optional, and entries take effect one by one in order. An unknown conversation
  // stops the call there, with the entries before it already applied. An index left out is passed
  // as 0.
  for (const json& entry : object.value("read_indexes", json::array())) {
    if (!target.store().setMemberReadIndex(entry.at("conversation_id").get<std::string>(), needInt(entry, "user_id"),
                                           entry.value("read_index", int64_t{0}),
                                           entry.value("min_index", int64_t{0}))) {
      throw BadRequest("unknown conversation for read index: " + entry.dump());
    }
  }
  for (const json& entry : object.value("member_profiles", json::array())) {
    if (!target.store().setMemberProfile(entry.at("conversation_id").get<std::string>(), needInt(entry, "user_id"),
                                         entry.value("alias", std::string()), entry.value("sec_uid", std::string()))) {
      throw BadRequest("unknown conversation for member profile: " + entry.dump());
    }
  }
}
// ---- end of group members ----

json seed(ControlTarget& target, const json& object) {
  // The order of the sections matters: conversations must exist before members, messages and
  // member state can refer to them, and settings are in force before the messages are added. A
  // section that throws ends the call, and what earlier sections put in the store stays.
  for (const json& user : object.value("users", json::array())) {
    target.store().addUser(needInt(user, "id"), user.at("token").get<std::string>());
  }
  for (const json& conversation : object.value("conversations", json::array())) {
    if (!target.store().addConversation(conversationSpec(conversation))) {
      throw BadRequest("conversation refused (taken id or no members): " + conversation.dump());
    }
  }
  for (const json& member : object.value("members", json::array())) {
    if (!target.store().addMember(member.at("conversation_id").get<std::string>(), needInt(member, "user_id"))) {
      throw BadRequest("unknown conversation for member: " + member.dump());
    }
  }
  if (object.contains("settings")) applySettings(target, object["settings"]);
  json stored = json::array();
  for (const json& message : object.value("messages", json::array())) {
    // Seeded messages are history, stored without a push by default. The reply lists them in the
    // order given, so a test can pick up the stored records by position.
    stored.push_back(addMessage(target, message, /*push_by_default=*/false));
  }
  for (const json& relations : object.value("relations", json::array())) putRelations(target, relations);
  putMemberState(target, object);
  return {{"ok", true}, {"messages", std::move(stored)}};
}

// Shared by command and web overrides. A missing key means "answer", while an unknown name is
// refused rather than treated as the default.
AnswerOverride::Action action(const json& object) {
  const std::string name = object.value("action", std::string("answer"));
  if (name == "answer") return AnswerOverride::Action::kAnswer;
  if (name == "silent") return AnswerOverride::Action::kSilent;
  if (name == "drop") return AnswerOverride::Action::kDrop;
  if (name == "handle_then_drop") return AnswerOverride::Action::kHandleThenDrop;
  throw BadRequest("action is one of answer, silent, drop, handle_then_drop");
}

// The field numbers of a dotted path from the answer's body down to a repeated record field, each step before
// it a single record ("get_conversation_info_v2_body.conversation_info.mute_badge_count_infos").
std::vector<int32_t> emptyEntriesPath(std::string_view path) {
  // Walks the schema, not a message, so the path is checked before any answer exists. With the
  // example above, two steps find single records and move `type` down, and the third finds the
  // repeated one and returns three numbers.
  std::vector<int32_t> numbers;
  const google::protobuf::Descriptor* type = im_proto::ResponseBody::descriptor();
  while (true) {
    const size_t dot = path.find('.');
    // Without a dot, `dot` is npos and substr takes the whole rest. An empty path or a trailing
    // dot gives an empty name, which matches no field and is refused below.
    const std::string name(path.substr(0, dot));
    const google::protobuf::FieldDescriptor* field = type == nullptr ? nullptr : type->FindFieldByName(name);
    // Maps are excluded explicitly because protobuf describes a map field as a repeated message
    // and would otherwise let it through as the final step.
    if (field == nullptr || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE || field->is_map()) {
      throw BadRequest("empty_entries.field: no record field \"" + name + "\"");
    }
    numbers.push_back(field->number());
    const bool last = dot == std::string_view::npos;
    // One comparison rejects both wrong shapes: a repeated field before the last step, where it
    // would be unclear which entry to enter, and a single record at the last step, which cannot
    // take many entries.
    if (field->is_repeated() != last) {
      throw BadRequest("empty_entries.field: single records down to one repeated record field");
    }
    if (last) return numbers;
    type = field->message_type();
    path.remove_prefix(dot + 1);
  }
}

void addOverride(ControlTarget& target, const json& object) {
  // A "route" key makes this a web override and ends the call here, so "cmd" is neither needed nor
  // read. The command form below requires "cmd".
  if (object.contains("route")) {
    if (object["route"] != "relation") throw BadRequest("the only web route is \"relation\"");
    WebOverride web;
    // The override is built in full in a local and handed over at the end, so a key that fails to
    // parse leaves no half-made override behind. The command form below works the same way.
    web.action = action(object);
    if (object.contains("status")) web.http_status = static_cast<int>(needInt(object, "status"));
    if (object.contains("raw_body")) web.raw_body = object["raw_body"].get<std::string>();
    // The default -1 keeps the override in force until it is cleared; a positive number limits how
    // many requests it serves.
    web.times = object.value("times", int64_t{-1});
    web.generated_contacts = object.value("generated_contacts", int64_t{0});
    web.entry_bytes = object.value("entry_bytes", int64_t{0});
    web.gzip = object.value("gzip", false);
    target.addWebOverride(std::move(web));
    return;
  }
  AnswerOverride answer;
  answer.cmd = static_cast<int32_t>(needInt(object, "cmd"));
  answer.transport = object.value("transport", std::string("any"));
  // Checked here because the transport is kept as text: a misspelt name would otherwise be
  // accepted and the override would match nothing the test expects.
  if (answer.transport != "any" && answer.transport != "ws" && answer.transport != "http") {
    throw BadRequest("transport is one of any, ws, http");
  }
  if (object.contains("device_id")) answer.device_id = object["device_id"].get<std::string>();
  if (object.contains("inbox_type")) answer.inbox_type = static_cast<int32_t>(needInt(object, "inbox_type"));
  answer.action = action(object);
  // The optional fields are set just when their key is present, so an explicit 0 stays distinct
  // from no value at all.
  if (object.contains("status_code")) answer.status_code = static_cast<int32_t>(needInt(object, "status_code"));
  if (object.contains("error_desc")) answer.error_desc = object["error_desc"].get<std::string>();
  answer.no_body = object.value("no_body", false);
  answer.replace_body = object.value("replace_body", false);
  if (object.contains("body")) answer.body = parseProto<im_proto::ResponseBody>(object["body"], "body");
  if (object.contains("check_code")) answer.check_code = needInt(object, "check_code");
  if (object.contains("check_message")) answer.check_message = object["check_message"].get<std::string>();
  if (object.contains("filtered_content")) answer.filtered_content = object["filtered_content"].get<std::string>();
  answer.delay_ms = object.value("delay_ms", int64_t{0});
  answer.zero_byte_answer = object.value("zero_byte_answer", false);
  if (object.contains("gzip_zeros")) {
    const int64_t zeros = needInt(object, "gzip_zeros");
    // Refused before the cast, as a negative count would wrap to a huge unsigned one: -1 would ask
    // for 18446744073709551615 bytes. Zero is the field's value for not set, so it is refused too.
    if (zeros <= 0) throw BadRequest("gzip_zeros is a positive byte count");
    answer.gzip_zeros = static_cast<uint64_t>(zeros);
  }
  if (object.contains("cursor_step")) answer.cursor_step = needInt(object, "cursor_step");
  answer.times = object.value("times", int64_t{-1});
  answer.hold = object.value("hold", false);
  answer.hold_request = object.value("hold_request", false);
  for (const json& path : object.value("omit", json::array())) {
    answer.omit.push_back(path.get<std::string>());
    // Checked now: a path that names nothing is the caller's fault, answered here rather than at the request.
    im_proto::Response probe;
    // An empty envelope is enough for the check, since clearPath judges the path against the
    // schema and throws even when the records on the way are not set.
    clearPath(&probe, answer.omit.back());
  }
  // Answers that cost the client memory to read.
  if (object.contains("empty_entries")) {
    const json& entries = object["empty_entries"];
    const int64_t count = needInt(entries, "count");
    // Same reasoning as for gzip_zeros: the count becomes unsigned, and 0 stands for no extra
    // entries.
    if (count <= 0) throw BadRequest("empty_entries.count is a positive number of entries");
    answer.empty_entries_count = static_cast<uint64_t>(count);
    answer.empty_entries_path = emptyEntriesPath(entries.at("field").get<std::string>());
  }
  if (object.contains("gzip_padded")) {
    const int64_t total = needInt(object, "gzip_padded");
    if (total <= 0) throw BadRequest("gzip_padded is a positive byte count");
    answer.gzip_padded = static_cast<uint64_t>(total);
  }
  target.addOverride(std::move(answer));
}

std::vector<int64_t> usersOf(const json& object) {
  // "user_ids" wins when both keys are given, and an empty list makes the call act on nobody.
  // Without it a single "user_id" is required.
  if (object.contains("user_ids")) return object["user_ids"].get<std::vector<int64_t>>();
  return {needInt(object, "user_id")};
}

json push(ControlTarget& target, const json& object) {
  // Three ways to name the envelope, tried in this order. "response" is taken as given, with its
  // own command and status, while "notify" and "p2p" give a body alone and have both filled in
  // here.
  im_proto::Response envelope;
  if (object.contains("response")) {
    envelope = parseProto<im_proto::Response>(object["response"], "response");
  } else if (object.contains("notify")) {
    envelope.set_cmd(im_proto::NEW_MSG_NOTIFY);
    envelope.set_status_code(0);
    *envelope.mutable_body()->mutable_has_new_message_notify() =
        parseProto<im_proto::NewMessageNotify>(object["notify"], "notify");
  } else if (object.contains("p2p")) {
    envelope.set_cmd(im_proto::NEW_P2P_MSG_NOTIFY);
    envelope.set_status_code(0);
    *envelope.mutable_body()->mutable_has_new_p2p_message_notify() =
        parseProto<im_proto::NewP2PMessageNotify>(object["p2p"], "p2p");
  } else {
    throw BadRequest("a push names \"response\", \"notify\" or \"p2p\"");
  }
  // A log id given in "response" is kept; otherwise one is drawn from the store. This happens
  // once, before the loop over users, so all of them receive the same id.
  if (!envelope.has_log_id()) envelope.set_log_id(target.store().nextLogId());
  if (object.contains("inbox_type")) envelope.set_inbox_type(static_cast<int32_t>(needInt(object, "inbox_type")));
  // Last of the changes, so even the log id assigned above can be left out of the push.
  if (object.contains("omit")) {
    for (const json& path : object["omit"]) clearPath(&envelope, path.get<std::string>());
  }
  for (int64_t user : usersOf(object)) target.push(user, envelope);
  // Answers the envelope after all changes, so a test sees what was sent, including the assigned
  // log id.
  return {{"ok", true}, {"push", protoToJson(envelope)}};
}

// ---- Read state: {"conversation_id", "user_id", "read_index", "read_index_v2", "read_badge_count",
// "badge_count"} sets a member's read progress (and badge count when given); GET answers it. ----
json putReadState(ControlTarget& target, const json& object) {
  ImStore::ReadState state;
  // Progress keys left out are passed as 0, not as the member's present values, so a call should
  // name each one it wants kept.
  state.read_index = object.value("read_index", int64_t{0});
  state.read_index_v2 = object.value("read_index_v2", int64_t{0});
  state.read_badge_count = object.value("read_badge_count", 0);
  // Stays empty without the key, which lets the store tell "no badge count given" from a count of
  // 0.
  std::optional<int32_t> badge;
  if (object.contains("badge_count")) badge = static_cast<int32_t>(needInt(object, "badge_count"));
  if (!target.store().seedReadState(object.at("conversation_id").get<std::string>(), needInt(object, "user_id"), state,
                                    badge)) {
    throw BadRequest("unknown conversation or member: " + object.dump());
  }
  return {{"ok", true}};
}

json getReadState(ControlTarget& target, std::string_view query) {
  // strtoll yields 0 for text that is no number, so such a query asks about user 0 instead of
  // failing.
  const auto state = target.store().readState(queryParam(query, "conversation_id"),
                                              std::strtoll(queryParam(query, "user_id").c_str(), nullptr, 10));
  // An unknown member is a normal answer with status 200 here, unlike in putReadState, where it is
  // an error.
  if (!state) return {{"found", false}};
  return {{"found", true},
          {"read_index", state->read_index},
          {"read_index_v2", state->read_index_v2},
          {"read_badge_count", state->read_badge_count}};
}

json sendFrame(ControlTarget& target, const json& object) {
  im_proto::Frame frame;
  frame.set_seqid(0);
  frame.set_logid(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  // Service and method are required but not checked against known values, so a test can send a
  // frame the client does not expect.
  frame.set_service(static_cast<int32_t>(needInt(object, "service")));
  frame.set_method(static_cast<int32_t>(needInt(object, "method")));
  for (const json& header : object.value("headers", json::array())) {
    auto* entry = frame.add_headers();
    entry->set_key(header.at("key").get<std::string>());
    entry->set_value(header.at("value").get<std::string>());
  }
  // Encoding and type are set just when given, so their absence on the wire can be tested. They
  // are labels: the payload is sent as the text given and is not encoded to match.
  if (object.contains("payload_encoding")) frame.set_payload_encoding(object["payload_encoding"].get<std::string>());
  if (object.contains("payload_type")) frame.set_payload_type(object["payload_type"].get<std::string>());
  frame.set_payload(object.value("payload", std::string()));
  // Encoded once, so all the users receive identical bytes, log id included.
  const std::string bytes = frame.SerializeAsString();
  for (int64_t user : usersOf(object)) target.sendFrame(user, bytes);
  return {{"ok", true}};
}

// ---- Paging styles: {"cmd": 605 or 2006, "style": "normal", "empty_more", "falling", "repeat", "cycle" or
// "endless", "page_size", "nth"} sets how the member list or the group list pages; "normal" without a page size
// is the server's own paging again. ----
void putPaging(ControlTarget& target, const json& object) {
  // The style is kept per command, so the member list and the group list can page differently at
  // the same time.
  const auto cmd = static_cast<int32_t>(needInt(object, "cmd"));
  if (cmd != im_proto::CONVERSATION_PARTICIPANTS_LIST && cmd != im_proto::GET_USER_CONVERSATION_LIST) {
    throw BadRequest("paging styles are for cmd 605 and 2006");
  }
  using Kind = ImStore::PagingStyle::Kind;
  const std::map<std::string, Kind> kinds = {{"normal", Kind::kNormal},   {"empty_more", Kind::kEmptyMore},
                                             {"falling", Kind::kFalling}, {"repeat", Kind::kRepeat},
                                             {"cycle", Kind::kCycle},     {"endless", Kind::kEndless}};
  auto kind = kinds.find(object.value("style", std::string("normal")));
  if (kind == kinds.end()) throw BadRequest("style is one of normal, empty_more, falling, repeat, cycle, endless");
  ImStore::PagingStyle style;
  style.kind = kind->second;
  style.page_size = object.value("page_size", 0);
  // The fallback is the default that PagingStyle itself declares, so that number is defined in one
  // place.
  style.nth = object.value("nth", style.nth);
  target.store().setPagingStyle(cmd, style);
}

json route(ControlTarget& target, std::string_view method, std::string_view path, std::string_view query,
           const json& body) {
  // The calls are matched one by one on method and path together, so a known path with the wrong
  // method falls through to the end and is answered as unknown.
  const bool post = method == "POST";
  // Synchronisation pulls.
  if (path.starts_with("sync/")) return syncControl(target, method, path, body);
  if (post && path == "seed") return seed(target, body);
  if (post && path == "message") return {{"message", addMessage(target, body, /*push_by_default=*/true)}};
  // POST messages {"messages":[<message>, ...]}: each as a message call, in order, in one exchange, so that a
  // long run of pushes reaches the clients as one burst; it stops at the first message it refuses.
  if (post && path == "messages") {
    json stored = json::array();
    for (const json& message : body.at("messages")) {
      // A refusal throws out of the loop, so the messages before it stay stored and pushed, but
      // the reply is the error and does not list them.
      stored.push_back(addMessage(target, message, /*push_by_default=*/true));
    }
    return {{"messages", std::move(stored)}};
  }
  if (post && path == "push") return push(target, body);
  if (post && path == "member_state") {
    putMemberState(target, body);
    return {{"ok", true}};
  }
  if (post && path == "repush") {
    json sent = json::array();
    for (int64_t user : usersOf(body)) {
      // Users without an earlier push are skipped. With users 1 and 2 where just 2 had one, the
      // reply is ok with users [2]; if neither had one, ok is false while the status is still 200.
      if (target.repush(user)) sent.push_back(user);
    }
    return {{"ok", !sent.empty()}, {"users", sent}};
  }
  if (post && path == "override") {
    addOverride(target, body);
    return {{"ok", true}};
  }
  // POST release {"cmd", "user_id" (every user when absent)}: the answers a "hold" override kept go out.
  if (post && path == "release") {
    // Empty means the held answers of all users. The reply's count may be 0, which tells a test
    // that nothing was waiting yet.
    std::optional<int64_t> user;
    if (body.contains("user_id")) user = needInt(body, "user_id");
    const size_t released = target.releaseHeld(static_cast<int32_t>(needInt(body, "cmd")), user);
    return {{"ok", true}, {"released", released}};
  }
  if (post && path == "overrides/clear") {
    target.clearOverrides();
    return {{"ok", true}};
  }
  if (post && path == "settings") {
    applySettings(target, body);
    return {{"ok", true}};
  }
  if (post && path == "relations") {
    putRelations(target, body);
    return {{"ok", true}};
  }
  if (post && path == "drop") {
    for (int64_t user : usersOf(body)) target.dropConnections(user);
    return {{"ok", true}};
  }
  // POST long_connection {"accept": bool}: connections already open stay; the client's retries are refused.
  if (post && path == "long_connection") {
    target.acceptLongConnections(body.at("accept").get<bool>());
    return {{"ok", true}};
  }
  // ---- A frame of any service and method (a business frame, a foreign one):
  //   POST frame {"user_id" | "user_ids", "service", "method", "payload" (text), "payload_encoding",
  //               "payload_type", "headers": [{"key", "value"}]}
  if (post && path == "frame") return sendFrame(target, body);
  if (post && path == "observed/clear") {
    target.clearObserved();
    return {{"ok", true}};
  }
  if (post && path == "paging") {
    putPaging(target, body);
    return {{"ok", true}};
  }
  // Read state.
  if (post && path == "read_state") return putReadState(target, body);
  if (method == "GET" && path == "read_state") return getReadState(target, query);
  if (method == "GET" && path == "observed") return {{"requests", target.observedJson()}};
  if (method == "GET" && path == "connections") {
    const std::string user = queryParam(query, "user_id");
    return {{"count", target.connectionCount(std::strtoll(user.c_str(), nullptr, 10))}};
  }
  if (method == "GET" && path == "messages") {
    json list = json::array();
    for (const auto& message : target.store().messages(queryParam(query, "conversation_id"))) {
      list.push_back(protoToJson(message));
    }
    return {{"messages", std::move(list)}};
  }
  // ---- Conversations: core ext and member settings, join applications. ----
  //   POST conversation/extras {"conversation_id", "core_ext":{..}, "settings":[{"user_id", "stick_on_top",
  //                             "mute", "ext":{..}}]}
  //   POST conversation/apply  {"user_id", "conv_short_id"} -> {"apply_id"}
  if (post && path == "conversation/extras") {
    const std::string id = body.at("conversation_id").get<std::string>();
    // Runs even without "core_ext", passing an empty map, and doubles as the check that the
    // conversation exists before any member setting is written.
    if (!target.store().setCoreExt(id, body.value("core_ext", std::map<std::string, std::string>()))) {
      throw BadRequest("unknown conversation " + id);
    }
    for (const json& setting : body.value("settings", json::array())) {
      // Three states each: true, false, or empty when the key is absent, so a call that changes
      // "mute" need not say anything about "stick_on_top".
      std::optional<bool> stick;
      std::optional<bool> mute;
      if (setting.contains("stick_on_top")) stick = setting["stick_on_top"].get<bool>();
      if (setting.contains("mute")) mute = setting["mute"].get<bool>();
      target.store().setUserSetting(id, needInt(setting, "user_id"), stick, mute,
                                    setting.value("ext", std::map<std::string, std::string>()));
    }
    return {{"ok", true}};
  }
  if (post && path == "conversation/apply") {
    auto apply = target.store().addApply(needInt(body, "user_id"), needInt(body, "conv_short_id"));
    if (!apply) throw BadRequest("unknown conversation short id");
    return {{"ok", true}, {"apply_id", *apply}};
  }
  // The type is the signal: handleControl maps std::out_of_range to 404. A handler that let one
  // escape for another reason would be reported as an unknown call.
  throw std::out_of_range(std::string(method) + " " + std::string(path));
}

}  // namespace

ControlReply handleControl(ControlTarget& target, std::string_view method, std::string_view target_text,
                           const std::string& body) {
  // "/__control/read_state?conversation_id=c1&user_id=7" gives the path "read_state" and the query
  // "conversation_id=c1&user_id=7". Without a question mark, find returns npos and the path is the
  // whole text.
  std::string_view path = target_text.substr(0, target_text.find('?'));
  std::string_view query;
  if (size_t mark = target_text.find('?'); mark != std::string_view::npos) query = target_text.substr(mark + 1);
  // The prefix ends in a slash, so what remains has no leading one and compares directly with the
  // names in route.
  if (path.starts_with(kControlPrefix)) path.remove_prefix(kControlPrefix.size());
  ControlReply reply;
  try {
    // An empty body counts as an empty object, so GET calls and the clear calls need not send one.
    json request = body.empty() ? json::object() : json::parse(body);
    if (!request.is_object()) throw BadRequest("the body is a JSON object");
    // The replace handler puts U+FFFD where a string is not UTF-8, as stored raw_texts may be. The
    // default handler would throw, and a call that had already taken effect would be answered as
    // an error.
    reply.body = route(target, method, path, query, request).dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::out_of_range& e) {
    reply.status = 404;
    reply.body = json{{"error", std::string("no control call ") + e.what()}}.dump();
  } catch (const std::exception& e) {
    // Wrong JSON, a key of the wrong kind, a record that does not fit the schema.
    reply.status = 400;
    // The error may quote text from the request, so it uses the replace handler too: an exception
    // thrown inside this handler would leave the function without a reply.
    reply.body = json{{"error", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return reply;
}

}  // namespace wevra::tools
