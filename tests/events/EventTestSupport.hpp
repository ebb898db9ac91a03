#pragma once
// Moved to tests/support/Events.hpp with the rest of the shared test scaffolding; this header
// stays for files written before the move.
#include "support/Events.hpp"
