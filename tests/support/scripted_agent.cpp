/*
 * Plays the agent's side of the frame protocol on a unix stream socket, so that tests can script
 * its answers. An accept thread gives each connection its own reader thread, which records a
 * frame, asks actionFor what to do and writes the resulting frames itself or hands the delayed
 * ones to the timer thread. A further thread carries out queued restarts, because stopping joins
 * the readers. Scripts, records and the job queues share one mutex and one condition variable,
 * while a lock in each connection keeps outgoing frames whole. Stopping must end the accept thread
 * before the connections are dropped, or a late connection could slip in.
 */
#include "support/scripted_agent.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "orvex/common/le.hpp"
#include "orvex/common/wire.hpp"
#include "orvex/records/device_replies.hpp"

namespace orvex::test {

namespace {

int64_t realtime_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The caller makes sure that offset + width fits in `out`. Longer text is cut without a
// terminator, and shorter text leaves the remaining bytes as they were, so the buffer has to be
// zeroed beforehand.
void put_text(Bytes &out, size_t offset, std::string_view text, size_t width) {
  const size_t n = text.size() < width ? text.size() : width;
  memcpy(out.data() + offset, text.data(), n);
}

// Like put_text, into a fixed-width field of a record (zero-filled already).
template <size_t N>
void put_field(std::array<char, N> *field, std::string_view text) {
  // Text of N characters or more fills the field completely, leaving no terminating zero.
  memcpy(field->data(), text.data(), text.size() < N ? text.size() : N);
}

// `gate` runs before every recv (the pause point).
template <typename Gate>
bool read_exact(int fd, uint8_t *buf, size_t len, Gate &&gate) {
  size_t done = 0;
  while (done < len) {
    // The gate is asked again before each partial read, so a pause can take hold in the middle of
    // a frame; `done` keeps the position until reading resumes.
    gate();
    const ssize_t r = recv(fd, buf + done, len - done, 0);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 means the other end closed the stream. It is treated like an error, even if
    // part of the data has arrived.
    return false;
  }
  return true;
}

bool write_all(int fd, const uint8_t *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would
    // end the test process.
    const ssize_t r = send(fd, buf + done, len - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// Shared by the agents of this process, so two of them, or one before and after a restart, report
// different simulated pids.
std::atomic<uint32_t> g_next_pid{4100};

}  // namespace

Bytes frameHeader(uint8_t type, uint32_t sequence, uint32_t length, uint16_t flags) {
  Bytes h(wire::kHeaderSize, 0);
  wire::encode_header(h.data(), wire::Header{type, flags, sequence, length});
  return h;
}

Bytes helloResponsePayload(const HelloReply &r, uint32_t pid, uint64_t start_us) {
  // A raw payload goes out as it is, so a test can send a reply of the wrong size or content; the
  // other fields are then ignored.
  if (r.raw) return *r.raw;
  records::HelloResponse h;
  h.protocol_version = r.protocol_version;
  h.header_size = r.header_size;
  h.max_payload = r.max_payload;
  put_field(&h.agent_name, r.name);
  put_field(&h.agent_version, r.version);
  h.pid = r.pid != 0 ? r.pid : pid;
  h.agent_start_us = r.start_us != 0 ? r.start_us : start_us;
  h.update_status = r.update_status;
  put_field(&h.update_version, r.update_version);
  put_field(&h.sensor_board_version, r.sensor_board_version);
  Bytes p(records::HelloResponse::kSize);
  records::encode(h, p.data());
  return p;
}

Bytes errorPayload(uint16_t code, std::string_view text) {
  // The code takes bytes 0 and 1, and the text at most bytes 2 to 48. A 60-character text is cut
  // to 47, so byte 49 stays zero and ends the string.
  Bytes p(50, 0);
  le::store16(p.data(), code);
  put_text(p, 2, text.empty() ? std::string_view("request failed") : text, 47);
  return p;
}

ScriptedAgent::ScriptedAgent(std::string path) : path_(std::move(path)) {
  if (path_.empty()) {
    temp_dir_ = std::make_unique<TempDir>("orvex-agent-peer");
    path_ = temp_dir_->str() + "/stream.sock";
  }
  timer_thread_ = std::thread([this] { timerLoop(); });
  startListening();
  restart_thread_ = std::thread([this] { restartLoop(); });
}

ScriptedAgent::~ScriptedAgent() {
  {
    // Setting the flag and notifying under the lock ends both runWhenDue loops; jobs still waiting
    // are dropped.
    std::lock_guard<std::mutex> lk(mutex_);
    timer_stop_ = true;
    cond_.notify_all();
  }
  // A restart in progress owns the listener until it is done.
  restart_thread_.join();
  // This comes before joining the timer thread, which may be blocked sending to a client that does
  // not read. Shutting the connections down makes that send fail, so the join can finish.
  stopAll();
  timer_thread_.join();
  unlink(path_.c_str());
  temp_dir_.reset();
}

void ScriptedAgent::startListening() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // A new pid and start time on each start are what make a restart look like a new process to
    // the client.
    pid_ = g_next_pid.fetch_add(1);
    start_us_ = monotonic_us();
    stopping_ = false;
  }
  // A socket file left at this path would make bind fail with EADDRINUSE.
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= so that one byte remains for the terminating zero, which the zeroed addr
  // supplies. With the 108-byte sun_path of Linux, 107 characters pass and 108 are refused.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  memcpy(addr.sun_path, path_.data(), path_.size());
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 8) != 0)
    throw std::runtime_error(std::string("bind/listen failed: ") + strerror(errno));
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

void ScriptedAgent::stopAll() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    stopping_ = true;
  }
  // The accept loop does not read the eventfd, so it stays readable and the loop sees it even if
  // it was not in poll at this moment.
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  // Join first, close afterwards: the accept thread polls both descriptors, and closing them under
  // it could let their numbers be reused. Once it has ended, disconnect() also sees the complete
  // list of connections.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = -1;
  wake_fd_ = -1;
  disconnect();
  unlink(path_.c_str());
}

void ScriptedAgent::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake descriptor is checked before the listener, so a stop wins over a client that is
    // waiting to be accepted.
    if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard<std::mutex> lk(mutex_);
    // A client accepted while the agent is stopping is closed here and gets no reader.
    if (stopping_) {
      close(fd);
      return;
    }
    // The count carries on across disconnects and restarts, so connection ids are not reused: if
    // two clients came before a restart, the next one is 3.
    conn->id = ++accepted_;
    conns_.push_back(conn);
    // The thread starts while the lock is held, so disconnect() cannot take the connection from
    // the list before its reader can be joined.
    conn->reader = std::thread([this, conn] { readerLoop(conn); });
    cond_.notify_all();
  }
}

void ScriptedAgent::readerLoop(std::shared_ptr<Conn> conn) {
  // Blocks the reader while reading is paused. disconnect() clears the pause, as a reader waiting
  // here would not notice its socket being shut down.
  auto gate = [this] {
    std::unique_lock<std::mutex> lk(mutex_);
    cond_.wait(lk, [&] { return !paused_; });
  };
  for (;;) {
    uint8_t h[wire::kHeaderSize];
    if (!read_exact(conn->fd, h, sizeof h, gate)) break;
    if (!wire::header_recognised(h)) break;
    const wire::Header header = wire::decode_header(h);
    Frame f;
    f.type = header.type;
    f.flags = header.flags;
    f.sequence = header.sequence;
    const uint32_t len = header.length;
    // Checked before the resize, so that a bad length field cannot cause a huge allocation. The
    // connection ends instead, since the stream position would be lost.
    if (len > wire::kMaxPayload) break;
    f.payload.resize(len);
    if (len > 0 && !read_exact(conn->fd, f.payload.data(), len, gate)) break;
    f.connection = conn->id;
    Action action;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      // The frame is recorded before it is answered, so a test that has seen the answer also finds
      // the request in received().
      received_.push_back(f);
      cond_.notify_all();
    }
    action = actionFor(f);
    for (auto &out : action.frames) {
      if (out.delay_ms > 0) {
        std::lock_guard<std::mutex> lk(mutex_);
        // The sequence is filled in now because the timer thread gets only the outgoing frame and
        // does not know the request.
        if (!out.sequence) out.sequence = f.sequence;
        delayed_.push_back(
            {std::chrono::steady_clock::now() + std::chrono::milliseconds(out.delay_ms), conn,
             out});
        cond_.notify_all();
        continue;
      }
      writeFrame(*conn, out.type, out.sequence.value_or(f.sequence), out.payload, out.flags);
    }
    if (action.disconnect) {
      // Only a shutdown: the client sees the end of the stream, but the descriptor stays open
      // until disconnect() has joined this thread and closes it.
      shutdown(conn->fd, SHUT_RDWR);
      break;
    }
  }
  // The flag is cleared before the lock is taken for the notify. A waiter tests it under that
  // lock, so it either sees the new value or is already waiting when the notify comes.
  conn->live.store(false);
  std::lock_guard<std::mutex> lk(mutex_);
  cond_.notify_all();
}

void ScriptedAgent::runWhenDue(
    const std::function<std::optional<std::chrono::steady_clock::time_point>()> &due,
    const std::function<void(std::unique_lock<std::mutex> &)> &run) {
  std::unique_lock<std::mutex> lk(mutex_);
  while (!timer_stop_) {
    // A copy: the jobs may grow (and move their elements) during the wait.
    const auto when = due();
    if (!when) {
      cond_.wait(lk);
      continue;
    }
    if (std::chrono::steady_clock::now() < *when) {
      // The wait may end early because a job was added or for an unrelated notify, so the loop
      // asks `due` again before running anything.
      cond_.wait_until(lk, *when);
      continue;
    }
    run(lk);
  }
}

void ScriptedAgent::timerLoop() {
  const auto earliest = [this] {
    auto next = delayed_.begin();
    for (auto it = delayed_.begin(); it != delayed_.end(); ++it)
      if (it->when < next->when) next = it;
    return next;
  };
  runWhenDue(
      [&]() -> std::optional<std::chrono::steady_clock::time_point> {
        if (delayed_.empty()) return std::nullopt;
        return earliest()->when;
      },
      [&](std::unique_lock<std::mutex> &lk) {
        const auto next = earliest();
        Delayed d = std::move(*next);
        delayed_.erase(next);
        // Sending can block on a full socket buffer. With the lock released, the readers and the
        // test can go on, and disconnect() can break the send off.
        lk.unlock();
        writeFrame(*d.conn, d.out.type, d.out.sequence.value_or(0), d.out.payload, d.out.flags);
        lk.lock();
      });
}

void ScriptedAgent::restartLoop() {
  runWhenDue(
      [&]() -> std::optional<std::chrono::steady_clock::time_point> {
        if (restarts_.empty()) return std::nullopt;
        return restarts_.front().when;
      },
      [&](std::unique_lock<std::mutex> &lk) {
        PendingRestart r = std::move(restarts_.front());
        restarts_.pop_front();
        // Set before the lock is released, so settleRestarts() cannot find the queue empty and
        // miss the restart that has just been taken from it.
        restarting_ = true;
        lk.unlock();
        stopAll();
        if (r.between) r.between();
        startListening();
        lk.lock();
        restarting_ = false;
        cond_.notify_all();
      });
}

void ScriptedAgent::settleRestarts() {
  std::unique_lock<std::mutex> lk(mutex_);
  // Clearing the queue does not affect a restart under way, which was moved out of it; the wait
  // below covers that one.
  restarts_.clear();
  cond_.wait(lk, [&] { return !restarting_; });
}

// A handler runs on a reader thread, and restart() joins the readers, so calling it from there
// would make the thread wait for itself. Queuing the restart leaves the joining to another thread.
void ScriptedAgent::restartLater(int delay_ms, std::function<void()> between) {
  std::lock_guard<std::mutex> lk(mutex_);
  restarts_.push_back(
      {std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), std::move(between)});
  cond_.notify_all();
}

ScriptedAgent::Action ScriptedAgent::actionFor(const Frame &f) {
  Handler handler;
  HelloReply hello;
  uint32_t pid;
  uint64_t start;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // One-shot actions win over handlers and built-in answers, for HELLO too. An emptied queue
    // stays in the map, hence the second test.
    auto q = once_.find(f.type);
    if (q != once_.end() && !q->second.empty()) {
      Action a = std::move(q->second.front());
      q->second.pop_front();
      return a;
    }
    auto h = handlers_.find(f.type);
    if (h != handlers_.end()) handler = h->second;
    hello = hello_;
    pid = pid_;
    start = start_us_;
  }
  // The handler is a copy called without the lock, so it may use the agent's own locking methods,
  // and a test may replace the script while it runs.
  if (handler) return handler(f);
  switch (static_cast<FrameType>(f.type)) {
    case FrameType::HELLO:
      return Action{{Out{wire_type(FrameType::HELLO_RESPONSE),
                         helloResponsePayload(hello, pid, start), std::nullopt, 0, 0}},
                    false};
    case FrameType::KEEPALIVE:
    case FrameType::VIDEO_ACK:
      return {};
    default:
      return Action{
          {Out{wire_type(FrameType::ERROR), errorPayload(1, "unknown message type"), std::nullopt,
               0, 0}},
          false};
  }
}

bool ScriptedAgent::writeFrame(Conn &conn, uint8_t type, uint32_t sequence, const Bytes &payload,
                               uint16_t flags) {
  Bytes frame = frameHeader(type, sequence, static_cast<uint32_t>(payload.size()), flags);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Readers, the timer and the test may write to the same connection; the lock keeps their frames
  // from mixing. It also guards fd, which disconnect() closes and sets to -1 under it.
  std::lock_guard<std::mutex> lk(conn.write_mutex);
  if (conn.fd < 0 || !conn.live.load()) return false;
  return write_all(conn.fd, frame.data(), frame.size());
}

// The shared pointer keeps the Conn alive after the lock is released. The connection may still be
// dropped before it is used, so the senders check it again under write_mutex.
std::shared_ptr<ScriptedAgent::Conn> ScriptedAgent::newestLive() const {
  std::lock_guard<std::mutex> lk(mutex_);
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
    if ((*it)->live.load()) return *it;
  return nullptr;
}

void ScriptedAgent::setHello(HelloReply reply) {
  std::lock_guard<std::mutex> lk(mutex_);
  hello_ = std::move(reply);
}

void ScriptedAgent::on(uint8_t type, Handler handler) {
  std::lock_guard<std::mutex> lk(mutex_);
  handlers_[type] = std::move(handler);
}

void ScriptedAgent::reply(uint8_t type, uint8_t reply_type, Bytes payload) {
  on(type, [reply_type, payload](const Frame &) {
    return Action{{Out{reply_type, payload, std::nullopt, 0, 0}}, false};
  });
}

void ScriptedAgent::error(uint8_t type, uint16_t code, std::string text) {
  reply(type, wire_type(FrameType::ERROR), errorPayload(code, text));
}

void ScriptedAgent::silence(uint8_t type) {
  on(type, [](const Frame &) { return Action{}; });
}

void ScriptedAgent::disconnectOn(uint8_t type) {
  on(type, [](const Frame &) { return Action{{}, true}; });
}

void ScriptedAgent::once(uint8_t type, Action action) {
  std::lock_guard<std::mutex> lk(mutex_);
  once_[type].push_back(std::move(action));
}

// This also removes the handlers installed by simulateDeviceClock(), but keeps the HELLO reply and
// the clock's state.
void ScriptedAgent::clearScripts() {
  std::lock_guard<std::mutex> lk(mutex_);
  handlers_.clear();
  once_.clear();
}

bool ScriptedAgent::send(uint8_t type, uint32_t sequence, const Bytes &payload, uint16_t flags) {
  auto conn = newestLive();
  return conn != nullptr && writeFrame(*conn, type, sequence, payload, flags);
}

// Sends the bytes without adding a header, so a test can produce partial or malformed frames.
bool ScriptedAgent::sendRaw(const Bytes &bytes) {
  auto conn = newestLive();
  if (conn == nullptr) return false;
  std::lock_guard<std::mutex> lk(conn->write_mutex);
  return conn->fd >= 0 && write_all(conn->fd, bytes.data(), bytes.size());
}

void ScriptedAgent::simulateDeviceClock(DeviceClock clock) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    clock_ = std::move(clock);
  }
  on(wire_type(FrameType::TIME_SYNC), [this](const Frame &) {
    std::lock_guard<std::mutex> lk(mutex_);
    Bytes p(16, 0);
    if (clock_.sync_ready) {
      le::store64(p.data(), static_cast<uint64_t>(realtime_us() + clock_.offset_us));
      le::store64(p.data() + 8, static_cast<uint64_t>(realtime_us() + clock_.offset_us));
    }
    return Action{{Out{wire_type(FrameType::TIME_SYNC_RESPONSE), p, std::nullopt, 0, 0}}, false};
  });
  on(wire_type(FrameType::TIME_SET), [this](const Frame &f) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Taken before the offset changes, so the reply shows the old clock on arrival and the new one
    // on departure.
    const int64_t arrival = realtime_us() + clock_.offset_us;
    const int64_t correction =
        f.payload.size() >= 8 ? static_cast<int64_t>(le::load64(f.payload.data())) : 0;
    // The clock moves only if the scripted flags include the system clock and no error is
    // scripted. Otherwise the offset and the queued residuals stay as they are, though the reply
    // is still sent.
    if ((clock_.set_flags & 1u) != 0 && clock_.set_errno == 0) {
      int64_t residual = 0;
      if (!clock_.set_residual_us.empty()) {
        residual = clock_.set_residual_us.front();
        clock_.set_residual_us.pop_front();
      }
      // With an offset of 5000, a correction of -5000 and a residual of 200, the new offset is
      // 200: the client finds 200 us left to correct.
      clock_.offset_us += correction + residual;
      clock_.sync_ready = clock_.sync_ready_after_set;
    }
    Bytes p(48, 0);
    le::store64(p.data(), static_cast<uint64_t>(arrival));
    le::store64(p.data() + 8, static_cast<uint64_t>(realtime_us() + clock_.offset_us));
    le::store64(p.data() + 16,
                static_cast<uint64_t>(clock_.reported_correction.value_or(correction)));
    le::store32(p.data() + 24, clock_.set_flags);
    le::store32(p.data() + 28, static_cast<uint32_t>(clock_.set_errno));
    put_text(p, 32, clock_.rtc_device, 15);
    return Action{{Out{wire_type(FrameType::TIME_SET_RESPONSE), p, std::nullopt, 0, 0}}, false};
  });
}

int64_t ScriptedAgent::deviceClockOffsetUs() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return clock_.offset_us;
}

void ScriptedAgent::pauseReading() {
  std::lock_guard<std::mutex> lk(mutex_);
  paused_ = true;
}

void ScriptedAgent::resumeReading() {
  std::lock_guard<std::mutex> lk(mutex_);
  paused_ = false;
  cond_.notify_all();
}

void ScriptedAgent::disconnect() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    conns.swap(conns_);
    // Readers held at the pause point must be released, or the joins below would not return.
    paused_ = false;
    cond_.notify_all();
  }
  // All sockets are shut down before any lock or join, which frees readers blocked in recv and
  // writers blocked in send. Such a writer holds write_mutex, needed below to close the
  // descriptor.
  for (auto &c : conns) shutdown(c->fd, SHUT_RDWR);
  for (auto &c : conns) {
    if (c->reader.joinable()) c->reader.join();
    std::lock_guard<std::mutex> lk(c->write_mutex);
    c->live.store(false);
    close(c->fd);
    c->fd = -1;
  }
  std::lock_guard<std::mutex> lk(mutex_);
  cond_.notify_all();
}

void ScriptedAgent::restart() {
  stopAll();
  startListening();
}

bool ScriptedAgent::waitForConnections(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mutex_);
  // Compares the total since construction, so after a restart n must include the earlier
  // connections.
  return cond_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                        [&] { return accepted_ >= n; });
}

int ScriptedAgent::liveConnections() const {
  std::lock_guard<std::mutex> lk(mutex_);
  int n = 0;
  for (auto &c : conns_) n += c->live.load() ? 1 : 0;
  return n;
}

// An empty list counts as closed, so this returns true at once if no client has connected yet.
bool ScriptedAgent::waitForPeerClose(int timeout_ms) {
  std::unique_lock<std::mutex> lk(mutex_);
  return cond_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (auto &c : conns_)
      if (c->live.load()) return false;
    return true;
  });
}

uint32_t ScriptedAgent::pid() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return pid_;
}

uint64_t ScriptedAgent::startUs() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return start_us_;
}

std::vector<ScriptedAgent::Frame> ScriptedAgent::received() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return received_;
}

std::vector<ScriptedAgent::Frame> ScriptedAgent::received(uint8_t type) const {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<Frame> out;
  for (const auto &f : received_)
    if (f.type == type) out.push_back(f);
  return out;
}

size_t ScriptedAgent::count(uint8_t type) const {
  std::lock_guard<std::mutex> lk(mutex_);
  size_t n = 0;
  for (const auto &f : received_) n += f.type == type ? 1 : 0;
  return n;
}

uint32_t ScriptedAgent::lastSequence(uint8_t type) const {
  std::lock_guard<std::mutex> lk(mutex_);
  for (auto it = received_.rbegin(); it != received_.rend(); ++it)
    if (it->type == type) return it->sequence;
  return 0;
}

bool ScriptedAgent::waitFor(const std::function<bool(const std::vector<Frame> &)> &pred,
                            int timeout_ms) {
  std::unique_lock<std::mutex> lk(mutex_);
  // `pred` runs with the agent's mutex held, so it must use only the frames it is given; calling
  // count() or received() from it would deadlock.
  return cond_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                        [&] { return pred(received_); });
}

bool ScriptedAgent::waitForCount(uint8_t type, size_t n, int timeout_ms) {
  return waitFor(
      [&](const std::vector<Frame> &frames) {
        size_t k = 0;
        for (const auto &f : frames) k += f.type == type ? 1 : 0;
        // Counts from the last clearReceived(), and frames that arrived before this call are
        // included.
        return k >= n;
      },
      timeout_ms);
}

void ScriptedAgent::clearReceived() {
  std::lock_guard<std::mutex> lk(mutex_);
  received_.clear();
}

}  // namespace orvex::test
