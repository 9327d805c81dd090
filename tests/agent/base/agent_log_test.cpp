// The agent's log writes exactly the bytes its format produces to stderr.
#include "base/agent_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Runs `body` with stderr sent to a temporary file and returns what it wrote.
template <typename F>
std::string capture_stderr(F body) {
  std::fflush(stderr);
  FILE *tmp = std::tmpfile();
  EXPECT_NE(tmp, nullptr);
  const int saved = dup(STDERR_FILENO);
  EXPECT_GE(saved, 0);
  EXPECT_GE(dup2(fileno(tmp), STDERR_FILENO), 0);
  body();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

void vlog_through(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vlog_through(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  agent_vlog(fmt, ap);
  va_end(ap);
}

TEST(AgentLog, WritesTheFormattedBytesUnchanged) {
  EXPECT_EQ(capture_stderr([] {
              agent_log("orvex-agent: RK-local protocol v%u listening on %s\n", 3u, "/run/x.sock");
            }),
            "orvex-agent: RK-local protocol v3 listening on /run/x.sock\n");
  // No prefix, no added newline, no timestamp: partial lines stay partial.
  EXPECT_EQ(capture_stderr([] {
              agent_log("a=%d ", -1);
              agent_log("b=0x%x", 0xABu);
            }),
            "a=-1 b=0xab");
  EXPECT_EQ(capture_stderr([] { vlog_through("%s: %s\n", "write response", std::strerror(EPIPE)); }),
            std::string("write response: ") + std::strerror(EPIPE) + "\n");
  EXPECT_EQ(capture_stderr([] { agent_log("%%100 %c\n", 'x'); }), "%100 x\n");
}

}  // namespace
