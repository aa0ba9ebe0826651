// The local IM server program, for the demo host and the end-to-end tests: listens on 127.0.0.1 until
// interrupted. Usage: wevra_im_server [--tls-cert FILE --tls-key FILE] [port [seed.json]]
// The first line of its output is the port; with TLS files a second line gives the TLS port, which serves
// the same routes (the web relation route among them) over https and wss.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/server/im_server.h"

namespace {

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--tls-cert FILE --tls-key FILE] [port [seed.json]]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  wevra::tools::ImServerOptions options;
  std::vector<std::string> positional;
  std::string cert_file;
  std::string key_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--tls-cert" || arg == "--tls-key") && i + 1 < argc) {
      (arg == "--tls-cert" ? cert_file : key_file) = argv[++i];
    } else if (arg.starts_with("--")) {
      return usage(argv[0]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() > 2 || cert_file.empty() != key_file.empty()) return usage(argv[0]);
  if (!positional.empty()) {
    char* end = nullptr;
    long port = std::strtol(positional[0].c_str(), &end, 10);
    if (end == positional[0].c_str() || *end != '\0' || port < 0 || port > 65535) return usage(argv[0]);
    options.port = static_cast<uint16_t>(port);
  }
  if (!cert_file.empty()) {
    if (!readFile(cert_file, &options.tls_cert_pem) || !readFile(key_file, &options.tls_key_pem)) {
      std::fprintf(stderr, "cannot read the TLS files\n");
      return 1;
    }
    options.tls_on_second_port = true;
  }
  // Blocked before the io threads start, so they inherit the mask and only sigwait below sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  wevra::tools::ImServer server;
  if (positional.size() == 2) {
    std::string seed;
    if (!readFile(positional[1], &seed)) {
      std::fprintf(stderr, "cannot read the seed file %s\n", positional[1].c_str());
      return 1;
    }
    auto seeded = server.control("POST", "/__control/seed", seed);
    if (seeded.status != 200) {
      std::fprintf(stderr, "bad seed file: %s\n", seeded.body.c_str());
      return 1;
    }
  } else {
    // Demo users: the credential is what the host puts into its options as token or cookie.
    server.store().addUser(1, "demo-token-1");
    server.store().addUser(2, "demo-token-2");
    server.store().addConversation({"0:1:1:2", 1, 1, 0, {1, 2}});
  }
  auto port = server.start(options);
  if (!port.ok()) {
    std::fprintf(stderr, "cannot start: %s\n", port.desc().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(*port));
  if (server.tlsPort() != 0) std::printf("%u\n", static_cast<unsigned>(server.tlsPort()));
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop();
  return 0;
}
