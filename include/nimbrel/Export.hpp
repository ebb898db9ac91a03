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

// The public C++ interface lives in an inline namespace, so that its symbols name the ABI they
// belong to (nimbrel::v1::NimbrelSDK): an incompatible change moves to v2, and a program built
// against one can never link, unnoticed, against the other. Code names it plainly, nimbrel::...
// Every public declaration, and the definition of every public free function, is written
// between the two.
#define NIMBREL_ABI_BEGIN inline namespace v1 {
#define NIMBREL_ABI_END }
