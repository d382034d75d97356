// Boost.URL's implementation, compiled here once, so the program needs no
// Boost.URL shared library (mapped and bound at every start otherwise).
#include <boost/url/src.hpp>
