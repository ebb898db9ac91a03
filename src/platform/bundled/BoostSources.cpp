// Where the dependencies are linked into the library (Windows, the distribution build for
// Linux), Boost.JSON and Boost.URL are used header-only: their compiled parts live here, once,
// inside the library.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
