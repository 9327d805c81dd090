// Wiping memory that held secrets (passwords, correction-service
// credentials) so that they do not outlive their use.
#pragma once

#include <cstddef>

// Overwrites `len` bytes with zeros, one volatile store per byte, so that the
// compiler cannot drop the wipe of a buffer that held credentials. A null
// `data` is ignored.
void agent_wipe(void *data, size_t len);
