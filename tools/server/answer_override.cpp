#include <zlib.h>

#include <algorithm>
#include <array>

#include "tools/server/control_channel.h"

namespace wevra::tools {

std::string gzipOfZeros(uint64_t bytes) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  static const std::array<unsigned char, 65536> zeros{};
  std::array<unsigned char, 65536> chunk;
  std::string out;
  uint64_t left = bytes;
  int status = Z_OK;
  do {
    const auto take = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
    left -= take;
    stream.next_in = const_cast<unsigned char*>(zeros.data());
    stream.avail_in = take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      status = deflate(&stream, flush);
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (left > 0);
  deflateEnd(&stream);
  return status == Z_STREAM_END ? out : std::string();
}

im_proto::Response answerWithOverride(ImStore& store, int64_t user_id, const im_proto::Request& request,
                                      const AnswerOverride* change, std::vector<Delivery>* pushes) {
  if (change == nullptr) return store.handle(user_id, request, pushes);
  if (change->zero_byte_answer) return {};
  const bool send = request.cmd() == im_proto::SEND_MESSAGE;
  im_proto::Response response;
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
  if (change->body && change->replace_body) response.clear_body();
  if (change->body) response.mutable_body()->MergeFrom(*change->body);
  if (change->no_body) response.clear_body();
  if (change->cursor_step && request.cmd() == im_proto::GET_MESSAGES_BY_CONVERSATION) {
    response.mutable_body()->mutable_messages_in_conversation_body()->set_next_cursor(
        request.body().messages_in_conversation_body().anchor_index() + *change->cursor_step);
  }
  return response;
}

}  // namespace wevra::tools
