// The preview store lives with the preview producer in capture control, below
// the server; this name is kept for the server's own files.
#pragma once

#include "capture_control/preview_store.hpp"
