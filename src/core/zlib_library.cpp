// zlib, opened when the first stream is inflated (see core/lazy_library.hpp):
// only gzip-compressed downloads (the Thunderstore listing) need it, so a
// start that fetches none does not map it. A function used here that is
// missing from the list is a link error, never a silent gap.

#include <zlib.h>

#include "core/lazy_library.hpp"

#define KELVO_ZLIB_FUNCTIONS(X)                                                                          \
  X(int, inflate, (z_streamp s, int flush), (s, flush))                                                  \
  X(int, inflateEnd, (z_streamp s), (s))                                                                 \
  X(int, inflateInit2_, (z_streamp s, int window_bits, const char* version, int size), (s, window_bits, version, size)) \
  X(int, inflateReset, (z_streamp s), (s))

KELVO_LAZY_LIBRARY("libz.so.1", KELVO_ZLIB_FUNCTIONS)
