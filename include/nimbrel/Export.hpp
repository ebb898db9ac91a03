#pragma once

// Every public header includes this one, so the version macros (NIMBREL_VERSION_STRING...) come
// with any of them.
#include "nimbrel/version.h"

// The library is built with hidden visibility; only what carries this mark is exported. A DLL
// exports what its objects mark dllexport (and then nothing else); a program that uses the DLL
// needs no mark, its import library resolves the functions.
#if defined(_WIN32)
#if defined(NIMBREL_BUILDING_LIBRARY)
#define NIMBREL_API __declspec(dllexport)
#else
#define NIMBREL_API
#endif
#else
#define NIMBREL_API __attribute__((visibility("default")))
#endif
