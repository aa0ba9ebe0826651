#pragma once

// Starts tests/support/http2_wire.js, an HTTPS server on 127.0.0.1 that writes its HTTP/2 frames by hand, so
// that it can end a request the way a broken or restarting server does; the test names what it does with the
// next streams (Plan) and reads back what it did with each. The script's path comes from the build
// (WEVRA_HTTP2_WIRE_JS); see NodeScript for the program and the server's end.

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/node_script.h"

#ifndef WEVRA_HTTP2_WIRE_JS
#define WEVRA_HTTP2_WIRE_JS ""
#endif

namespace wevra::test {

// One request stream, as the server reported it when it acted on it.
struct WireStream {
  int session = 0;  // the connection, numbered from 1
  int stream = 0;   // HTTP/2 stream id: 1 is the first request of its connection
  std::string tag;  // the plan's tag
  std::string action;
  size_t body = 0;  // request body bytes the server read
};

class Http2Wire {
 public:
  static std::string NodePath() { return NodeScript::NodePath(); }
  static std::string ScriptPath() { return WEVRA_HTTP2_WIRE_JS; }

  Http2Wire(const std::string& cert_file, const std::string& key_file)
      : script_({ScriptPath(), "--cert", cert_file, "--key", key_file}) {}

  bool ok() const { return script_.ok(); }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(script_.port()) + path;
  }

  // Every stream that opens from now on is handled by action (see the script) and reported under tag; true
  // once the server took it.
  bool Plan(const std::string& tag, const std::string& action) {
    return script_.Ask("plan " + tag + " " + action, "planned " + tag);
  }

  std::vector<WireStream> StreamsOf(const std::string& tag) { return Parse_(script_.lines(), tag); }
  // Waits until at least count streams of tag were reported; false when the bound passed first.
  bool WaitStreams(const std::string& tag, size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return script_.WaitLines([&](const std::vector<std::string>& lines) { return Parse_(lines, tag).size() >= count; },
                             limit);
  }

 private:
  static std::vector<WireStream> Parse_(const std::vector<std::string>& lines, const std::string& tag) {
    std::vector<WireStream> out;
    for (const std::string& line : lines) {
      std::istringstream fields(line);
      std::string kind;
      WireStream stream;
      if ((fields >> kind >> stream.session >> stream.stream >> stream.tag >> stream.action >> stream.body) &&
          kind == "stream" && stream.tag == tag) {
        out.push_back(std::move(stream));
      }
    }
    return out;
  }

  NodeScript script_;
};

}  // namespace wevra::test
