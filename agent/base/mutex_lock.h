// Scoped holds of a pthread mutex, for records that keep a plain
// pthread_mutex_t. `agent_lock` holds it for its whole scope;
// `agent_unique_lock` may give it up early and take it back, and hands the
// mutex to condition waits.
#pragma once

#include <pthread.h>

class agent_lock {
 public:
  explicit agent_lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~agent_lock() { pthread_mutex_unlock(m_); }
  agent_lock(const agent_lock &) = delete;
  agent_lock &operator=(const agent_lock &) = delete;

 private:
  pthread_mutex_t *m_;
};

class agent_unique_lock {
 public:
  explicit agent_unique_lock(pthread_mutex_t *m) : m_(m) { lock(); }
  ~agent_unique_lock() {
    if (held_) pthread_mutex_unlock(m_);
  }
  agent_unique_lock(const agent_unique_lock &) = delete;
  agent_unique_lock &operator=(const agent_unique_lock &) = delete;

  void lock() {
    pthread_mutex_lock(m_);
    held_ = true;
  }
  void unlock() {
    held_ = false;
    pthread_mutex_unlock(m_);
  }
  bool owns_lock() const { return held_; }
  pthread_mutex_t *mutex() const { return m_; }

  // Condition waits with the mutex held; the hold is kept on return.
  int wait(pthread_cond_t *cond) { return pthread_cond_wait(cond, m_); }
  int wait_until(pthread_cond_t *cond, const struct timespec *deadline) {
    return pthread_cond_timedwait(cond, m_, deadline);
  }

 private:
  pthread_mutex_t *m_;
  bool held_ = false;
};
