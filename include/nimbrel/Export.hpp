#pragma once

// Every public header includes this one, so the version macros (NIMBREL_VERSION_STRING...) come
// with any of them.
#include "nimbrel/version.h"

// The library is built with hidden visibility; only what carries this mark is exported.
#define NIMBREL_API __attribute__((visibility("default")))
