/*
 * Keeps a small table of authenticated descriptors and a single device-wide owner, all guarded by
 * g_owner_lock. A descriptor has to be authenticated before it can claim the device for capture or
 * for time control, and the two kinds of ownership exclude each other. Authentications and new
 * claims draw on one rising counter, so a reused descriptor number can be told from its earlier
 * use. A capture token records the descriptor and both generations, and is checked again under the
 * lock before capture work runs. Unregistering a descriptor drops its ownership and its slot
 * together.
 */
#include "core/link/sessions.h"

#include <cerrno>
#include <mutex>

namespace {

std::mutex g_owner_lock;
// A free slot holds -1. The initialiser spells out one -1 per slot, so raising ORVEX_SESSION_SLOTS
// alone would leave the added slots at 0, which reads as descriptor 0 being authenticated.
int g_authenticated_fds[ORVEX_SESSION_SLOTS] = {-1, -1, -1, -1};
uint64_t g_generations[ORVEX_SESSION_SLOTS] = {};
uint32_t g_network_limits[ORVEX_SESSION_SLOTS] = {};
// Last number handed out, raised by authentications and by new claims of either kind. From zero,
// the first session gets 1, its capture claim moves this to 2, and the next session gets 3.
uint64_t g_next_generation = 0;
uint64_t g_capture_generation = 0;
int g_owner_fd = -1;
int g_owner_kind = ORVEX_OWNER_NONE;

// At this value the calls fail with -EOVERFLOW, since wrapping would reach 0, which stands for no
// generation, and then repeat old numbers.
constexpr uint64_t kGenerationMax = ~uint64_t{0};

// Slot of an authenticated descriptor, -1 when absent. Lock held.
int slot_of(int fd) {
  // Needed because free slots hold -1, which a negative descriptor would otherwise match.
  if (fd < 0) return -1;
  for (unsigned i = 0; i < ORVEX_SESSION_SLOTS; ++i) {
    if (g_authenticated_fds[i] == fd) return static_cast<int>(i);
  }
  return -1;
}

// Token still names the current capture owner. Lock held.
bool token_current_locked(const capture_token *token) {
  if (g_owner_kind != ORVEX_OWNER_CAPTURE || g_owner_fd != token->fd) return false;
  const int slot = slot_of(token->fd);
  if (slot < 0) return false;
  // The session generation differs once the descriptor was unregistered and authenticated again;
  // the capture generation differs once capture was released and claimed anew.
  return g_generations[slot] == token->session_generation &&
         g_capture_generation == token->capture_generation;
}

}  // namespace

int orvex_session_authenticate(int fd) {
  if (fd < 0) return -EINVAL;
  std::lock_guard<std::mutex> lock(g_owner_lock);
  // A repeated authentication keeps the slot, its generation and its camera cap.
  if (slot_of(fd) >= 0) return 0;
  int free_slot = -1;
  for (unsigned i = 0; i < ORVEX_SESSION_SLOTS; ++i) {
    if (g_authenticated_fds[i] < 0) {
      free_slot = static_cast<int>(i);
      break;
    }
  }
  if (free_slot < 0) return -ENOSPC;
  if (g_next_generation == kGenerationMax) return -EOVERFLOW;
  g_authenticated_fds[free_slot] = fd;
  g_generations[free_slot] = ++g_next_generation;
  g_network_limits[free_slot] = 0;
  return 0;
}

bool orvex_session_owner_is_authenticated(int fd) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  return slot_of(fd) >= 0;
}

uint64_t orvex_session_generation(int fd) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  const int slot = slot_of(fd);
  return slot < 0 ? 0 : g_generations[slot];
}

int orvex_session_limit_network_camera_fps(int fd, uint32_t limit) {
  if (fd < 0 || (limit != 20 && limit != 10)) return -EINVAL;
  std::lock_guard<std::mutex> lock(g_owner_lock);
  const int slot = slot_of(fd);
  if (slot < 0) return -EACCES;
  // 0 means no cap yet. A limit of 20 followed by 10 leaves 10, while 10 followed by 20 stays at
  // 10.
  if (g_network_limits[slot] == 0 || g_network_limits[slot] > limit) {
    g_network_limits[slot] = limit;
  }
  return 0;
}

uint32_t orvex_session_camera_fps(int fd, uint32_t requested) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  const int slot = slot_of(fd);
  if (slot < 0) return requested;
  const uint32_t cap = g_network_limits[slot];
  return (cap != 0 && cap < requested) ? cap : requested;
}

int orvex_session_capture_claim(int fd) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  if (slot_of(fd) < 0) return -EACCES;
  if (g_owner_kind == ORVEX_OWNER_TIME_CONTROL) return -EBUSY;
  if (g_owner_kind == ORVEX_OWNER_CAPTURE) {
    if (g_owner_fd != fd) return -EBUSY;
    return 0;  // a repeated claim keeps the capture generation
  }
  // Both counters are tested before either moves, so a refused claim changes nothing.
  if (g_capture_generation == kGenerationMax || g_next_generation == kGenerationMax) {
    return -EOVERFLOW;
  }
  ++g_capture_generation;
  ++g_next_generation;
  g_owner_fd = fd;
  g_owner_kind = ORVEX_OWNER_CAPTURE;
  return 0;
}

bool orvex_session_capture_is_owner(int fd) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  return g_owner_kind == ORVEX_OWNER_CAPTURE && g_owner_fd == fd;
}

// The answer is a snapshot and ignores authentication: with no owner it is true for any
// descriptor, whose claim may still fail with -EACCES.
bool orvex_session_capture_available_to(int fd) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  if (g_owner_kind == ORVEX_OWNER_NONE) return true;
  return g_owner_kind == ORVEX_OWNER_CAPTURE && g_owner_fd == fd;
}

int orvex_session_capture_release(int fd) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  if (g_owner_kind != ORVEX_OWNER_CAPTURE || g_owner_fd != fd) return 0;
  g_owner_fd = -1;
  g_owner_kind = ORVEX_OWNER_NONE;
  return 1;
}

int orvex_session_capture_release_any() {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  if (g_owner_kind != ORVEX_OWNER_CAPTURE) return 0;
  g_owner_fd = -1;
  g_owner_kind = ORVEX_OWNER_NONE;
  return 1;
}

int orvex_session_time_control_claim(int fd) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  if (slot_of(fd) < 0) return -EACCES;
  // Unlike a capture claim, a repeated claim by the present holder also gets -EBUSY.
  if (g_owner_kind != ORVEX_OWNER_NONE) return -EBUSY;
  if (g_next_generation == kGenerationMax) return -EOVERFLOW;
  ++g_next_generation;
  g_owner_fd = fd;
  g_owner_kind = ORVEX_OWNER_TIME_CONTROL;
  return 0;
}

int orvex_session_time_control_release(int fd) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  if (g_owner_kind != ORVEX_OWNER_TIME_CONTROL || g_owner_fd != fd) return 0;
  g_owner_fd = -1;
  g_owner_kind = ORVEX_OWNER_NONE;
  return 1;
}

bool orvex_session_unregister(int fd) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  bool owned_capture = false;
  if (fd >= 0 && g_owner_fd == fd && g_owner_kind != ORVEX_OWNER_NONE) {
    // Time control is released here as well, but the result stays false for it.
    owned_capture = g_owner_kind == ORVEX_OWNER_CAPTURE;
    g_owner_fd = -1;
    g_owner_kind = ORVEX_OWNER_NONE;
  }
  const int slot = slot_of(fd);
  if (slot >= 0) {
    // The old generation may stay behind: lookups reach it only through the descriptor, and the
    // next authentication of this slot overwrites it.
    g_authenticated_fds[slot] = -1;
    g_network_limits[slot] = 0;
  }
  return owned_capture;
}

int orvex_session_capture_token(int fd, capture_token *out) {
  if (out == nullptr || fd < 0) return -EINVAL;
  std::lock_guard<std::mutex> lock(g_owner_lock);
  const int slot = slot_of(fd);
  if (slot < 0 || g_owner_kind != ORVEX_OWNER_CAPTURE || g_owner_fd != fd) return -EACCES;
  out->fd = fd;
  out->session_generation = g_generations[slot];
  out->capture_generation = g_capture_generation;
  return 0;
}

bool orvex_session_capture_token_current(const capture_token *token) {
  if (token == nullptr || token->fd < 0) return false;
  std::lock_guard<std::mutex> lock(g_owner_lock);
  return token_current_locked(token);
}

int orvex_session_capture_memory(const capture_token *token, int (*callback)(void *context),
                                 void *context) {
  if (token == nullptr || callback == nullptr || token->fd < 0 ||
      token->session_generation == 0 || token->capture_generation == 0) {
    return -EINVAL;
  }
  std::unique_lock<std::mutex> lock(g_owner_lock, std::try_to_lock);
  if (!lock.owns_lock()) return -EBUSY;
  if (!token_current_locked(token)) return -ECANCELED;
  // The lock stays held through the callback, so no release, unregister or new claim can come
  // between the check and the end of the work.
  return callback(context);
}

int orvex_session_idle_memory(int fd, int (*callback)(void *context, uint64_t generation),
                              void *context) {
  if (fd < 0 || callback == nullptr) return -EINVAL;
  std::unique_lock<std::mutex> lock(g_owner_lock, std::try_to_lock);
  if (!lock.owns_lock()) return -EBUSY;
  // The caller sees -EBUSY both for a contended lock and for an owned device.
  if (g_owner_kind != ORVEX_OWNER_NONE) return -EBUSY;
  if (slot_of(fd) < 0) return -EACCES;
  return callback(context, g_next_generation);
}

void orvex_session_owner(int *kind, int *fd) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  if (kind) *kind = g_owner_kind;
  if (fd) *fd = g_owner_fd;
}

void orvex_session_reset_for_test(uint64_t next_generation, uint64_t capture_generation) {
  std::lock_guard<std::mutex> lock(g_owner_lock);
  for (unsigned i = 0; i < ORVEX_SESSION_SLOTS; ++i) {
    g_authenticated_fds[i] = -1;
    g_generations[i] = 0;
    g_network_limits[i] = 0;
  }
  g_next_generation = next_generation;
  g_capture_generation = capture_generation;
  g_owner_fd = -1;
  g_owner_kind = ORVEX_OWNER_NONE;
}
