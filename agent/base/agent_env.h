// Environment access that is safe while other threads run.
//
// getenv hands out a pointer into the environment that a concurrent setenv may
// free or rewrite. Code that reads a variable on a hot path while threads are
// running copies it under one process-wide lock instead, and every change the
// agent makes to its own environment goes through agent_setenv /
// agent_unsetenv, which take the same lock.
#pragma once

#include <cstddef>
#include <string>

// Copies the value of `name` into `out` (NUL-terminated). Returns 0; -ENOENT
// when the variable is unset; -EINVAL for a null name or out; -ERANGE when the
// value and its terminator do not fit in `size` bytes (out is then "").
int agent_getenv_copy(const char *name, char *out, size_t size);

// The same into a string; 0 or -ENOENT / -EINVAL.
int agent_getenv_string(const char *name, std::string *out);

// setenv / unsetenv under the environment lock; 0 or a negative errno.
int agent_setenv(const char *name, const char *value, int overwrite);
int agent_unsetenv(const char *name);

// Readers of the agent's tuning and test switches, each one copy under the
// lock. `agent_env_set`: the variable exists (whatever its value);
// `agent_env_on`: it exists and is not exactly "0"; `agent_env_is`: its
// value is exactly `value`; `agent_env_whole`: a whole decimal number within
// [lo, hi], else `fallback` (unset, empty, malformed or out of range).
bool agent_env_set(const char *name);
bool agent_env_on(const char *name);
bool agent_env_is(const char *name, const char *value);
long agent_env_whole(const char *name, long lo, long hi, long fallback);
