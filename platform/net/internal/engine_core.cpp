#include "platform/net/internal/engine_core.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/logger.h"
#include "platform/net/internal/url_util.h"

namespace halvane::internal {

namespace {

// How long the transport thread sleeps when nothing happens; commands and traffic wake it earlier.
constexpr int kIdlePollMs = 1000;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ErrorCode MapCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorCode::kHostnameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return ErrorCode::kConnectionRefused;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorCode::kTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorCode::kTlsFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return ErrorCode::kConnectionClosed;
    default:
      return ErrorCode::kOther;
  }
}

// What libcurl says, in its information text, when it sends a request again because the server reset its
// HTTP/2 stream with REFUSED_STREAM before any answer byte: the one reason it names for a second start.
constexpr std::string_view kRefusedStreamRetryText = "REFUSED_STREAM, retrying a fresh connect";

}  // namespace

Error MakeError(ErrorCode code, int32_t internal_error_code, const char* message) noexcept {
  Error error;
  error.error_code = code;
  error.internal_error_code = internal_error_code;
  try {
    error.message = message;
  } catch (...) {
    // The code alone still tells the caller what happened.
  }
  return error;
}

struct EngineCore::Transfer {
  uint64_t id = 0;
  TransferSpec request;
  std::shared_ptr<TransferSink> sink;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // The response being received; a 1xx response starts it over.
  std::vector<HttpHeader> response_headers;
  std::string status_text;
  uint64_t body_bytes = 0;
  // Why the transport itself ended the transfer, when it did.
  bool too_large = false;
  bool replay_refused = false;
  bool sink_threw = false;
  // What the request's starts saw (see OnRequestStart).
  int requests_started = 0;
  bool refusal_named = false;  // libcurl named a refused stream as the reason to start again
  bool refused_retry_taken = false;
  bool answer_began = false;

  ~Transfer() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(header_list);
  }

  // Nothing may unwind through libcurl: a callback that throws ends its transfer instead.
  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    try {
      return HeaderLine_(self, data, size * count);
    } catch (...) {
      self->sink_threw = true;
      return 0;
    }
  }

  static size_t HeaderLine_(Transfer* self, char* data, size_t length) {
    self->answer_began = true;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 0) {
        UrlResponseInfo info;
        info.url = self->request.url;
        info.http_status_code = static_cast<int32_t>(code);
        info.http_status_text = self->status_text;
        info.all_headers = std::move(self->response_headers);
        self->sink->OnTransferHeaders(self->request.hop, std::move(info));
      }
      self->response_headers.clear();
      self->status_text.clear();
    } else if (line.starts_with("HTTP/")) {
      self->response_headers.clear();
      self->status_text.clear();
      // "HTTP/1.1 200 OK": the reason phrase follows the second blank; HTTP/2 has none.
      size_t first = line.find(' ');
      size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
      if (second != std::string_view::npos) {
        self->status_text = std::string(line.substr(second + 1));
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      self->response_headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
    }
    return length;
  }

  static size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t length = size * count;
    // libcurl hands over decoded bytes, so the bound holds whatever the content encoding inflates to.
    if (length > kMaxResponseBodyBytes - self->body_bytes) {
      self->too_large = true;
      return 0;
    }
    self->body_bytes += length;
    self->answer_began = true;
    try {
      self->sink->OnTransferData(self->request.hop, data, length);
    } catch (...) {
      self->sink_threw = true;
      return 0;
    }
    return length;
  }

  // libcurl's information text, looked at only for the reason to start again. It carries credentials: in
  // verbose mode libcurl 7.88.1 writes every HTTP/2 request header into it as a line of its own
  // ("h2h3 [authorization: ...]", the cookies, the token header), and a debug callback gets every header and
  // body byte besides. None of it may ever be logged, copied or kept; one comparison per line of text.
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) noexcept {
    if (type != CURLINFO_TEXT) {
      return 0;
    }
    std::string_view text(data, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    if (text == kRefusedStreamRetryText) {
      static_cast<Transfer*>(user)->refusal_named = true;
    }
    return 0;
  }

  // libcurl starts a request again, on a new connection, after a kept connection ended the request before any
  // answer byte, whatever ended it, and after the server reset its HTTP/2 stream with REFUSED_STREAM, which by
  // the protocol means the server did not process it. Most commands carry nothing a server could recognise a
  // repeat by, so only the refusal is sent again, once; every other second start fails the request as one
  // that got no answer.
  // Nothing the attempt leaves behind tells the two apart (a connection that dies under a request often ends
  // it with no error text, just as a refusal does); libcurl's own text does: it names the refusal, once the
  // request went out on a connection opened for it. On a kept connection its retry of the kept connection
  // comes first and says nothing of a refusal, so a stream refused there fails the request too: never sent
  // twice comes before sent again.
  // A pooled connection found dead before the request was written is replaced before this runs, so that
  // case still sends once.
  static int OnRequestStart(void* user, char*, char*, int, int) noexcept {
    auto* self = static_cast<Transfer*>(user);
    const bool refused = std::exchange(self->refusal_named, false);
    if (++self->requests_started == 1) {
      return CURL_PREREQFUNC_OK;
    }
    if (refused && !self->refused_retry_taken && !self->answer_began) {
      self->refused_retry_taken = true;
      return CURL_PREREQFUNC_OK;
    }
    self->replay_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // What ended the transfer when libcurl reports a failure the transport caused itself.
  Error DoneError(CURLcode result) const noexcept {
    if (too_large) {
      Error error = MakeError(ErrorCode::kResponseTooLarge, CURLE_FILESIZE_EXCEEDED, "response body exceeds ");
      try {
        error.message += std::to_string(kMaxResponseBodyBytes) + " bytes";
      } catch (...) {
      }
      return error;
    }
    if (replay_refused) {
      return MakeError(ErrorCode::kConnectionClosed, CURLE_GOT_NOTHING, "connection closed before any answer");
    }
    if (sink_threw) {
      return MakeError(ErrorCode::kCallbackFailed, CURLE_WRITE_ERROR, "receiving the response failed");
    }
    return MakeError(MapCurlCode(result), static_cast<int32_t>(result),
                     error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result));
  }
};

std::shared_ptr<EngineCore> EngineCore::Start(const EngineParams& params) {
  GlobalInitOnce();
  EngineParams effective = params;
  // The system store is the one OpenSSL-based programs share, which a deployment may point elsewhere
  // with SSL_CERT_FILE; libcurl reads only its built-in bundle path, so the long connection and HTTP
  // would otherwise trust different things.
  if (effective.ca_file.empty()) {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      effective.ca_file = file;
    }
  }
  std::shared_ptr<EngineCore> core(new EngineCore(effective));
  core->multi_ = curl_multi_init();
  if (core->multi_ == nullptr) {
    return nullptr;
  }
  core->thread_ = std::thread([raw = core.get()] { raw->Run_(); });
  return core;
}

EngineCore::EngineCore(const EngineParams& params) : params_(params) {}

EngineCore::~EngineCore() {
  Shutdown();
  if (multi_ != nullptr) {
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
  }
}

Error EngineCore::ShutDownError() noexcept {
  return MakeError(ErrorCode::kEngineShutDown, CURLE_ABORTED_BY_CALLBACK, "network engine shut down");
}

uint64_t EngineCore::Submit(TransferSpec request, std::shared_ptr<TransferSink> sink) {
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  transfer->sink = std::move(sink);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      return 0;
    }
    transfer->id = next_id_++;
    commands_.push_back(Command{Command::Kind::kAdd, transfer->id, transfer});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  return transfer->id;
}

void EngineCore::Abort(uint64_t id) noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      return;
    }
    try {
      commands_.push_back(Command{Command::Kind::kAbort, id, nullptr});
    } catch (...) {
      // The sink has given the transfer up and ignores what else it hears of it.
      return;
    }
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void EngineCore::Shutdown() {
  std::lock_guard<std::mutex> join_lock(join_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  if (!thread_.joinable()) {
    return;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  thread_.join();
}

void EngineCore::Run_() {
  auto* multi = static_cast<CURLM*>(multi_);
  // Nothing here may need memory to go on: without it a transfer fails, and the thread serves the others.
  std::vector<Command> commands;
  while (true) {
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      commands.swap(commands_);
      stopping = stopping_;
    }
    for (auto& command : commands) {
      if (command.kind == Command::Kind::kAdd) {
        AddTransfer_(command.transfer);
      } else {
        RemoveTransfer_(command.id);
      }
    }
    commands.clear();
    if (stopping) {
      break;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = message->easy_handle;
      CURLcode result = message->data.result;
      std::shared_ptr<Transfer> transfer;
      for (auto it = active_.begin(); it != active_.end(); ++it) {
        if (it->second->easy == easy) {
          transfer = it->second;
          active_.erase(it);
          break;
        }
      }
      curl_multi_remove_handle(multi, easy);
      if (!transfer) {
        continue;
      }
      Error error;
      if (result != CURLE_OK) {
        error = transfer->DoneError(result);
        try {
          Tavrin::log(Tavrin::LogLevel::Debug, "halvane transfer failed, url: {}, code: {}, error: {}",
                      RedactUrl(transfer->request.url), error.internal_error_code, error.message);
        } catch (...) {
          // Formatting the line needs memory; the transfer ends without it.
        }
      }
      transfer->sink->OnTransferDone(transfer->request.hop, error);
    }
    curl_multi_poll(multi, nullptr, 0, kIdlePollMs, nullptr);
  }
  FinishTransfers_();
}

void EngineCore::AddTransfer_(const std::shared_ptr<Transfer>& transfer) {
  int result = CURLE_OUT_OF_MEMORY;
  try {
    result = SetUpTransfer_(transfer);
  } catch (...) {
    // Out of memory while setting the transfer up; libcurl never had it.
  }
  if (result != CURLE_OK) {
    transfer->sink->OnTransferDone(transfer->request.hop,
                                   MakeError(ErrorCode::kOther, result, "cannot start a transfer"));
  }
}

int EngineCore::SetUpTransfer_(const std::shared_ptr<Transfer>& transfer) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    return CURLE_OUT_OF_MEMORY;
  }
  transfer->easy = easy;
  const TransferSpec& request = transfer->request;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects go back to the caller, which decides and strips credentials when the origin changes.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!params_.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, params_.ca_file.c_str());
  }
  if (!params_.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, params_.user_agent.c_str());
  }
  // The encodings the servers use; whatever a body inflates to counts against the body bound.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.timeout_ms > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::OnRequestStart);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
  // The information text reaches the debug callback only in verbose mode; with the callback set, nothing of
  // it goes anywhere else (without it, libcurl would write it, credentials and all, to standard error).
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.has_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }

  for (const auto& header : request.headers) {
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
  }
  // Bodies go out at once; waiting for "100 Continue" only adds a round trip.
  transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);

  // Registered first: once libcurl has the handle, nothing may fail before the transfer is known here.
  auto slot = active_.emplace(transfer->id, transfer).first;
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK) {
    active_.erase(slot);
    return CURLE_FAILED_INIT;
  }
  return CURLE_OK;
}

void EngineCore::RemoveTransfer_(uint64_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) {
    return;
  }
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), it->second->easy);
  active_.erase(it);
}

void EngineCore::FinishTransfers_() {
  auto active = std::move(active_);
  active_.clear();
  const Error shut_down = ShutDownError();
  for (auto& [id, transfer] : active) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), transfer->easy);
    transfer->sink->OnTransferDone(transfer->request.hop, shut_down);
  }
}

}  // namespace halvane::internal
