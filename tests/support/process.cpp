/*
 * Runs a test binary as a child process and collects what it prints. The constructor merges
 * environment overrides into the inherited environment, spawns the binary with stdout and stderr
 * on one pipe, and starts a reader thread that appends to text_ under mu_ and signals cv_.
 * waitForLine, lines and output read that shared buffer, wait reaps the child, and the destructor
 * kills a child not yet reaped before joining the reader. Free functions probe and talk to
 * loopback ports.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace rovel::test {

ChildProcess::ChildProcess(const std::string& binary,
                           const std::map<std::string, std::optional<std::string>>& env) {
  // Inherited entries are split at the first '=', so values may contain '='; a nullopt override
  // removes the variable, and any other value sets it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> flat;
  for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into flat, which must stay alive until posix_spawn has used it.
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both stdout and stderr go to the pipe's write end, and the child does not keep the read end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string bin = binary;
  char* argv[] = {bin.data(), nullptr};
  int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so the reader sees EOF once the child has closed its copies.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + strerror(rc));
  }
  reader_ = std::thread([this, fd = fds[0]] { readLoop(fd); });
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    // Killing and reaping before the join lets the pipe reach EOF, so the reader thread can end.
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::readLoop(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // Appends and notifies under the lock, so waitForLine's predicate sees each chunk.
    std::lock_guard lock(mu_);
    text_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& text,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // Rechecks the whole buffer on each wake-up and returns the full line holding text: with
  // "a\nready on 80\nb" buffered and text "ready", the result is "ready on 80". It returns nullopt
  // at EOF without a match, or on timeout.
  cv_.wait_for(lock, timeout, [&] {
    auto at = text_.find(text);
    if (at != std::string::npos) {
      auto begin = text_.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      auto end = text_.find('\n', at);
      found = text_.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      return true;
    }
    return eof_;
  });
  return found;
}

std::vector<std::string> ChildProcess::lines() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  // A trailing newline yields no empty last line, while "a\n\nb" gives a, an empty line and b.
  while (start < text_.size()) {
    auto nl = text_.find('\n', start);
    if (nl == std::string::npos) nl = text_.size();
    out.push_back(text_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string ChildProcess::output() {
  std::lock_guard lock(mu_);
  return text_;
}

void ChildProcess::signal(int sig) {
  kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Polls every 20 ms without blocking; after reaping, it joins the reader so the output is
  // complete. It returns the exit status for a normal exit, and nullopt for death by a signal, a
  // timeout, or a child already reaped.
  while (!reaped_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (reader_.joinable()) reader_.join();
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Binds port 0 so the kernel assigns a port, reads it back and releases it for the caller to bind.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

int connectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  // A 5 s receive timeout keeps later reads from blocking forever.
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

bool portOpen(int port) {
  int s = connectLoopback(port);
  if (s < 0) return false;
  close(s);
  return true;
}

std::string httpGet(int port, const std::string& path, const std::string& extraHeaders) {
  int s = connectLoopback(port);
  if (s < 0) return "";
  // Connection: close makes the server end the connection, which is what ends the read loop; the
  // raw response is returned with its status line and headers, or "" if connecting or sending
  // fails.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    extraHeaders + "\r\n";
  if (send(s, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
    close(s);
    return "";
  }
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(s);
  return out;
}

}  // namespace rovel::test
