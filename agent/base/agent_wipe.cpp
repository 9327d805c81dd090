// Secret wiping; see agent_wipe.h. Never fails.
#include "base/agent_wipe.h"

#include <cstdint>

void agent_wipe(void *data, size_t len) {
  if (!data) return;
  volatile uint8_t *p = static_cast<volatile uint8_t *>(data);
  for (size_t i = 0; i < len; ++i) p[i] = 0;
}
