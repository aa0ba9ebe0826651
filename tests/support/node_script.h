#pragma once

// Runs one of the tests' Node.js servers as a child process. The script prints the port it listens on as its
// first line; every later line is kept, in order, for the test to read and wait on. Lines sent go to its
// standard input, whose closing ends it (this object closes it, then sends SIGTERM). The node program comes
// from the build (WEVRA_NODE) or PATH; without one, NodePath() is empty and the tests that need it skip.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef WEVRA_NODE
#define WEVRA_NODE ""
#endif

namespace wevra::test {

class NodeScript {
 public:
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

  // args: the script, then its arguments.
  explicit NodeScript(std::vector<std::string> args) {
    const std::string node = NodePath();
    args.insert(args.begin(), node);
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

  ~NodeScript() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (output_ != nullptr) std::fclose(output_);
  }
  NodeScript(const NodeScript&) = delete;
  NodeScript& operator=(const NodeScript&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Sends command and waits until the script prints the line answer.
  bool Ask(const std::string& command, const std::string& answer) {
    return Send(command) && WaitLines([&](const std::vector<std::string>& lines) {
             for (const std::string& line : lines) {
               if (line == answer) return true;
             }
             return false;
           });
  }

  // The lines printed after the port, without their line ends.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Waits until done holds for the lines printed so far; false when the bound passed first.
  bool WaitLines(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(lines_); });
  }

 private:
  void Read_() {
    char line[4096];
    while (std::fgets(line, sizeof(line), output_) != nullptr) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(std::move(text));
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
  std::vector<std::string> lines_;
};

}  // namespace wevra::test
