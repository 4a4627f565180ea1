// The SMTP server of the mailer's tests (smtp_test_server.py, on aiosmtpd) as a child process:
// started on loopback with the given options, its JSON event lines collected by a reader
// thread, stopped when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "Process.h"
#include <vector>

class TSmtpTestServer {
 public:
  explicit TSmtpTestServer(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"/usr/bin/python3", LM_SOURCE_DIR "/tests/service/smtp_test_server.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    FPid = fork();
    if (FPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // no server outlives a test that died
      dup2(out[1], 1);
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(out[1]);
    FReader = std::thread([this, fd = out[0]] { Read(fd); });
    const nlohmann::json ready = WaitEvent("ready", 20000);
    if (ready.is_null()) throw std::runtime_error("the SMTP test server did not start");
    FPort = ready["port"].get<int>();
  }

  ~TSmtpTestServer() {
    if (FPid > 0) {
      SignalProcess(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    FReader.join();
  }

  int Port() const { return FPort; }

  // The n-th event (from 0) with this name once it has come, or null after timeoutMs.
  nlohmann::json WaitEvent(const std::string& name, int timeoutMs = 10000, size_t n = 0) {
    std::unique_lock<std::mutex> lock(FLock);
    nlohmann::json found;
    FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      size_t seen = 0;
      for (const nlohmann::json& e : FEvents)
        if (e["event"] == name && seen++ == n) {
          found = e;
          return true;
        }
      return FEnded;
    });
    return found;
  }

  // The events with this name once there are at least count of them (or after timeoutMs).
  std::vector<nlohmann::json> Events(const std::string& name, size_t count, int timeoutMs = 10000) {
    if (count > 0) WaitEvent(name, timeoutMs, count - 1);
    return Events(name);
  }

  // The events with this name so far.
  std::vector<nlohmann::json> Events(const std::string& name) {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<nlohmann::json> events;
    for (const nlohmann::json& e : FEvents)
      if (e["event"] == name) events.push_back(e);
    return events;
  }

 private:
  void Read(int fd) {
    FILE* in = fdopen(fd, "r");
    char* line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, in) > 0) {
      std::lock_guard<std::mutex> lock(FLock);
      FEvents.push_back(nlohmann::json::parse(line, nullptr, false));
      FChanged.notify_all();
    }
    free(line);
    fclose(in);
    std::lock_guard<std::mutex> lock(FLock);
    FEnded = true;
    FChanged.notify_all();
  }

  pid_t FPid = -1;
  int FPort = 0;
  std::thread FReader;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<nlohmann::json> FEvents;
  bool FEnded = false;
};
