// The Brotli decoder, opened when the first embedded page asset is served
// (see core/lazy_library.hpp): the terminal door never serves one, so it
// maps neither the decoder nor its common library.

#include <brotli/decode.h>

#include "core/lazy_library.hpp"

#define KELVO_BROTLI_FUNCTIONS(X)                                                                       \
  X(BrotliDecoderResult, BrotliDecoderDecompress,                                                       \
    (size_t encoded_size, const uint8_t* encoded, size_t* decoded_size, uint8_t* decoded),               \
    (encoded_size, encoded, decoded_size, decoded))

KELVO_LAZY_LIBRARY("libbrotlidec.so.1", KELVO_BROTLI_FUNCTIONS)
