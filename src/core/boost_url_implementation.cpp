// Boost.URL's implementation, compiled here once, so the program needs no
// Boost.URL shared library (mapped and bound at every start otherwise).
//
// One of its sources includes <iostream> without using the standard
// streams; with libstdc++ that include alone constructs them and the
// classic locale at every start of the program. The streams' own header is
// skipped here (what Boost.URL uses is in <istream> and <ostream>).
#include <istream>
#include <ostream>
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1
#endif
#include <boost/url/src.hpp>
