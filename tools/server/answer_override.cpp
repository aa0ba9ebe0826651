/*
 * Builds server answers that differ from what the store would give, so that a client's handling of
 * them can be tested. One group writes protobuf wire bytes by hand, to make answers that are small
 * to send but large once unpacked or parsed. The other takes a request, either refuses it or lets
 * the store handle it, and then applies the requested changes to the response in a fixed order.
 * Field removal by dotted path comes last, so it also reaches values set by the earlier changes.
 */
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <stdexcept>

#include "tools/server/control_channel.h"
#include "tools/server/gzip_writer.h"

namespace wevra::tools {

std::string gzipOfZeros(uint64_t bytes) {
  GzipWriter gzip(Z_BEST_COMPRESSION);
  gzip.addZeros(bytes);
  return gzip.finish();
}

// ---- Answers that cost the client memory to read ----
namespace {

// Seven bits per byte, lowest first, with the high bit set on all but the last byte: 300 becomes
// AC 02.
void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

size_t varintSize(uint64_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Wire type 2 marks a length-delimited field: number 6 with length 0 gives 32 00.
std::string lengthDelimitedKey(int32_t number, uint64_t length) {
  std::string key;
  appendVarint(key, static_cast<uint64_t>(number) << 3 | 2);
  appendVarint(key, length);
  return key;
}

// A field number no answer declares.
constexpr int32_t kPaddingField = 15;

}  // namespace

// The path runs from the outermost field to the repeated one, so the bytes are built from the
// inside out. With path {6, 1} and count 3, the entries are 0A 00 three times, 32 06 goes in
// front, and the body key with length 8 precedes that. Appended to a serialized Response, this
// merges into its body, since protobuf merges repeated occurrences of a message field.
std::string emptyEntriesTail(const AnswerOverride& change) {
  if (change.empty_entries_path.empty() || change.empty_entries_count == 0) return {};
  const std::string entry = lengthDelimitedKey(change.empty_entries_path.back(), 0);
  std::string inner;
  inner.reserve(entry.size() * change.empty_entries_count);
  for (uint64_t i = 0; i < change.empty_entries_count; ++i) inner += entry;
  for (auto it = change.empty_entries_path.rbegin() + 1; it != change.empty_entries_path.rend(); ++it) {
    inner.insert(0, lengthDelimitedKey(*it, inner.size()));
  }
  return lengthDelimitedKey(im_proto::Response::kBodyFieldNumber, inner.size()) + inner;
}

std::string gzipPadded(const std::string& answer, uint64_t total) {
  std::string head = answer;
  uint64_t zeros = 0;
  if (total > answer.size() + 1) {
    // The key, the length and the zeros fill what the answer leaves.
    const uint64_t rest = total - answer.size() - 1;
    // The length's own size depends on the zeros left after it, so the loop looks for a split that
    // agrees with itself. For rest 299 it is 2 + 297; for rest 128 the first guess of 126 gives
    // way to 1 + 127. Where no split agrees, as with 129, the first guess stands and the result is
    // one byte shorter than total.
    zeros = rest - varintSize(rest);
    for (uint64_t size = 1; size <= 10 && size <= rest; ++size) {
      if (varintSize(rest - size) == size) zeros = rest - size;
    }
    appendVarint(head, static_cast<uint64_t>(kPaddingField) << 3 | 2);
    appendVarint(head, zeros);
  }
  GzipWriter gzip(Z_BEST_COMPRESSION);
  gzip.add(head);
  gzip.addZeros(zeros);
  return gzip.finish();
}
// ---- end of answers that cost the client memory to read ----

void clearPath(google::protobuf::Message* message, std::string_view path) {
  // The whole path is checked against the schema first: a misspelt step is the test's fault even where the
  // record on the way happens not to be set.
  const google::protobuf::Descriptor* type = message->GetDescriptor();
  std::vector<const google::protobuf::FieldDescriptor*> steps;
  for (std::string_view rest = path;;) {
    const size_t dot = rest.find('.');
    const std::string name(rest.substr(0, dot));
    const google::protobuf::FieldDescriptor* field = type->FindFieldByName(name);
    if (field == nullptr) throw std::invalid_argument("no field \"" + name + "\" in " + type->name());
    steps.push_back(field);
    if (dot == std::string_view::npos) break;
    // Checked only for steps before the last, so the final field may be a scalar or repeated.
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated()) {
      throw std::invalid_argument("\"" + name + "\" holds no single record");
    }
    type = field->message_type();
    rest.remove_prefix(dot + 1);
  }
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const google::protobuf::Reflection* reflection = message->GetReflection();
    // An unset record already lacks the field, and MutableMessage would create it, leaving an
    // empty record in the answer.
    if (!reflection->HasField(*message, steps[i])) return;
    message = reflection->MutableMessage(message, steps[i]);
  }
  message->GetReflection()->ClearField(message, steps.back());
}

im_proto::Response answerWithOverride(ImStore& store, int64_t user_id, const im_proto::Request& request,
                                      const AnswerOverride* change, std::vector<Delivery>* pushes) {
  if (change == nullptr) return store.handle(user_id, request, pushes);
  if (change->zero_byte_answer) return {};
  const bool send = request.cmd() == im_proto::SEND_MESSAGE;
  im_proto::Response response;
  // An explicit code of 0 does not refuse: the request still reaches the store, and a zero status
  // is written afterwards.
  if (change->status_code.value_or(0) != 0 || change->check_code.value_or(0) != 0) {
    // Refused: nothing is stored and nobody is told.
    response.set_cmd(request.cmd());
    response.set_sequence_id(request.sequence_id());
    response.set_inbox_type(request.inbox_type());
    response.set_log_id(store.nextLogId());
    response.set_status_code(change->status_code.value_or(0));
    if (change->check_code && send) {
      im_proto::SendMessageResponseBody* answer = response.mutable_body()->mutable_send_message_body();
      answer->set_client_message_id(request.body().send_message_body().client_message_id());
      answer->set_status(im_proto::CHECK_MSG_NOT_PASS);
      answer->set_check_code(*change->check_code);
      answer->set_check_message(change->check_message.value_or(""));
      if (change->filtered_content) answer->set_filtered_content(*change->filtered_content);
    }
  } else {
    // The store receives the filtered text in place of the sender's, and the caller's request
    // stays unchanged.
    im_proto::Request changed = request;
    if (send && change->filtered_content) {
      changed.mutable_body()->mutable_send_message_body()->set_content(*change->filtered_content);
    }
    response = store.handle(user_id, changed, pushes);
    if (send && change->filtered_content && response.body().has_send_message_body()) {
      response.mutable_body()->mutable_send_message_body()->set_filtered_content(*change->filtered_content);
    }
    if (change->status_code) response.set_status_code(*change->status_code);
  }
  if (change->error_desc) response.set_error_desc(*change->error_desc);
  // Order matters here: replacing clears the store's body before the merge, while without it set
  // scalars overwrite and repeated fields append. no_body then drops the merged result too, but a
  // cursor step after it creates a body again. With anchor 40 and step 5 the next cursor is 45.
  if (change->body && change->replace_body) response.clear_body();
  if (change->body) response.mutable_body()->MergeFrom(*change->body);
  if (change->no_body) response.clear_body();
  if (change->cursor_step && request.cmd() == im_proto::GET_MESSAGES_BY_CONVERSATION) {
    response.mutable_body()->mutable_messages_in_conversation_body()->set_next_cursor(
        request.body().messages_in_conversation_body().anchor_index() + *change->cursor_step);
  }
  for (const std::string& path : change->omit) clearPath(&response, path);
  return response;
}

}  // namespace wevra::tools
