#pragma once
// A child process (the real rovel-server) with its standard output collected line by line.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rovel::test {

class ChildProcess {
 public:
  // Starts `binary` with the current environment plus `env` (a value of nullopt unsets).
  ChildProcess(const std::string& binary,
               const std::map<std::string, std::optional<std::string>>& env);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until a line containing `text` has been printed; returns that line.
  std::optional<std::string> waitForLine(const std::string& text,
                                         std::chrono::milliseconds timeout);
  std::vector<std::string> lines();
  // All output so far as one text.
  std::string output();
  void signal(int sig);
  // The exit status, or nullopt if it did not end in time (or ended by a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool eof_ = false;
  std::thread reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// A connected socket to 127.0.0.1:port (5 s receive timeout), or -1.
int connectLoopback(int port);
// True when something accepts connections on 127.0.0.1:port.
bool portOpen(int port);
// A minimal HTTP/1.1 GET over loopback: returns the whole raw answer ("" on failure).
std::string httpGet(int port, const std::string& path, const std::string& extraHeaders = "");

}  // namespace rovel::test
