// The kernel's tables under /proc/net (routes, sockets): a header line, then
// one row a line.
#pragma once

#include <cstdio>

// Calls `row(line)` for each row (up to 511 characters) of the table at
// `path`, until one call returns true. True when one did; false also when
// the file cannot be opened.
template <class F>
bool proc_table_find(const char *path, F row) {
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  bool header = true;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    found = row(static_cast<const char *>(line));
  }
  std::fclose(f);
  return found;
}
