/*
 * Builds protobuf request envelopes for messaging commands, sends them over HTTP or a WebSocket,
 * and gives back the response the server sent. A command method fills one request body, sets inbox
 * and command with setInbox, then picks a road: a blocking HTTP post, an asynchronous HTTP post,
 * or the socket first with HTTP as the last resort. The command has to be set before sending,
 * because preparePost_ finds the URL path by it. Envelope fields such as token and sequence id are
 * added at send time from one snapshot of the options, so a retry refills them. HTTP bodies are
 * decoded through readHttpAnswer, which limits what a parse may allocate. On the asynchronous
 * roads the caller's callback sits in an AnswerOnce that all attempts share, so it runs at most
 * once.
 */
#include "sdk/net/api_manager.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/net/answer_cost.h"
#include "sdk/net/fenwa_http_client.h"
#include "sdk/net/fenwa_ws_client.h"

namespace wevra {

namespace {

// A server status moves above the transport's own codes; a status that would pass the top of the range
// stays at the top instead of wrapping into a negative code.
int serverStatusCode(int32_t status) {
  constexpr int32_t kServerStatusOffset = 3000;
  // The test subtracts from the maximum instead of adding first, because signed overflow is
  // undefined behaviour. A status of 12 becomes 3012; 2147480647 is the largest status that is
  // still shifted, to exactly 2147483647, and anything above it gives that same top value.
  return status > std::numeric_limits<int32_t>::max() - kServerStatusOffset ? std::numeric_limits<int32_t>::max()
                                                                             : status + kServerStatusOffset;
}

// This text and kWsDownText become a std::string at the call that uses them, which may allocate.
// Those calls therefore stay inside a try block whose catch answers with one of the prebuilt
// strings below.
constexpr const char* kReqNullText = "req is nullptr";
constexpr const char* kWsDownText = "ws not connected!";
constexpr const char* kParseFailureText = "Response parsing failure";
constexpr const char* kTooCostlyText = "response too costly to read";
constexpr const char* kNoMemoryText = "out of memory";
// Made at load: a failure on an exhausted heap must be able to answer without making its text first.
const std::string kNoError;
// A std::string and not a literal, because AnswerOnce and ApiCallback take the error as a
// std::string reference: passing this one needs no allocation, so it can be used from a catch
// block after bad_alloc.
const std::string kFailedText = kParseFailureText;
const std::string kWsSendFailedText = WsClient::kErrSendFailed;
constexpr const char* kApplyStatusInvalidText = "applyStatus is not valid";
constexpr int32_t kFirstAttempt = 1;
// Counted from kFirstAttempt: attempts 1, 2 and 3 use the socket, and attempt 4 is past the limit
// and goes by HTTP.
constexpr int32_t kMaxWsAttempts = 3;
constexpr int64_t kUserMessagesLogIntervalSec = 300;

// Process-wide: the pull runs every few seconds on every instance, one line per five minutes is enough.
std::atomic<int64_t> lastTS{0};

LoggerManager& logger() { return LoggerManager::get_instance(); }

// Maps command numbers to HTTP paths, without a leading slash. A command that is not listed cannot
// go by HTTP: pathOf gives an empty string and preparePost_ gives up. The socket road does not
// look here. A new command sent by HTTP needs its entry; a number listed twice keeps just one of
// its paths, with no warning.
std::map<int32_t, const char*> buildPathTable() {
  return {
      {100, "v1/message/send"},
      {200, "v1/message/get_by_user"},
      {203, "v2/message/get_by_user_init"},
      {211, "v1/message/get_message_by_server_id"},
      {301, "v1/message/get_by_conversation"},
      {302, "v1/message/get_checkinfo"},
      {603, "v1/conversation/delete"},
      {605, "v1/conversation/participants_list"},
      {608, "v2/conversation/get_info"},
      {609, "v2/conversation/create"},
      {610, "v2/conversation/get_info_list"},
      {614, "v1/conversation/dissolve"},
      {650, "v1/conversation/add_participants"},
      {651, "v1/conversation/remove_participants"},
      {652, "v1/conversation/leave"},
      {655, "v1/conversation/update_participant"},
      {701, "v1/message/delete"},
      {702, "v1/message/recall"},
      {705, "v1/message/set_property"},
      {902, "v1/conversation/set_core_info"},
      {904, "v1/conversation/upsert_core_ext_info"},
      {921, "v1/conversation/set_setting_info"},
      {922, "v1/conversation/upsert_settings_ext"},
      {2000, "v3/conversation/get_read_index"},
      {2001, "v3/conversation/get_min_index"},
      {2002, "v3/conversation/mark_read"},
      {2003, "v1/media/get_upload_token"},
      {2004, "v1/media/get_urls"},
      {2006, "v1/conversation/list"},
      {2022, "v1/conversation/get_audit"},
      {2023, "v1/conversation/update_audit"},
      {2024, "v1/conversation/send_apply"},
      {2025, "v1/conversation/ack_apply"},
      {2026, "v1/conversation/get_apply"},
      {2027, "v1/conversation/get_audit_list"},
      {2028, "v1/conversation/get_audit_unread"},
      {2029, "v1/conversation/clear_audit_unread"},
      {2038, "v1/conversation/batch_get_conversation_participants_readindex"},
      {2041, "v1/message/get_message_by_index_v2_range"},
      {2043, "v1/message/get_message_by_init"},
      {2046, "v2/conversation/get_checkinfo"},
      {2047, "v1/message/get_recent_stranger_message"},
      {2048, "v1/message/get_user_message"},
      {2049, "v1/friend/reply_apply"},
      {2050, "v1/friend/get_list"},
      {2051, "v1/friend/delete"},
      {20471, "v1/friend/get_apply_list"},
      {20481, "v1/friend/get_receive_apply_list"},
  };
}

std::string noUrlText(int32_t cmd) { return fmt::format("no url for command {}", cmd); }

// Covers 200 to 299, so a redirect such as 302 is handled like an error page.
bool isHttpSuccess(int32_t httpCode) { return httpCode >= 200 && httpCode < 300; }

// An error page (non-2xx) says nothing about the request unless it carries a server answer; an empty
// body would otherwise parse as a successful empty response. May throw std::bad_alloc.
AnswerRead readHttpAnswer(int32_t httpCode, const std::string& body, im_proto::Response& resp) {
  // Both halves count. A 200 with an empty body goes on and parses as a response with no field
  // set; a 502 with an empty body stops here; a 502 with a body is still tried, because the server
  // may have put a real answer in it.
  if (!isHttpSuccess(httpCode) && body.empty()) {
    return AnswerRead::kUnreadable;
  }
  // Required fields are not enforced, so kParsed does not promise that they are present in `resp`.
  const AnswerRead read = readAnswer(body, resp, false);
  if (read == AnswerRead::kTooCostly) {
    // Logged here because some callers cannot tell this case apart: the asynchronous road reports
    // its general failure text and the shared_ptr form of doHttpRequestSync returns null. Just the
    // size is written, not the content.
    logger().error("ApiManager: an answer of {} bytes would cost too much memory to read, failed unread", body.size());
  }
  return read;
}

// The command must match the body the caller filled, and nothing here compares the two.
// preparePost_ later reads it back to choose the URL, so a request sent without this call has no
// usable path.
void setInbox(im_proto::Request& req, int32_t inboxType, int32_t cmd) {
  req.set_inbox_type(inboxType);
  req.set_cmd(cmd);
}

// Merges and does not replace: keys already in `to` that `from` lacks stay, and shared keys take
// the new value. `to` must point to a live map field.
template <class Proto>
void copyMap(const StringMap& from, Proto* to) {
  for (const auto& [key, value] : from) {
    (*to)[key] = value;
  }
}

// The schema's enums are closed: their setters refuse a number the enum does not declare (debug builds
// assert). The caller's number still goes out as given, kept the way a parser keeps it, because a field left
// out would read on the server as the enum's first value, which is a different request.
void setEnumAsGiven(google::protobuf::Message* body, int fieldNumber, int value) {
  // Reflection takes the plain integer. For a closed enum, an undeclared number goes into the
  // message's unknown fields, which are serialized with the rest, so it reaches the wire under the
  // same field number. `fieldNumber` must name a singular enum field of this very message type,
  // since the lookup gives null for an unknown number and reflection needs a real descriptor.
  body->GetReflection()->SetEnumValue(body, body->GetDescriptor()->FindFieldByNumber(fieldNumber), value);
}

// Wall-clock time, used to space out log lines. A clock that is set back delays the next line and
// affects nothing else.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The path table is built once here and then just read. Creating the socket client does not start
// it; that waits for init().
ApiManager::ApiManager(CoreCtx* ctx)
    : IWithContext(ctx),
      paths_(buildPathTable()),
      wsClient_(std::make_shared<WsClient>(ctx)),
      httpClient_(std::make_shared<HttpClient>()) {}

// Drops this object's hold on both clients, the socket client first. It does not ask the socket to
// stop: that is done by release().
ApiManager::~ApiManager() {
  logger().debug("ApiManager destructor called");
  wsClient_.reset();
  httpClient_.reset();
}

// The result of starting the socket is dropped on purpose, because a socket that is down is an
// ordinary state for the senders: wsRequest_ answers kWsDownText, and the socket-first road moves
// on to HTTP.
void ApiManager::init() {
  if (wsClient_) {
    (void)wsClient_->initClient();
  }
}

// Stops the socket before the HTTP client. Both objects stay in place afterwards: the send methods
// dereference httpClient_ directly, so it must not be reset here.
void ApiManager::release() {
  logger().debug("ApiManager::release");
  if (wsClient_) {
    (void)wsClient_->stopConnect();
  }
  if (httpClient_) {
    httpClient_->release();
  }
}

// An empty string means the command has no HTTP path. No table entry is empty, so preparePost_ can
// use that as its test.
std::string ApiManager::pathOf(int32_t cmd) const {
  auto it = paths_.find(cmd);
  return it == paths_.end() ? std::string() : std::string(it->second);
}

// Fills the envelope for the socket road, once per attempt. The HTTP road calls fillEnvelope_ from
// preparePost_ instead, because it needs the same options snapshot for the URL, headers and query
// as well.
void ApiManager::fillCommon(im_proto::Request& req) {
  // One snapshot, so that a concurrent init never mixes two option records in one envelope.
  fillEnvelope_(req, ImOption(*getContext_()->getOption()));
}

// May run several times on the same request. The setters overwrite, so a retry replaces the
// earlier values and does not append to them; entries of the options' header map are merged by
// key.
void ApiManager::fillEnvelope_(im_proto::Request& req, const ImOption& option) {
  for (const auto& [key, value] : option.getHeadersMap()) {
    (*req.mutable_headers())[key] = value;
  }
  req.set_refer(im_proto::PC);
  // Set just when the options work with a token. commonHeaderOf_ makes the same choice for the
  // HTTP headers, so the two must be changed together.
  if (option.useToken()) {
    req.set_token(option.getToken());
  }
  req.set_auth_type(im_proto::SESSION_AUTH);
  req.set_device_id(option.getDeviceId());
  req.set_sdk_version(option.getSdkVersion());
  req.set_build_number("0");
  req.set_device_platform(option.getPlatform());
  // A new id is asked for on each fill. A request that fails three times on the socket and then
  // goes by HTTP is filled four times and so asks for four ids. This lets a socket answer be
  // matched to the attempt that caused it and not to an earlier one.
  req.set_sequence_id(allocReqId());
  req.set_channel(option.getChannel());
  req.set_device_type(option.getDeviceType());
  req.set_os_version(option.getOsVersion());
  req.set_version_code(option.getVersionCode());
  req.set_config_id(option.getConfigId());
  req.set_access(option.getAccess());
  req.set_biz(option.getBiz());
}

// Takes its own snapshot of the options, so after a token change the result can differ from the
// headers of a request that is already under way.
std::map<std::string, std::string> ApiManager::getCommonHeader() const {
  return commonHeaderOf_(ImOption(*getContext_()->getOption()));
}

// Starts from the options' own headers and adds the protocol and credential headers, with
// different precedence for each group. Keys are compared by exact case, so `content-type` from the
// options would sit beside `Content-Type` and not replace it.
std::map<std::string, std::string> ApiManager::commonHeaderOf_(const ImOption& option) {
  std::map<std::string, std::string> headers = option.getHeadersMap();
  // emplace leaves an existing key alone, so a Content-Type or Accept given in the options wins
  // over these defaults.
  headers.emplace("Content-Type", "application/x-protobuf");
  headers.emplace("Accept", "x-protobuf");
  // The credentials are assigned, not emplaced, so they replace a header of the same name from the
  // options. One kind is added per request: the token with its version marker, or the cookie.
  if (option.useToken()) {
    headers["X-Qz-Token"] = option.getToken();
    headers["sdk-version"] = "2";
  } else {
    headers["Cookie"] = option.getCookie();
  }
  return headers;
}

// Produces everything an HTTP send needs, detached from `req`: once this returns a value, the
// caller may clear or refill the request without changing what is sent. The result is empty when
// the command has no path; by then the envelope has been filled and a sequence id asked for.
std::optional<ApiManager::HttpPost> ApiManager::preparePost_(im_proto::Request& req) {
  // Envelope, URL, headers and query come from one options record: an init or token replacement that lands
  // meanwhile takes effect from the next request, never halfway through this one.
  const ImOption option(*getContext_()->getOption());
  fillEnvelope_(req, option);
  const std::string path = pathOf(req.cmd());
  if (path.empty()) {
    return std::nullopt;
  }
  HttpPost post;
  // The separating slash is added here, in keeping with table paths that start without one.
  post.url = fmt::format("{}/{}", option.getApiUrl(), path);
  post.headers = commonHeaderOf_(option);
  post.query = option.getQueryMap();
  // The partial form skips the check for unset required fields, so an incomplete request is still
  // sent and it is up to the server to accept or refuse it.
  req.SerializePartialToString(&post.body);
  return post;
}

// Shared by every road of one request: the first to answer wins, every later one finds it answered.
class ApiManager::AnswerOnce {
 public:
  // May throw std::bad_alloc; a null callback makes an answer that calls nothing.
  explicit AnswerOnce(ApiCallback callback)
      : state_(callback ? std::make_shared<State>(std::move(callback)) : nullptr) {}

  // False when the caller passed no callback. The HTTP completion uses this to skip decoding an
  // answer nobody will receive.
  explicit operator bool() const { return state_ != nullptr; }
  bool answered() const { return state_ != nullptr && state_->answered.load(); }
  void operator()(std::shared_ptr<im_proto::Response> resp, const std::string& error) const {
    // exchange sets the flag and reads its old value in one atomic step, so if two threads answer
    // together just one of them sees false and goes on. The flag is set before the callback runs:
    // if the callback throws, answered() is already true, and the senders' catch blocks rely on
    // that to rethrow and not answer a second time.
    if (state_ == nullptr || state_->answered.exchange(true)) {
      return;
    }
    state_->callback(std::move(resp), error);
  }

 private:
  struct State {
    explicit State(ApiCallback fn) : callback(std::move(fn)) {}
    std::atomic<bool> answered{false};
    // Called in place and never moved out, so whatever the callback captured lives until the last
    // copy of this AnswerOnce is gone.
    const ApiCallback callback;
  };
  // Shared and not held by value, so copies captured by different lambdas work on the same flag.
  // With a flag per copy, each road could answer once.
  std::shared_ptr<State> state_;
};

// Outer guard around httpRequestSync_, so that callers such as sendForResult_ have just a result
// to test. The code -1 is also used for an unreadable and for a too costly answer; the text is
// what tells these apart.
Tavrin::Result<void> ApiManager::doHttpRequestSync(im_proto::Request& req, im_proto::Response& resp) {
  try {
    return httpRequestSync_(req, resp);
  } catch (...) {
    // An exhausted heap while preparing or reading: the caller hears a failure as for no answer.
    return Tavrin::resultOther(-1, kNoMemoryText);
  }
}

// The failure code shows where the request stopped: 1 for a command with no path, the transport's
// own code when the post failed, -1 when the answer could not be read, the HTTP status for an
// error page without a readable answer, and 3000 plus the server's status otherwise. For example,
// a 502 with an empty body gives 502, and a readable answer with status 12 gives 3012.
Tavrin::Result<void> ApiManager::httpRequestSync_(im_proto::Request& req, im_proto::Response& resp) {
  auto post = preparePost_(req);
  if (!post) {
    return Tavrin::resultOther(1, noUrlText(req.cmd()));
  }
  // `post` already holds the serialized bytes, so the send no longer needs the request. It comes
  // back to the caller empty, command included, and must be filled again before another send. The
  // error text above reads the command, so this has to come after it.
  req.Clear();
  std::string out;
  int32_t httpCode = 0;
  // `out` has two uses: with code 0 it is the response body, and with any other code it is passed
  // on as the error text.
  if (const int32_t code = httpClient_->DoPost(post->url, post->headers, post->query, post->body, out, &httpCode);
      code != 0) {
    return Tavrin::resultOther(code, out);
  }
  // There is no default branch, so a compiler can warn when a new AnswerRead value is left
  // unhandled here.
  switch (readHttpAnswer(httpCode, out, resp)) {
    case AnswerRead::kParsed:
      break;
    case AnswerRead::kTooCostly:
      // Refused as the transport refuses a body past its bound.
      return Tavrin::resultOther(-1, kTooCostlyText);
    case AnswerRead::kUnreadable:
      // With an error page the HTTP status says more than the parser.
      if (!isHttpSuccess(httpCode)) {
        return Tavrin::resultOther(httpCode, fmt::format("http status {}", httpCode));
      }
      return Tavrin::resultOther(-1, kParseFailureText);
  }
  // An error page that held a readable answer gets here too, and then the status inside the answer
  // decides, not the HTTP one. `resp` stays filled on this failure, so a direct caller can still
  // look at the server's details.
  if (resp.status_code() != 0) {
    return Tavrin::resultOther(serverStatusCode(resp.status_code()), resp.error_desc());
  }
  return {};
}

// Null stands for each kind of failure: no request, no path, a failed post, an unreadable or too
// costly answer, or an exception. Unlike the other form, it returns a response with a non-zero
// server status as it is, so callers must check status_code themselves. The request is not
// cleared.
std::shared_ptr<im_proto::Response> ApiManager::doHttpRequestSync(const std::shared_ptr<im_proto::Request>& req) {
  if (!req) {
    return nullptr;
  }
  try {
    auto post = preparePost_(*req);
    if (!post) {
      return nullptr;
    }
    std::string out;
    int32_t httpCode = 0;
    if (httpClient_->DoPost(post->url, post->headers, post->query, post->body, out, &httpCode) != 0) {
      return nullptr;
    }
    auto resp = std::make_shared<im_proto::Response>();
    return readHttpAnswer(httpCode, out, *resp) == AnswerRead::kParsed ? resp : nullptr;
  } catch (...) {
    return nullptr;
  }
}

void ApiManager::doHttpRequest(const std::shared_ptr<im_proto::Request>& req, const ApiCallback& callback) {
  // Held in an optional so that construction can be guarded by the try while the object outlives
  // it.
  std::optional<AnswerOnce> answer;
  try {
    answer.emplace(callback);
  } catch (...) {
    // Without an AnswerOnce there is nothing to guard, so the caller's function is called
    // directly. That cannot become a second call, because nothing has been sent yet and the method
    // returns right after.
    if (callback) {
      callback(nullptr, kFailedText);
    }
    return;
  }
  // Kept outside the try: an exception from the caller's function must leave this method, not land
  // in the catch above and call that function again.
  httpRequest_(req, *answer);
}

// Serves doHttpRequest and also the fallback of requestWsFirst_. It takes the AnswerOnce and not
// the raw callback, so the fallback shares the flag of the request it continues.
void ApiManager::httpRequest_(const std::shared_ptr<im_proto::Request>& req, const AnswerOnce& answer) {
  try {
    if (!req) {
      answer(nullptr, kReqNullText);
      return;
    }
    // Copied out for the completion's log line and the missing-path text, so the lambda does not
    // have to keep the request alive.
    const int32_t cmd = req->cmd();
    auto post = preparePost_(*req);
    if (!post) {
      answer(nullptr, noUrlText(cmd));
      return;
    }
    // The client completes every request it took once, refused ones included, so the requester never waits
    // forever; one it could not take throws, and is answered below.
    httpClient_->DoAsyncPost(
        post->url, post->headers, post->query, post->body,
        [answer, cmd](RequestStatus status, const std::string& statusText, int32_t httpCode, std::string body) {
          // With no callback the body is not decoded at all, which saves the parse.
          if (!answer) {
            return;
          }
          std::shared_ptr<im_proto::Response> resp;
          try {
            // Succeeded means the transport delivered something, not that the HTTP code is good.
            // readHttpAnswer judges that, so an error page with a readable answer still reaches
            // the requester.
            if (status == RequestStatus::kSucceeded) {
              // Decoded into a separate object that is moved to `resp` on kParsed alone, so a
              // half-read record can never be delivered.
              auto parsed = std::make_shared<im_proto::Response>();
              if (readHttpAnswer(httpCode, body, *parsed) == AnswerRead::kParsed) {
                resp = std::move(parsed);
              }
            }
          } catch (...) {
            // An exhausted heap while reading fails the request as one that was never answered.
            resp = nullptr;
          }
          if (!resp) {
            logger().error("ApiManager.doHttpRequest failed, status_str: {} status_code : {}", statusText,
                           static_cast<int>(status));
          }
          // The requester gets one general text for every failure; the transport's own status text
          // goes to the log line above. Both strings are prebuilt, so choosing one allocates
          // nothing even after bad_alloc.
          processResp_(resp, resp ? kNoError : kFailedText, answer, false, cmd);
        });
  } catch (...) {
    // The requester's own function threw: that is its exception, and it was answered.
    if (answer.answered()) {
      throw;
    }
    answer(nullptr, kFailedText);
  }
}

// Last step of both asynchronous roads: it logs, then passes the answer on. A non-zero server
// status is not turned into an error, so the callback gets the response together with the error
// text it came with and has to check status_code. The completion lambdas call this without
// capturing the ApiManager, so it can run after that object is gone.
void ApiManager::processResp_(const std::shared_ptr<im_proto::Response>& resp, const std::string& error,
                              const AnswerOnce& answer, bool isWs, int32_t cmd) {
  if (resp) {
    // Both 0 and 200 are taken as ordinary statuses here and are not logged.
    if (resp->status_code() != 0 && resp->status_code() != 200) {
      logger().info("processResp_ failed, error:{}, isWs:{}, cmd:{}, status code:{}, error desc:{}", error, isWs, cmd,
                    resp->status_code(), resp->error_desc());
    }
  } else {
    logger().info("processResp_ failed, resp is nullptr, error:{}, isWs:{}, cmd:{}", error, isWs, cmd);
  }
  answer(resp, error);
}

// Makes a single try on the socket, with no retry and no HTTP fallback; doRequestWsFirst is the
// form that has both.
void ApiManager::doWsRequest(const std::shared_ptr<im_proto::Request>& req, const ApiCallback& callback) {
  std::optional<AnswerOnce> answer;
  try {
    answer.emplace(callback);
  } catch (...) {
    if (callback) {
      callback(nullptr, kWsSendFailedText);
    }
    return;
  }
  wsRequest_(req, *answer);
}

// Makes one socket attempt and reports its end to `answer`. That is the requester's own AnswerOnce
// when called from doWsRequest, and the retry step when called from requestWsFirst_.
void ApiManager::wsRequest_(const std::shared_ptr<im_proto::Request>& req, const AnswerOnce& answer) {
  try {
    if (!req) {
      answer(nullptr, kReqNullText);
      return;
    }
    fillCommon(*req);
    // A socket that is down is answered at once on the calling thread. In the socket-first road
    // the next attempt then starts from inside this call, without any wait.
    if (!wsClient_ || !wsClient_->isWsConnected()) {
      answer(nullptr, kWsDownText);
      return;
    }
    const int32_t cmd = req->cmd();
    // The client calls this once, with the answer carrying this attempt's sequence id or with its failure; one
    // it could not take throws, and is answered below.
    wsClient_->sendRequestAsync(req, [answer, cmd](std::shared_ptr<im_proto::Response> resp, const std::string& error) {
      processResp_(resp, error, answer, true, cmd);
    });
  } catch (...) {
    // Two cases meet here. If `answer` has run, the exception is its own and goes up to the
    // caller; if not, the send failed before anyone was told, and the line below tells them.
    if (answer.answered()) {
      throw;
    }
    answer(nullptr, kWsSendFailedText);
  }
}

// `attempt` counts from 1. A caller that passes a value above `maxAttempts` skips the socket and
// goes straight to HTTP.
void ApiManager::doRequestWsFirst(const std::shared_ptr<im_proto::Request>& req, const ApiCallback& callback,
                                  int32_t attempt, int32_t maxAttempts) {
  std::optional<AnswerOnce> answer;
  try {
    answer.emplace(callback);
  } catch (...) {
    if (callback) {
      callback(nullptr, kFailedText);
    }
    return;
  }
  requestWsFirst_(req, *answer, attempt, maxAttempts);
}

// Each failed attempt calls this again with the count raised by one. With a limit of 3, counts 1
// to 3 go to wsRequest_ and count 4 goes to httpRequest_, whose outcome is final. While the socket
// is down these calls nest on the caller's thread, so the depth is bounded by `maxAttempts`; there
// is no pause between attempts.
void ApiManager::requestWsFirst_(const std::shared_ptr<im_proto::Request>& req, const AnswerOnce& answer,
                                 int32_t attempt, int32_t maxAttempts) {
  try {
    if (!req) {
      answer(nullptr, kReqNullText);
      return;
    }
    if (attempt > maxAttempts) {
      httpRequest_(req, answer);
      return;
    }
    // A waiting request must neither keep the ApiManager alive nor touch it after it is destroyed,
    // so the lambda holds a weak pointer. The object has to be owned by a shared_ptr: otherwise
    // lock() gives null, and the first failure ends the request without a retry or the HTTP
    // fallback.
    std::weak_ptr<ApiManager> weak = weak_from_this();
    // This attempt's own end: an answer goes to the requester, a failure on to the next attempt.
    const AnswerOnce attemptEnd(
        [weak, req, answer, attempt, maxAttempts](std::shared_ptr<im_proto::Response> resp, const std::string& error) {
          // Any response ends the retries, even one with an error status, because the server has
          // then dealt with the request. Just a missing response moves on. As attemptEnd is itself
          // an AnswerOnce, one attempt cannot start two successors.
          if (resp) {
            answer(resp, error);
            return;
          }
          logger().warning("Request with ws error: {} times: {}", error, attempt);
          auto self = weak.lock();
          if (!self || self->contextReleased_()) {
            // The instance is gone or going: nothing more is sent, so the requester hears the last failure.
            answer(nullptr, error);
            return;
          }
          // `self` keeps the ApiManager alive for the length of this call. The same request object
          // is used again, with its body unchanged and its envelope refilled by the next attempt.
          self->requestWsFirst_(req, answer, attempt + 1, maxAttempts);
        });
    wsRequest_(req, attemptEnd);
  } catch (...) {
    // An exception from the requester's function passes through every nested level: wsRequest_
    // rethrows it because attemptEnd was answered, and here `answer` was answered too. Any other
    // exception, such as failing to allocate attemptEnd, finds `answer` unused and ends as an
    // ordinary failure.
    if (answer.answered()) {
      throw;
    }
    answer(nullptr, kFailedText);
  }
}

// A missing context counts as released, so a pending retry stops in that case as well.
bool ApiManager::contextReleased_() const {
  const CoreCtx* ctx = getContext_();
  return ctx == nullptr || ctx->isCoreCtxRelease();
}

// Blocking road for command methods that return a Result. A non-zero server status arrives as a
// failure with its shifted code and the server's text, and the response object itself is dropped;
// a method that needs the response in that case must use the shared_ptr form of doHttpRequestSync.
// `req` is empty once it has been posted.
Tavrin::Result<im_proto::Response> ApiManager::sendForResult_(im_proto::Request& req) {
  im_proto::Response resp;
  if (auto result = doHttpRequestSync(req, resp); !result) {
    return result.releaseError();
  }
  return resp;
}

// ---- Message commands ----

void ApiManager::rawSendMessage(int32_t inboxType, const SendMessageRequest& request, const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_send_message_body();
  body->set_conversation_id(request.conversationId);
  body->set_conversation_type(request.conversationType);
  body->set_conversation_short_id(request.shortId);
  body->set_content(request.content);
  copyMap(request.ext, body->mutable_ext());
  body->set_message_type(request.messageType);
  body->set_ticket(request.ticket);
  // Part of the body, so it is set once and stays the same through every socket attempt and the
  // HTTP fallback, while the sequence id changes with each.
  body->set_client_message_id(request.clientMessageId);
  for (int64_t user : request.mentionedUsers) {
    body->add_mentioned_users(user);
  }
  body->set_ignore_badge_count(request.ignoreBadgeCount);
  copyMap(request.clientExt, body->mutable_client_ext());
  const ReferencedMessageInfo& ref = request.referencedMessageInfo;
  // The reference goes out whole or not at all. A message id of 55 with an empty hint sends no
  // ref_msg_info, and the root ids are then left out too.
  if (ref.referencedMessageId != 0 && !ref.hint.empty()) {
    auto* info = body->mutable_ref_msg_info();
    info->set_referenced_message_id(ref.referencedMessageId);
    info->set_hint(ref.hint);
    info->set_root_message_id(ref.rootMessageId);
    info->set_root_message_conv_index(ref.rootMessageConvIndex);
  }
  setInbox(*req, inboxType, im_proto::SEND_MESSAGE);
  // The method returns without waiting for the server's answer. The callback may still run before
  // it returns, for instance when a down socket leads to a failure found at once.
  doRequestWsFirst(req, callback, kFirstAttempt, kMaxWsAttempts);
}

void ApiManager::rawRecallMessage(int32_t inboxType, const std::string& convId, int64_t shortId, int32_t convType,
                                  int64_t serverMessageId, const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_recall_message_body();
  body->set_conversation_id(convId);
  body->set_conversation_short_id(shortId);
  body->set_conversation_type(convType);
  body->set_server_message_id(serverMessageId);
  setInbox(*req, inboxType, im_proto::RECALL_MESSAGE);
  doRequestWsFirst(req, callback, kFirstAttempt, kMaxWsAttempts);
}

Tavrin::Result<im_proto::Response> ApiManager::rawDeleteMessage(int32_t inboxType, const ConvIdTuple& conv,
                                                                int64_t serverMessageId) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_delete_message_body();
  body->set_conversation_id(conv.convId);
  body->set_conversation_short_id(conv.shortId);
  body->set_conversation_type(conv.convType);
  // The server's id goes into message_id here, while the recall request carries it in
  // server_message_id.
  body->set_message_id(serverMessageId);
  setInbox(req, inboxType, im_proto::DELETE_MESSAGE);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawModifyMessageProperty(int32_t inboxType,
                                                                        const ModifyMessageRequest& request) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_modify_message_property_body();
  auto* list = body->mutable_property_list();
  list->set_conversation_id(request.conversationId);
  list->set_conversation_type(request.conversationType);
  list->set_conversation_short_id(request.shortId);
  list->set_server_message_id(request.serverMessageId);
  list->set_client_message_id(request.clientMessageId);
  // One item per change, in the caller's order, all for the single message named above. An empty
  // list still sends the request, with no items in it.
  for (const PropertyContent& content : request.contents) {
    auto* item = list->add_modify_property_content();
    // `operation` comes from the caller as given, so it takes the reflection route and not the
    // typed setter, which would refuse an undeclared number.
    setEnumAsGiven(item, im_proto::ModifyPropertyContent::kOperationFieldNumber, content.operation);
    item->set_key(content.key);
    item->set_value(content.value);
    item->set_idempotent_id(content.idempotentId);
  }
  body->set_ticket(request.ticket);
  setInbox(req, inboxType, im_proto::SET_MESSAGE_PROPERTY);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetMessagesByServerId(int32_t inboxType, const std::string& convId,
                                                                        int32_t convType, int64_t shortId,
                                                                        int64_t serverMessageId) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_get_message_by_id_body();
  body->set_conversation_id(convId);
  body->set_conversation_type(convType);
  body->set_conversation_short_id(shortId);
  body->set_server_message_id(serverMessageId);
  setInbox(req, inboxType, im_proto::GET_MESSAGE_INFO_BY_SERVER_ID);
  return sendForResult_(req);
}

// Returns null on any transport or decoding failure without saying which, and hands back server
// errors inside the response.
std::shared_ptr<im_proto::Response> ApiManager::rawGetMessagesByConversationSync(
    int32_t inboxType, const std::string& convId, SafeSerializedI64 shortId, int32_t convType, int32_t limit,
    SafeSerializedI64 anchorIndex, im_proto::MessageDirection direction) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_messages_in_conversation_body();
  body->set_conversation_id(convId);
  body->set_conversation_short_id(shortId);
  body->set_conversation_type(convType);
  body->set_limit(limit);
  body->set_anchor_index(anchorIndex);
  // The parameter has the enum type, but a cast can still put an undeclared number in it, hence
  // the same route as for plain integers.
  setEnumAsGiven(body, im_proto::MessagesInConversationRequestBody::kDirectionFieldNumber, direction);
  setInbox(*req, inboxType, im_proto::GET_MESSAGES_BY_CONVERSATION);
  return doHttpRequestSync(req);
}

// The two bounds are sent as given; their order is not checked here.
Tavrin::Result<im_proto::Response> ApiManager::rawGetMessagesByIndexV2Range(int32_t inboxType,
                                                                            const std::string& convId, int32_t convType,
                                                                            int64_t shortId, int64_t minIndexV2,
                                                                            int64_t maxIndexV2,
                                                                            im_proto::MessageDirection direction) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_get_message_info_by_index_v2_range_body();
  body->set_conversation_id(convId);
  body->set_conversation_type(convType);
  body->set_conversation_short_id(shortId);
  body->set_min_index_in_conversation_v2(minIndexV2);
  body->set_max_index_in_conversation_v2(maxIndexV2);
  setEnumAsGiven(body, im_proto::GetMessageInfoByIndexV2RangeRequestBody::kDirectionFieldNumber, direction);
  setInbox(req, inboxType, im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetMessagesCheckInfoInConversation(int32_t inboxType,
                                                                                     const std::string& convId,
                                                                                     int32_t convType, int64_t shortId,
                                                                                     int64_t minIndexV2,
                                                                                     int64_t maxIndexV2) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_get_messages_checkinfo_in_conversation_body();
  body->set_conversation_id(convId);
  body->set_conversation_type(convType);
  body->set_conversation_short_id(shortId);
  body->set_min_index_v2(minIndexV2);
  body->set_max_index_v2(maxIndexV2);
  setInbox(req, inboxType, im_proto::GET_MESSAGES_CHECKINFO_IN_CONVERSATION);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetUserMessagesSync(int32_t inboxType, const std::string& source,
                                                                      int64_t recentVersion, int64_t strangerVersion,
                                                                      int64_t cmdIndex, int64_t markReadVersion) {
  const int64_t now = nowSeconds();
  // lastTS starts at 0, so the first call logs. The comparison is strict: after a line at second
  // 1000, calls up to 1300 are silent and the next line can come at 1301. The limit covers the log
  // alone, and the request below is sent each time.
  if (now - lastTS.load() > kUserMessagesLogIntervalSec) {
    lastTS.store(now);
    logger().info(
        "ApiManager::rawGetUserMessagesSync, inbox type: {}, source : {}, recentVersion: {}, strangerVersion: {}, "
        "cmdIndex: {}, markReadVersion: {}",
        inboxType, source, recentVersion, strangerVersion, cmdIndex, markReadVersion);
  }
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_get_user_message();
  body->set_source(source);
  body->set_version(recentVersion);
  // The lower bounds differ on purpose of the fields' tests: a stranger version of 0 is sent and
  // just a negative one is left out, while cmdIndex and markReadVersion must be above 0. With 0, 0
  // and -1 for the three, the body carries stranger_version 0 and neither of the others.
  if (strangerVersion >= 0) {
    body->set_stranger_version(strangerVersion);
  }
  if (cmdIndex > 0) {
    body->set_cmd_index(cmdIndex);
  }
  if (markReadVersion > 0) {
    body->set_read_version(markReadVersion);
  }
  setInbox(req, inboxType, im_proto::GET_USER_MESSAGE);
  return sendForResult_(req);
}

std::shared_ptr<im_proto::Response> ApiManager::rawGetMessagesByInitSync(int32_t inboxType, int64_t version,
                                                                         int32_t page) {
  logger().info("初始链(2043)请求参数, version:{}, page:{}", version, page);
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_message_by_init();
  // A version of 0 or below is left unset, so the server sees no version instead of a zero. The
  // page is sent in every case.
  if (version > 0) {
    body->set_version(version);
  }
  body->set_page(page);
  setInbox(*req, inboxType, im_proto::GET_MESSAGE_BY_INIT);
  return doHttpRequestSync(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetMessagesByUserInit(int32_t inboxType, SafeSerializedI64 cursor,
                                                                        int32_t initSubType) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_messages_per_user_init_v2_body();
  body->set_cursor(cursor);
  body->set_init_sub_type(initSubType);
  setInbox(req, inboxType, im_proto::GET_MESSAGES_BY_USER_INIT_V2);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetMessageByUser(int32_t inboxType, SafeSerializedI64 cursor,
                                                                   int32_t limit) {
  logger().debug("ApiManager::rawGetMessageByUser");
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_messages_per_user_body();
  body->set_cursor(cursor);
  body->set_limit(limit);
  setInbox(req, inboxType, im_proto::GET_MESSAGES_BY_USER);
  auto result = sendForResult_(req);
  // The failure is logged here and still returned unchanged, so the caller has to handle it as
  // well.
  if (!result) {
    logger().error("pull user failed, from ApiManager::rawGetMessageByUser, {}", result.desc());
  }
  return result;
}

Tavrin::Result<void> ApiManager::rawGetUploadTokenV2() { return {}; }

// ---- Conversation commands ----

namespace {

// The optional-id form of the conversation lookups: the server resolves zero ids from the text id.
template <class Body>
void setConvIds(Body* body, const std::string& convId, int64_t shortId, int32_t convType) {
  // The text id is always sent, and each number just when it is positive. A short id of 0 with
  // type 2 sends the text id and the type, and leaves the short id absent.
  body->set_conversation_id(convId);
  if (shortId > 0) {
    body->set_conversation_short_id(shortId);
  }
  if (convType > 0) {
    body->set_conversation_type(convType);
  }
}

// Unlike setConvIds, this sets all three fields even when a number is 0, so the server receives an
// explicit zero. It suits commands whose caller already has the full identity of the conversation.
template <class Body>
void setAllConvIds(Body* body, const ConvIdTuple& conv) {
  body->set_conversation_id(conv.convId);
  body->set_conversation_short_id(conv.shortId);
  body->set_conversation_type(conv.convType);
}

}  // namespace

// A null pointer means the field is left out, while a pointer to an empty string sends an empty
// value. The extension map makes no such difference: null and empty are both left out.
// Participants are sent in the given order with duplicates kept.
Tavrin::Result<im_proto::Response> ApiManager::rawCreateConversation(
    int32_t inboxType, im_proto::ConversationType convType, const std::vector<int64_t>& participants,
    const std::shared_ptr<bool>& persistent, const std::shared_ptr<std::string>& idempotentId,
    const std::shared_ptr<std::string>& name, const std::shared_ptr<std::string>& avatarUrl,
    const std::shared_ptr<std::string>& description, const std::shared_ptr<StringMap>& bizExt) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_create_conversation_v2_body();
  body->set_conversation_type(convType);
  for (int64_t participant : participants) {
    body->add_participants(participant);
  }
  if (persistent) {
    body->set_persistent(*persistent);
  }
  if (idempotentId) {
    body->set_idempotent_id(*idempotentId);
  }
  if (name) {
    body->set_name(*name);
  }
  if (avatarUrl) {
    body->set_avatar_url(*avatarUrl);
  }
  if (description) {
    body->set_description(*description);
  }
  if (bizExt && !bizExt->empty()) {
    copyMap(*bizExt, body->mutable_biz_ext());
  }
  setInbox(req, inboxType, im_proto::CREATE_CONVERSATION_V2);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetConversationInfoSync(int32_t inboxType, const std::string& convId,
                                                                          int64_t shortId, int32_t convType) {
  im_proto::Request req;
  setConvIds(req.mutable_body()->mutable_get_conversation_info_v2_body(), convId, shortId, convType);
  setInbox(req, inboxType, im_proto::GET_CONVERSATION_INFO_V2);
  return sendForResult_(req);
}

// Blocks just like the Sync form it calls; the overload that takes a callback is the asynchronous
// one.
Tavrin::Result<im_proto::Response> ApiManager::rawGetConversationInfo(int32_t inboxType, const std::string& convId,
                                                                      int64_t shortId, int32_t convType) {
  return rawGetConversationInfoSync(inboxType, convId, shortId, convType);
}

// Same body and command as the blocking lookup, but sent by the socket first with HTTP as the
// fallback.
void ApiManager::rawGetConversationInfo(int32_t inboxType, const std::string& convId, const ApiCallback& callback,
                                        int64_t shortId, int32_t convType) {
  auto req = std::make_shared<im_proto::Request>();
  setConvIds(req->mutable_body()->mutable_get_conversation_info_v2_body(), convId, shortId, convType);
  setInbox(*req, inboxType, im_proto::GET_CONVERSATION_INFO_V2);
  doRequestWsFirst(req, callback, kFirstAttempt, kMaxWsAttempts);
}

// Adds one entry per tuple in the given order, each with the rule that numbers of 0 or below are
// left out, so entries with and without short ids can be mixed. Null is returned on failure.
std::shared_ptr<im_proto::Response> ApiManager::rawGetConversationInfoList(int32_t inboxType,
                                                                           const std::vector<ConvIdTuple>& convs) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_get_conversation_info_list_v2_body();
  for (const ConvIdTuple& conv : convs) {
    setConvIds(body->add_conversation_info_list(), conv.convId, conv.shortId, conv.convType);
  }
  setInbox(*req, inboxType, im_proto::GET_CONVERSATION_INFO_LIST_V2);
  return doHttpRequestSync(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawDeleteConversationSync(int32_t inboxType, const ConvIdTuple& conv,
                                                                         int64_t lastMessageIndex) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_delete_conversation_body();
  setAllConvIds(body, conv);
  body->set_last_message_index(lastMessageIndex);
  setInbox(req, inboxType, im_proto::MARK_CONVERSATION_DELETE);
  return sendForResult_(req);
}

// Runs the blocking call on the caller's thread despite the name without Sync.
Tavrin::Result<im_proto::Response> ApiManager::rawDeleteConversation(int32_t inboxType, const ConvIdTuple& conv,
                                                                     int64_t lastMessageIndex) {
  return rawDeleteConversationSync(inboxType, conv, lastMessageIndex);
}

Tavrin::Result<im_proto::Response> ApiManager::rawLeaveConversation(int32_t inboxType, const ConvIdTuple& conv) {
  im_proto::Request req;
  setAllConvIds(req.mutable_body()->mutable_leave_conversation_body(), conv);
  setInbox(req, inboxType, im_proto::LEAVE_CONVERSATION);
  return sendForResult_(req);
}

// The last argument is accepted but not sent.
Tavrin::Result<im_proto::Response> ApiManager::rawDissolveConversation(int32_t inboxType, const ConvIdTuple& conv,
                                                                       int64_t /*unused*/) {
  im_proto::Request req;
  setAllConvIds(req.mutable_body()->mutable_dissolve_conversation_body(), conv);
  setInbox(req, inboxType, im_proto::DISSOLVE_CONVERSATION);
  return sendForResult_(req);
}

// Goes by HTTP alone, with one try: a failure reaches the callback straight away and is not
// repeated. Both read indexes are sent as given, zeros included.
void ApiManager::rawMarkConversationRead(int32_t inboxType, const ConvIdTuple& conv, int64_t serverMessageId,
                                         int64_t readIndex, int64_t readIndexV2, int32_t readBadgeCount,
                                         const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_mark_conversation_read_body();
  setAllConvIds(body, conv);
  body->set_server_message_id(serverMessageId);
  body->set_read_message_index(readIndex);
  body->set_read_message_index_v2(readIndexV2);
  body->set_read_badge_count(readBadgeCount);
  setInbox(*req, inboxType, im_proto::MARK_CONVERSATION_READ_V3);
  doHttpRequest(req, callback);
}

void ApiManager::rawSetConversationStickOnTop(int32_t inboxType, const ConvIdTuple& conv, bool onTop,
                                              const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_set_conversation_setting_info_body();
  setAllConvIds(body, conv);
  // The field is itself named set_stick_on_top, hence the doubled prefix of the generated setter.
  // The mute field of the same body stays unset, so this request carries no value for it.
  body->set_set_stick_on_top(onTop);
  setInbox(*req, inboxType, im_proto::SET_CONVERSATION_SETTING_INFO);
  doHttpRequest(req, callback);
}

void ApiManager::rawSetConversationMute(int32_t inboxType, const ConvIdTuple& conv, bool mute,
                                        const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_set_conversation_setting_info_body();
  setAllConvIds(body, conv);
  // Counterpart of the stick-on-top request, with the same body type and command. Just the mute
  // field is set, so a value of false is sent explicitly and stickiness is not mentioned.
  body->set_set_mute(mute);
  setInbox(*req, inboxType, im_proto::SET_CONVERSATION_SETTING_INFO);
  doHttpRequest(req, callback);
}

// Each null pointer leaves its field out of the request, and a pointer to an empty string sends an
// empty value. This is how a caller limits an update to some of the fields.
Tavrin::Result<im_proto::Response> ApiManager::rawSetConversationCoreInfo(int32_t inboxType, const ConvIdTuple& conv,
                                                                          const std::shared_ptr<std::string>& name,
                                                                          const std::shared_ptr<std::string>& desc,
                                                                          const std::shared_ptr<std::string>& icon,
                                                                          const std::shared_ptr<std::string>& notice,
                                                                          const std::shared_ptr<StringMap>& ext) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_set_conversation_core_info_body();
  setAllConvIds(body, conv);
  if (name) {
    body->set_name(*name);
  }
  if (desc) {
    body->set_desc(*desc);
  }
  if (icon) {
    body->set_icon(*icon);
  }
  if (notice) {
    body->set_notice(*notice);
  }
  if (ext) {
    copyMap(*ext, body->mutable_ext());
  }
  setInbox(req, inboxType, im_proto::SET_CONVERSATION_CORE_INFO);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawUpsertCoreExt(int32_t inboxType, const ConvIdTuple& conv,
                                                                const std::shared_ptr<StringMap>& ext) {
  // Refused before anything is built or sent. The code 1001 is made here and does not come from
  // the server or the transport; server codes from the blocking road are shifted by 3000.
  if (!ext || ext->empty()) {
    return Tavrin::resultOther(1001, "empty keys.");
  }
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_upsert_conversation_core_ext_info_body();
  copyMap(*ext, body->mutable_ext());
  setConvIds(body, conv.convId, conv.shortId, conv.convType);
  setInbox(req, inboxType, im_proto::UPSERT_CONVERSATION_CORE_EXT_INFO);
  return sendForResult_(req);
}

void ApiManager::rawUpsertSettingExt(int32_t inboxType, const std::string& convId, int64_t shortId, int32_t convType,
                                     const StringMap& ext, const ApiCallback& callback) {
  if (ext.empty()) {
    return;
  }
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_upsert_conversation_setting_ext_info_body();
  copyMap(ext, body->mutable_ext());
  setConvIds(body, convId, shortId, convType);
  setInbox(*req, inboxType, im_proto::UPSERT_CONVERSATION_SETTING_EXT_INFO);
  doHttpRequest(req, callback);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetConversationUnread(int32_t inboxType,
                                                                        const std::vector<int64_t>& shortIds) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_get_unread_count_body();
  for (int64_t shortId : shortIds) {
    body->add_conv_short_id(shortId);
  }
  setInbox(req, inboxType, im_proto::GET_UNREAD_COUNT);
  return sendForResult_(req);
}

std::shared_ptr<im_proto::Response> ApiManager::rawCheckConvInfoSync(int32_t inboxType, int64_t version, int32_t page) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_get_conversations_checkinfo_v2();
  // Here -1 alone means no version, so 0 is sent as a real value. rawGetMessagesByInitSync draws
  // the line differently and leaves 0 out.
  if (version != -1) {
    body->set_version(version);
  }
  body->set_page(page);
  setInbox(*req, inboxType, im_proto::GET_CONVERSATIONS_CHECKINFO_V2);
  return doHttpRequestSync(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetAllConversationList(int32_t inboxType, int32_t sortType,
                                                                         int64_t cursor, int32_t limit) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_get_conversation_list_body();
  body->set_cursor(cursor);
  // A limit of 0 or below is left unset, while the cursor is always sent.
  if (limit > 0) {
    body->set_limit(limit);
  }
  // The setter takes a closed enum, so the plain integer is checked before the cast. An unlisted
  // number falls back to JOIN_TIME and is not sent as given, unlike the fields that go through
  // setEnumAsGiven. A sort type added to the schema has to be added to this test too.
  const bool known =
      sortType == im_proto::JOIN_TIME || sortType == im_proto::CREATED_TIME || sortType == im_proto::GROUP_NAME;
  body->set_sort_type(known ? static_cast<im_proto::SortType>(sortType) : im_proto::JOIN_TIME);
  body->set_con_type(im_proto::GROUP_CHAT);
  setInbox(req, inboxType, im_proto::GET_USER_CONVERSATION_LIST);
  return sendForResult_(req);
}

// ---- Stranger box, friend, apply and audit commands ----

namespace {

// Shared by both stranger lookups, so their bodies stay the same and they differ just in how they
// report the outcome.
void fillStrangerBody(im_proto::GetRecentStrangerMessageReqBody* body, const std::string& source,
                      int64_t latestStrangerVersion, int64_t earliestStrangerVersion, int32_t newUser,
                      const std::string& bizInfo) {
  body->set_source(source);
  body->set_latest_stranger_version(latestStrangerVersion);
  body->set_earliest_stranger_version(earliestStrangerVersion);
  body->set_biz_info(bizInfo);
  // Any value other than 0 or 1, for example -1, leaves the field unset, which gives callers a way
  // to say nothing about it.
  if (newUser == 0 || newUser == 1) {
    body->set_new_user(newUser);
  }
}

}  // namespace

// Sends the same command as rawGetRecentStrangerMessages but returns the response itself, so a
// server error is visible in its status_code and null covers the other failures.
std::shared_ptr<im_proto::Response> ApiManager::rawGetRecentStrangerMessagesV2(
    int32_t inboxType, const std::string& source, int64_t latestStrangerVersion, int64_t earliestStrangerVersion,
    int32_t newUser, const std::string& bizInfo) {
  logger().trace("通过2047拉取陌生人消息, earliestVersion:{}, latestVersion:{}", earliestStrangerVersion,
                 latestStrangerVersion);
  auto req = std::make_shared<im_proto::Request>();
  fillStrangerBody(req->mutable_body()->mutable_get_recent_stranger_message(), source, latestStrangerVersion,
                   earliestStrangerVersion, newUser, bizInfo);
  setInbox(*req, inboxType, im_proto::GET_RECENT_STRANGER_MESSAGE);
  return doHttpRequestSync(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetRecentStrangerMessages(
    int32_t inboxType, const std::string& source, int64_t latestStrangerVersion, int64_t earliestStrangerVersion,
    int32_t newUser, const std::string& bizInfo) {
  im_proto::Request req;
  fillStrangerBody(req.mutable_body()->mutable_get_recent_stranger_message(), source, latestStrangerVersion,
                   earliestStrangerVersion, newUser, bizInfo);
  setInbox(req, inboxType, im_proto::GET_RECENT_STRANGER_MESSAGE);
  // Printed before the envelope is filled, so the line never carries the token or the options' headers.
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(req, &json);
  logger().trace("ApiManager::rawGetRecentStrangerMessages with request: {}", json);
  // Has to stay after the log line above: sending fills in the envelope and then clears the
  // request.
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetFriendList(int32_t inboxType, int64_t cursor, int64_t limit,
                                                                bool getTotalCount) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_get_friend_list_body();
  body->set_cursor(cursor);
  body->set_limit(limit);
  body->set_get_total_count(getTotalCount);
  setInbox(req, inboxType, im_proto::GET_FRIEND_LIST);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetFriendApplyList(int32_t inboxType, int64_t cursor, int64_t limit,
                                                                     bool getTotalCount, int32_t /*status*/) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_get_friend_apply_list_body();
  body->set_cursor(cursor);
  body->set_limit(limit);
  body->set_get_total_count(getTotalCount);
  // The status argument is not used; the request always carries 0.
  body->set_status(0);
  setInbox(req, inboxType, im_proto::GET_FRIEND_APPLY_LIST);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetFriendReceiveApplyList(int32_t inboxType, int64_t cursor,
                                                                            int64_t limit, bool getTotalCount,
                                                                            int32_t /*status*/) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_get_friend_receive_apply_list_body();
  body->set_cursor(cursor);
  body->set_limit(limit);
  body->set_get_total_count(getTotalCount);
  // As in rawGetFriendApplyList, the status argument is ignored and 0 is sent.
  body->set_status(0);
  setInbox(req, inboxType, im_proto::GET_FRIEND_RECEIVE_APPLY_LIST);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawGetReplyFriendApply(int32_t inboxType,
                                                                      const std::vector<int64_t>& userIds,
                                                                      int32_t attitude, const StringMap& ext) {
  im_proto::Request req;
  auto* body = req.mutable_body()->mutable_reply_friend_apply_body();
  // The one attitude set below applies to all the ids in this request, so mixed replies need
  // separate calls.
  for (int64_t userId : userIds) {
    body->add_user_id(userId);
  }
  body->set_attitude(attitude);
  copyMap(ext, body->mutable_ext());
  setInbox(req, inboxType, im_proto::REPLY_FRIEND_APPLY);
  return sendForResult_(req);
}

Tavrin::Result<im_proto::Response> ApiManager::rawDeleteFriend(int32_t inboxType, int64_t userId) {
  im_proto::Request req;
  // The field is repeated, but this method puts a single id in it.
  req.mutable_body()->mutable_delete_friend_body()->add_user_id(userId);
  setInbox(req, inboxType, im_proto::DELETE_FRIEND);
  return sendForResult_(req);
}

void ApiManager::rawFetchConversationAuditSwitch(int32_t inboxType, int64_t convShortId, int32_t convType,
                                                 const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_get_conversation_audit_switch_body();
  body->set_conv_short_id(convShortId);
  body->set_conversation_type(convType);
  setInbox(*req, inboxType, im_proto::GET_CONVERSATION_AUDIT_SWITCH);
  doRequestWsFirst(req, callback, kFirstAttempt, kMaxWsAttempts);
}

// The map argument is accepted but not sent; the request carries the switch value and the
// conversation's ids alone.
void ApiManager::rawUpdateConversationAuditSwitch(int32_t inboxType, int64_t convShortId, int32_t convType,
                                                  bool switchOn, const StringMap& /*unused*/,
                                                  const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_update_conversation_audit_switch_body();
  body->set_conv_short_id(convShortId);
  body->set_conversation_type(convType);
  body->set_switch_status(switchOn);
  setInbox(*req, inboxType, im_proto::UPDATE_CONVERSATION_AUDIT_SWITCH);
  doRequestWsFirst(req, callback, kFirstAttempt, kMaxWsAttempts);
}

void ApiManager::rawSendNewConversationApply(int32_t inboxType, int64_t convShortId, int32_t convType,
                                             const StringMap& bizExt, const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_send_conversation_apply_body();
  body->set_conv_short_id(convShortId);
  body->set_conversation_type(convType);
  copyMap(bizExt, body->mutable_bizext());
  setInbox(*req, inboxType, im_proto::SEND_CONVERSATION_APPLY);
  doRequestWsFirst(req, callback, kFirstAttempt, kMaxWsAttempts);
}

void ApiManager::rawCheckConversationApply(int32_t inboxType, int64_t applyId, int32_t applyStatus,
                                           const StringMap& bizExt, const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_ack_conversation_apply_body();
  body->set_apply_id(applyId);
  // Checked before the cast because the typed setter takes declared values alone. Unlike
  // setEnumAsGiven, an unknown number is refused locally: the callback runs on the calling thread
  // before this method returns, and nothing is sent.
  if (!im_proto::ApplyStatusCode_IsValid(applyStatus)) {
    if (callback) {
      callback(nullptr, kApplyStatusInvalidText);
    }
    return;
  }
  body->set_apply_status(static_cast<im_proto::ApplyStatusCode>(applyStatus));
  copyMap(bizExt, body->mutable_bizext());
  setInbox(*req, inboxType, im_proto::ACK_CONVERSATION_APPLY);
  doRequestWsFirst(req, callback, kFirstAttempt, kMaxWsAttempts);
}

void ApiManager::rawFetchConversationApply(int32_t inboxType, int64_t userId, int64_t convShortId, int32_t convType,
                                           const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_get_conversation_apply_body();
  body->set_user_id(userId);
  body->set_conv_short_id(convShortId);
  body->set_conversation_type(convType);
  setInbox(*req, inboxType, im_proto::GET_CONVERSATION_APPLY);
  doRequestWsFirst(req, callback, kFirstAttempt, kMaxWsAttempts);
}

void ApiManager::rawFetchConversationApplies(int32_t inboxType, int64_t cursor, int32_t limit,
                                             const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  auto* body = req->mutable_body()->mutable_get_conversation_audit_list_body();
  body->set_cursor(cursor);
  body->set_limit(limit);
  setInbox(*req, inboxType, im_proto::GET_CONVERSATION_AUDIT_LIST);
  // Goes by HTTP with a single try, whereas rawFetchConversationApply, which asks about one user,
  // tries the socket first.
  doHttpRequest(req, callback);
}

void ApiManager::rawFetchLastApplyAndUnreadCount(int32_t inboxType, const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  // The call is made for its side effect: it marks this sub-message as present though it has no
  // fields to set. Without it the request would go out with no body for the command.
  req->mutable_body()->mutable_get_conversation_audit_unread_body();
  setInbox(*req, inboxType, im_proto::GET_CONVERSATION_AUDIT_UNREAD);
  doRequestWsFirst(req, callback, kFirstAttempt, kMaxWsAttempts);
}

void ApiManager::rawClearConversationAuditUnreadCount(int32_t inboxType, const ApiCallback& callback) {
  auto req = std::make_shared<im_proto::Request>();
  // As in the unread lookup, touching the mutable accessor is what puts the empty body into the
  // request.
  req->mutable_body()->mutable_clear_conversation_audit_unread_body();
  setInbox(*req, inboxType, im_proto::CLEAR_CONVERSATION_AUDIT_UNREAD);
  doRequestWsFirst(req, callback, kFirstAttempt, kMaxWsAttempts);
}

}  // namespace wevra
