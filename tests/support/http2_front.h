#pragma once

// Starts tests/support/http2_front.js, an HTTPS server speaking HTTP/2 on 127.0.0.1 (Node.js's own http2
// module), and reads back the streams it saw. The program and the script come from the build
// (WEVRA_NODE, WEVRA_HTTP2_FRONT_JS); without node at either place or on PATH, NodePath() is empty and the test
// skips. The server ends with this object (its standard input closes, then SIGTERM).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef WEVRA_NODE
#define WEVRA_NODE ""
#endif
#ifndef WEVRA_HTTP2_FRONT_JS
#define WEVRA_HTTP2_FRONT_JS ""
#endif

namespace wevra::test {

// One request stream as the server reported it.
struct FrontStream {
  int session = 0;       // the connection, numbered from 1
  int stream = 0;        // HTTP/2 stream id; 0 for HTTP/1.1
  std::string protocol;  // "2.0" or "1.1"
  std::string method;
  std::string path;
  std::string action;  // refused, answered, proxied, reset, goaway, dropped, upstream-failed
  size_t body = 0;     // request body bytes the server read
};

class Http2Front {
 public:
  struct Options {
    std::string cert_file;
    std::string key_file;
    uint16_t upstream_port = 0;             // pass other paths on to 127.0.0.1:port over HTTP/1.1
    std::vector<std::string> refuse_first;  // paths whose first HTTP/2 stream is refused
  };

  // The node program to run, or empty when there is none.
  static std::string NodePath() {
    std::vector<std::string> candidates = {WEVRA_NODE};
    if (const char* path = std::getenv("PATH")) {
      std::stringstream dirs(path);
      for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty()) {
          candidates.push_back(dir + "/node");
          candidates.push_back(dir + "/nodejs");
        }
      }
    }
    for (const std::string& candidate : candidates) {
      if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    return {};
  }
  static std::string ScriptPath() { return WEVRA_HTTP2_FRONT_JS; }

  explicit Http2Front(const Options& options) {
    const std::string node = NodePath();
    std::vector<std::string> args = {node, ScriptPath(), "--cert", options.cert_file, "--key", options.key_file};
    if (options.upstream_port != 0) {
      args.insert(args.end(), {"--upstream", std::to_string(options.upstream_port)});
    }
    for (const std::string& path : options.refuse_first) {
      args.insert(args.end(), {"--refuse-first", path});
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    if (node.empty() || ::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    output_ = ::fdopen(out[0], "r");
    if (output_ == nullptr) {
      ::close(out[0]);
      return;
    }
    char first[64];
    if (std::fgets(first, sizeof(first), output_) != nullptr) {
      port_ = static_cast<uint16_t>(std::strtoul(first, nullptr, 10));
    }
    reader_ = std::thread([this] { Read_(); });
  }

  ~Http2Front() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (output_ != nullptr) std::fclose(output_);
  }
  Http2Front(const Http2Front&) = delete;
  Http2Front& operator=(const Http2Front&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<FrontStream> streams() {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_;
  }
  std::vector<FrontStream> StreamsOf(const std::string& path) {
    std::vector<FrontStream> out;
    for (FrontStream& stream : streams()) {
      if (stream.path == path) out.push_back(std::move(stream));
    }
    return out;
  }
  // Waits until at least count streams of path were reported; false when the bound passed first.
  bool WaitStreams(const std::string& path, size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const FrontStream& stream : streams_) n += stream.path == path ? 1 : 0;
      return n >= count;
    });
  }

 private:
  void Read_() {
    char line[4096];
    while (std::fgets(line, sizeof(line), output_) != nullptr) {
      std::istringstream fields(line);
      std::string kind;
      FrontStream stream;
      if (!(fields >> kind >> stream.session >> stream.stream >> stream.protocol >> stream.method >> stream.path >>
            stream.action >> stream.body) ||
          kind != "stream") {
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        streams_.push_back(std::move(stream));
      }
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* output_ = nullptr;
  uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FrontStream> streams_;
};

}  // namespace wevra::test
