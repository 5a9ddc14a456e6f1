#pragma once
// A program of the system run as its own process, the way a user or a server starts it: its
// environment set, its standard input fed by the test, its output collected line by line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xvc::test {

class ChildProcess {
public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    m_reader = std::thread([this] { Read(); });
  }
  ~ChildProcess() {
    Kill();
    if (m_reader.joinable()) m_reader.join();
    if (m_stdin >= 0) close(m_stdin);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  void Send(const std::string& line) {
    std::string text = line + "\n";
    if (m_stdin >= 0 && write(m_stdin, text.data(), text.size()) < 0) {}
  }
  // Waits (at most `seconds`) for a line containing `part`; true when it came.
  bool WaitFor(const std::string& part, int seconds = 10) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const std::string& l : m_lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  // Waits (at most `seconds`) until `times` lines contain `part`; true when they came.
  bool WaitForCount(const std::string& part, size_t times, int seconds = 10) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
      size_t n = 0;
      for (const std::string& l : m_lines) n += l.find(part) != std::string::npos;
      return n >= times;
    });
  }
  size_t Count(const std::string& part) {
    std::lock_guard lock(m_lock);
    size_t n = 0;
    for (const std::string& l : m_lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string Output() {
    std::lock_guard lock(m_lock);
    std::string all;
    for (const std::string& l : m_lines) all += l + "\n";
    return all;
  }
  // The exit status, waiting at most `seconds`; -1 when it is still running.
  int Wait(int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // SIGTERM; a second one when it has not ended within a second (a host drains on the first,
  // and its calls in progress would hold it up to its wait limit), then SIGKILL.
  void Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    if (Wait(1) == -1) {
      kill(m_pid, SIGTERM);
      if (Wait(10) == -1) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
    }
    m_pid = -1;
  }

private:
  void Read() {
    std::string partial;
    char buffer[4096];
    ssize_t n;
    while ((n = read(m_stdout, buffer, sizeof buffer)) > 0) {
      partial.append(buffer, size_t(n));
      size_t end;
      std::lock_guard lock(m_lock);
      while ((end = partial.find('\n')) != std::string::npos) {
        m_lines.push_back(partial.substr(0, end));
        partial.erase(0, end + 1);
      }
      m_changed.notify_all();
    }
    close(m_stdout);
  }

  pid_t m_pid = -1;
  int m_stdin = -1, m_stdout = -1;
  std::thread m_reader;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
};

}  // namespace xvc::test
