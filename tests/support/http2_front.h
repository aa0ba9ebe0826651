#pragma once

// Starts tests/support/http2_front.js, an HTTPS server speaking HTTP/2 on 127.0.0.1 (Node.js's own http2
// module), and reads back the streams it saw. The script's path comes from the build (WEVRA_HTTP2_FRONT_JS);
// see NodeScript for the program and the server's end.

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/node_script.h"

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
  std::string action;  // refused, answered, proxied, upstream-failed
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

  static std::string NodePath() { return NodeScript::NodePath(); }
  static std::string ScriptPath() { return WEVRA_HTTP2_FRONT_JS; }

  explicit Http2Front(const Options& options) : script_(Args_(options)) {}

  bool ok() const { return script_.ok(); }
  uint16_t port() const { return script_.port(); }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }

  std::vector<FrontStream> streams() { return Parse_(script_.lines()); }
  std::vector<FrontStream> StreamsOf(const std::string& path) {
    std::vector<FrontStream> out;
    for (FrontStream& stream : streams()) {
      if (stream.path == path) out.push_back(std::move(stream));
    }
    return out;
  }
  // Waits until at least count streams of path were reported; false when the bound passed first.
  bool WaitStreams(const std::string& path, size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return script_.WaitLines(
        [&](const std::vector<std::string>& lines) {
          size_t n = 0;
          for (const FrontStream& stream : Parse_(lines)) n += stream.path == path ? 1 : 0;
          return n >= count;
        },
        limit);
  }
  // Once no stream has been open for quiet, resets every connection the server holds, so that the client's
  // next request opens a connection of its own. True once they are.
  bool DropConnections(std::chrono::milliseconds quiet) {
    const std::string tag = std::to_string(++drops_);
    return script_.Ask("drop-connections " + tag + " " + std::to_string(quiet.count()), "connections-dropped " + tag);
  }

 private:
  static std::vector<std::string> Args_(const Options& options) {
    std::vector<std::string> args = {ScriptPath(), "--cert", options.cert_file, "--key", options.key_file};
    if (options.upstream_port != 0) {
      args.insert(args.end(), {"--upstream", std::to_string(options.upstream_port)});
    }
    for (const std::string& path : options.refuse_first) {
      args.insert(args.end(), {"--refuse-first", path});
    }
    return args;
  }
  static std::vector<FrontStream> Parse_(const std::vector<std::string>& lines) {
    std::vector<FrontStream> out;
    for (const std::string& line : lines) {
      std::istringstream fields(line);
      std::string kind;
      FrontStream stream;
      if ((fields >> kind >> stream.session >> stream.stream >> stream.protocol >> stream.method >> stream.path >>
           stream.action >> stream.body) &&
          kind == "stream") {
        out.push_back(std::move(stream));
      }
    }
    return out;
  }

  NodeScript script_;
  int drops_ = 0;
};

}  // namespace wevra::test
