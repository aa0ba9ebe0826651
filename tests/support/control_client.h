#pragma once

// Drives the local IM server from a test without its schemas or classes: the server program started on an
// ephemeral port (ServerProcess) and its control channel, JSON over plain HTTP under "/__control/"
// (ControlClient). Records come and go in the schemas' JSON form under their field names (64-bit integers
// as plain numbers on the way out; numbers or quoted numbers on the way in).
//
//   POST seed        {"users":[{"id":1,"token":"t1"}], "conversations":[{"id","short_id","type","inbox_type",
//                     "members":[..],"name","ticket","owner"}], "members":[{"conversation_id","user_id"}],
//                     "messages":[<message>], "relations":[<relations>], "settings":{..}}  (nothing is pushed)
//   POST message     <message>: stored as sent by "sender" and pushed to the members' long connections.
//                     <message> = MessageBody fields ("conversation_id", "sender", "message_type" (7 when
//                     absent), "content", "ext", "create_time", ...) plus "client_message_id", "to":[user ids]
//                     (store and push for these members only), "push": false, and push shaping: "notify":
//                     {NewMessageNotify fields to overwrite, e.g. "previous_conversation_version",
//                     "badge_count", "need_pull"}, "inbox_type", "omit":["body.has_new_message_notify.message",
//                     "inbox_type", ...]. Types from 50000 up go into the command stream (cmd_message_index).
//   POST messages    {"messages":[<message>...]}: each as by "message", in order, in one exchange ->
//                     {"messages":[stored...]}
//   POST push        {"user_id" | "user_ids", one of "response" (a whole Response), "notify" (cmd 500 around a
//                     NewMessageNotify) or "p2p" (cmd 504 around a NewP2PMessageNotify), "inbox_type", "omit"}
//   POST repush      {"user_id"}: the user's last push again, byte for byte
//   POST frame       {"user_id" | "user_ids", "service", "method", "payload", "payload_encoding", "payload_type",
//                     "headers":[{"key","value"}]}: one long-connection frame of any kind (business, foreign)
//   POST override    {"cmd", "transport":"any|ws|http", "device_id" (only the requests naming that device),
//                     "inbox_type" (only the requests naming that inbox), "omit":["body.get_user_message.cmd_messages",
//                     ...] (fields cleared from the handled answer),
//                     "action":"answer|silent|drop|handle_then_drop" (handled,
//                     then the connection closed unanswered), "gzip_zeros" (HTTP: a gzip answer inflating to that
//                     many zero bytes, the request not handled), "status_code",
//                     "error_desc", "no_body", "body":{ResponseBody fields}, "check_code", "check_message",
//                     "filtered_content", "delay_ms" (handled and answered that much later),
//                     "zero_byte_answer" (an answer of no bytes, the request not handled), "cursor_step" (301:
//                     next_cursor = anchor + step), "times"}  or  {"route":"relation", "status", "raw_body", "action",
//                     "times", "generated_contacts" (a last page of that many made-up contacts, each entry "entry_bytes"
//                     long), "gzip" (the body gzip-encoded)}; "times" -1 (the default) until cleared; "hold": true
//                     (handled and pushed as usual, the answer kept until a release names its command);
//                     "hold_request": true (the request itself waits unhandled until a release names its command,
//                     then is handled and answered). Answers
//                     that cost memory to read:
//                     "empty_entries":{"field": "<body field>.<record field>...<repeated record field>", "count"}
//                     (the answer's body gains that many empty entries of the field, on either transport),
//                     "gzip_padded" (HTTP: handled, then answered gzip-compressed, padded after the answer with
//                     an unknown field of zeros to that many bytes once inflated)
//   POST release     {"cmd", "user_id" (every user when absent)}: the held answers go out, in order -> {"released"}
//   POST overrides/clear, observed/clear
//   GET  observed    {"requests":[{"transport":"ws|http|web","cmd","sequence_id","user_id","method","target",
//                     "headers":{..},"body":{Request fields}}]}
//   POST settings    {"recall_window_ms", "page_limit", "relation_page_limit"}
//   POST relations   {"user_id", "replace": bool, "relations":[{"time", "contact":{..}}]}
//   POST member_state {"read_indexes":[{"conversation_id","user_id","read_index","min_index"}],
//                     "member_profiles":[{"conversation_id","user_id","alias","sec_uid"}]} (also seed keys)
//   POST drop        {"user_id"};  GET connections?user_id=N;  GET messages?conversation_id=X
//   POST long_connection {"accept": bool}: while false every long-connection upgrade is refused (open ones stay)
//   POST read_state  {"conversation_id", "user_id", "read_index", "read_index_v2", "read_badge_count", "badge_count"}:
//                     a member's read state (and badge count when given);  GET read_state?conversation_id=X&user_id=N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace wevra::test {

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection refused, closed early)
  std::string body;
};

// One HTTP/1.1 exchange with 127.0.0.1:port on a fresh connection that the server closes after the answer.
inline HttpAnswer httpExchange(uint16_t port, const std::string& method, const std::string& target,
                               const std::string& body, const std::vector<std::string>& extra_headers = {}) {
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return answer;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& header : extra_headers) request += header + "\r\n";
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return answer;
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[16384];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return answer;
  answer.status = std::atoi(raw.c_str() + 9);
  answer.body = raw.substr(head_end + 4);
  return answer;
}

class ControlClient {
 public:
  explicit ControlClient(uint16_t port = 0) : port_(port) {}

  // The answer's JSON; {"error": ...} with last_status() other than 200 when the call failed.
  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nlohmann::json::object()) {
    HttpAnswer answer = httpExchange(port_, method, "/__control/" + path, method == "GET" ? "" : body.dump());
    last_status_ = answer.status;
    if (answer.status == 0) return {{"error", "no answer from the control channel"}};
    nlohmann::json parsed = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    return parsed.is_discarded() ? nlohmann::json{{"error", answer.body}} : parsed;
  }
  nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    return call("POST", path, body);
  }
  nlohmann::json get(const std::string& path) { return call("GET", path); }
  int last_status() const { return last_status_; }

  nlohmann::json seed(const nlohmann::json& seed) { return post("seed", seed); }
  // The stored message (server ids, indexes, version) under "message".
  nlohmann::json message(const nlohmann::json& message) { return post("message", message); }
  nlohmann::json push(const nlohmann::json& push) { return post("push", push); }
  bool repush(int64_t user_id) { return post("repush", {{"user_id", user_id}}).value("ok", false); }
  bool override(const nlohmann::json& answer_override) {
    post("override", answer_override);
    return last_status_ == 200;
  }
  void clearOverrides() { post("overrides/clear"); }
  // Sends the answers a "hold" override kept for a command (of one user, or of all); how many.
  size_t release(int32_t cmd, std::optional<int64_t> user_id = std::nullopt) {
    nlohmann::json body = {{"cmd", cmd}};
    if (user_id) body["user_id"] = *user_id;
    return post("release", body).value("released", size_t{0});
  }
  nlohmann::json observed() { return get("observed").value("requests", nlohmann::json::array()); }
  // Observed requests of one command (0: the web routes).
  std::vector<nlohmann::json> observedOf(int32_t cmd) {
    std::vector<nlohmann::json> found;
    for (const auto& request : observed()) {
      if (request.value("cmd", -1) == cmd) found.push_back(request);
    }
    return found;
  }
  void clearObserved() { post("observed/clear"); }
  size_t connections(int64_t user_id) {
    return get("connections?user_id=" + std::to_string(user_id)).value("count", size_t{0});
  }
  void drop(int64_t user_id) { post("drop", {{"user_id", user_id}}); }
  nlohmann::json messages(const std::string& conversation_id) {
    std::string escaped;
    for (unsigned char c : conversation_id) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      escaped += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return get("messages?conversation_id=" + escaped).value("messages", nlohmann::json::array());
  }
  void settings(const nlohmann::json& settings) { post("settings", settings); }
  void relations(const nlohmann::json& relations) { post("relations", relations); }

  // Polls until `done` holds for the observed requests; false when the limit passed first.
  bool waitForObserved(const std::function<bool(const nlohmann::json&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return eventually([&] { return done(observed()); }, limit, kPollInterval);
  }
  bool waitForConnections(int64_t user_id, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return eventually([&] { return connections(user_id) == count; }, limit, kPollInterval);
  }

 private:
  // Each look at the server is a request of its own: every 20 ms is often enough.
  static constexpr std::chrono::milliseconds kPollInterval{20};

  uint16_t port_;
  int last_status_ = 0;
};

// A self-signed certificate for 127.0.0.1 written under `dir` as cert.pem and key.pem: the server's TLS port
// serves it and a library instance trusts it through SSL_CERT_FILE. False when openssl failed.
inline bool writeLocalCertificate(const std::string& dir, std::string& cert, std::string& key) {
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The server program on ephemeral ports, stopped (SIGTERM, then waited for) with this object.
class ServerProcess {
 public:
  struct Options {
    std::string seed_file;      // JSON of the seed call
    std::string tls_cert_file;  // both set: a second port serves the same routes over TLS
    std::string tls_key_file;
  };

  // The program: $WEVRA_IM_SERVER, else bin/wevra_im_server next to the library dir the tests are given.
  static std::string programPath() {
    if (const char* explicit_path = std::getenv("WEVRA_IM_SERVER")) return explicit_path;
    const char* dir = std::getenv("WEVRA_LIB_DIR");
    return std::string(dir ? dir : ".") + "/../bin/wevra_im_server";
  }

  ServerProcess() : ServerProcess(Options{}) {}
  explicit ServerProcess(const Options& options) {
    const std::string program = programPath();
    std::vector<std::string> args = {program};
    if (!options.tls_cert_file.empty()) {
      args.insert(args.end(), {"--tls-cert", options.tls_cert_file, "--tls-key", options.tls_key_file});
    }
    args.push_back("0");
    if (!options.seed_file.empty()) args.push_back(options.seed_file);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    if (in == nullptr) {
      ::close(out[0]);
      return;
    }
    unsigned value = 0;
    if (std::fscanf(in, "%u", &value) == 1) port_ = static_cast<uint16_t>(value);
    if (!options.tls_cert_file.empty() && std::fscanf(in, "%u", &value) == 1) tls_port_ = static_cast<uint16_t>(value);
    std::fclose(in);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  uint16_t tlsPort() const { return tls_port_; }
  ControlClient control() const { return ControlClient(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
};

}  // namespace wevra::test
