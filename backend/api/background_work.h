// One piece of background work at a time on a thread of its own, which the stop sequence joins
// (the gene annotation job, the gene table fetch, the SNPedia prefetch).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kesto::api {

class BackgroundWork {
 public:
  // Sets the running flag; false when the work is already running.
  bool accept() {
    bool expected = false;
    return running_.compare_exchange_strong(expected, true);
  }
  // Clears the running flag (from the work's own thread, as its last step or before it decides
  // to go round again).
  void release() { running_ = false; }
  bool running() const { return running_.load(); }

  // Runs accepted work on a new thread; the previous thread has ended and is only collected.
  void start(void (*body)()) {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread(body);
    } catch (...) {
      running_ = false;
      throw;
    }
  }

  // Waits until the work is no longer running or the deadline passes; joins its thread when it
  // ended.
  bool wait(std::chrono::steady_clock::time_point deadline) {
    while (running_.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (running_.load()) return false;
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  std::atomic<bool> running_{false};
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace kesto::api
