// The web programs' helpers live in their common library; this name stays
// for the code that includes them from here.
#pragma once

#include "common/helpers.hpp"
