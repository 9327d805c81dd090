// Scoped holds of a pthread mutex: released on every way out of the scope.
#include "base/mutex_lock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace {

// Returns early with the lock held, the way the converted functions do.
int early_return(pthread_mutex_t *m, bool leave_early) {
  agent_lock hold(m);
  if (leave_early) return -EAGAIN;
  return 0;
}

bool is_free(pthread_mutex_t *m) {
  if (pthread_mutex_trylock(m) != 0) return false;
  pthread_mutex_unlock(m);
  return true;
}

TEST(MutexLock, ReleasedOnEveryReturn) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  EXPECT_EQ(early_return(&m, true), -EAGAIN);
  EXPECT_TRUE(is_free(&m));
  EXPECT_EQ(early_return(&m, false), 0);
  EXPECT_TRUE(is_free(&m));
  {
    agent_lock hold(&m);
    EXPECT_FALSE(is_free(&m));
  }
  EXPECT_TRUE(is_free(&m));
}

TEST(MutexLock, UniqueLockUnlocksEarlyAndWaits) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  {
    agent_unique_lock hold(&m);
    EXPECT_TRUE(hold.owns_lock());
    EXPECT_FALSE(is_free(&m));
    // A timed wait that expires gives the mutex back held.
    timespec past{};
    EXPECT_EQ(hold.wait_until(&cond, &past), ETIMEDOUT);
    EXPECT_FALSE(is_free(&m));
    hold.unlock();
    EXPECT_FALSE(hold.owns_lock());
    EXPECT_TRUE(is_free(&m));
    hold.lock();
    EXPECT_FALSE(is_free(&m));
  }
  EXPECT_TRUE(is_free(&m));
  {
    agent_unique_lock hold(&m);
    hold.unlock();
  }  // Not unlocked twice: a second unlock of a default mutex is undefined.
  EXPECT_TRUE(is_free(&m));
}

}  // namespace
