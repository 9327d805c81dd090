// HttpError lives in the web programs' common library; this name stays for
// the code that includes it from here.
#pragma once

#include "common/http_error.hpp"
