// OpenSSL's libcrypto, opened when the first digest, cipher, key or random
// call needs it (see core/lazy_library.hpp): the program does not link it,
// so a start that hashes nothing skips mapping and binding its thousands
// of symbols (more than half of the dynamic loader's work at a start when
// linked). libcurl and libssh bring the same copy when they are opened. A
// function used here that is missing from the list is a link error, never a
// silent gap.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>

#include "core/lazy_library.hpp"

// Holds the table of OpenSSL functions this program calls through the lazily opened library; the
// list does nothing until another macro is passed in as X and applied to each entry. An entry
// gives the result type, the name, the parameter list with names, and the same names again as call
// arguments. For RAND_bytes these are int, RAND_bytes, (unsigned char* buf, int n) and (buf, n):
// enough to write both a definition and a forwarding call. The last two parts must agree in order,
// since swapped arguments of convertible types would still compile. The parentheses keep the
// commas inside one macro argument.
#define KELVO_CRYPTO_FUNCTIONS(X)                                                                             \
  X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))                         \
  X(int, BIO_free, (BIO * b), (b))                                                                            \
  X(BIO*, BIO_new, (const BIO_METHOD* type), (type))                                                          \
  X(const BIO_METHOD*, BIO_s_mem, (void), ())                                                                 \
  X(int, CRYPTO_memcmp, (const void* a, const void* b, size_t n), (a, b, n))                                  \
  X(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * c, int type, int arg, void* ptr), (c, type, arg, ptr))       \
  X(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))                                                     \
  X(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())                                                          \
  X(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl), (c, out, outl))           \
  X(int, EVP_DecryptInit_ex,                                                                                  \
    (EVP_CIPHER_CTX * c, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key, const unsigned char* iv), \
    (c, cipher, impl, key, iv))                                                                               \
  X(int, EVP_DecryptUpdate, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl, const unsigned char* in, int inl), \
    (c, out, outl, in, inl))                                                                                  \
  X(int, EVP_Digest,                                                                                          \
    (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl), \
    (data, count, md, size, type, impl))                                                                      \
  X(int, EVP_DigestFinal_ex, (EVP_MD_CTX * c, unsigned char* md, unsigned int* s), (c, md, s))               \
  X(int, EVP_DigestInit_ex, (EVP_MD_CTX * c, const EVP_MD* type, ENGINE* impl), (c, type, impl))             \
  X(int, EVP_DigestSign,                                                                                      \
    (EVP_MD_CTX * c, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen),            \
    (c, sig, siglen, tbs, tbslen))                                                                            \
  X(int, EVP_DigestSignInit, (EVP_MD_CTX * c, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey), \
    (c, pctx, type, e, pkey))                                                                                 \
  X(int, EVP_DigestUpdate, (EVP_MD_CTX * c, const void* d, size_t n), (c, d, n))                             \
  X(int, EVP_DigestVerify,                                                                                    \
    (EVP_MD_CTX * c, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen),       \
    (c, sig, siglen, tbs, tbslen))                                                                            \
  X(int, EVP_DigestVerifyInit,                                                                                \
    (EVP_MD_CTX * c, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey), (c, pctx, type, e, pkey)) \
  X(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl), (c, out, outl))           \
  X(int, EVP_EncryptInit_ex,                                                                                  \
    (EVP_CIPHER_CTX * c, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key, const unsigned char* iv), \
    (c, cipher, impl, key, iv))                                                                               \
  X(int, EVP_EncryptUpdate, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl, const unsigned char* in, int inl), \
    (c, out, outl, in, inl))                                                                                  \
  X(void, EVP_MD_CTX_free, (EVP_MD_CTX * c), (c))                                                             \
  X(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())                                                                  \
  X(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * c), (c))                                                         \
  X(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_id, (int id, ENGINE* e), (id, e))                                         \
  X(void, EVP_PKEY_free, (EVP_PKEY * k), (k))                                                                 \
  X(int, EVP_PKEY_get_id, (const EVP_PKEY* k), (k))                                                           \
  X(int, EVP_PKEY_get_raw_private_key, (const EVP_PKEY* k, unsigned char* priv, size_t* len), (k, priv, len)) \
  X(int, EVP_PKEY_get_raw_public_key, (const EVP_PKEY* k, unsigned char* pub, size_t* len), (k, pub, len))   \
  X(int, EVP_PKEY_keygen, (EVP_PKEY_CTX * c, EVP_PKEY** k), (c, k))                                           \
  X(int, EVP_PKEY_keygen_init, (EVP_PKEY_CTX * c), (c))                                                       \
  X(EVP_PKEY*, EVP_PKEY_new_raw_private_key, (int type, ENGINE* e, const unsigned char* priv, size_t len),    \
    (type, e, priv, len))                                                                                     \
  X(EVP_PKEY*, EVP_PKEY_new_raw_public_key, (int type, ENGINE* e, const unsigned char* pub, size_t len),      \
    (type, e, pub, len))                                                                                      \
  X(const EVP_CIPHER*, EVP_aes_256_gcm, (void), ())                                                           \
  X(const EVP_MD*, EVP_sha1, (void), ())                                                                      \
  X(const EVP_MD*, EVP_sha256, (void), ())                                                                    \
  X(const EVP_MD*, EVP_sha512, (void), ())                                                                    \
  X(void, OPENSSL_cleanse, (void* p, size_t n), (p, n))                                                       \
  X(EVP_PKEY*, PEM_read_PrivateKey, (FILE * f, EVP_PKEY** k, pem_password_cb* cb, void* u), (f, k, cb, u))    \
  X(int, PEM_write_bio_PrivateKey,                                                                            \
    (BIO * b, const EVP_PKEY* k, const EVP_CIPHER* enc, const unsigned char* kstr, int klen, pem_password_cb* cb, \
     void* u),                                                                                                \
    (b, k, enc, kstr, klen, cb, u))                                                                           \
  X(int, RAND_bytes, (unsigned char* buf, int n), (buf, n))                                                   \
  X(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))

// The list is passed by its bare name: a function-like macro with no parentheses after it stays
// unexpanded, so the receiving macro can apply it with an X of its own. The soname and the table
// belong together. libcrypto.so.3 is the OpenSSL 3 ABI, and the entries follow that version's
// headers: EVP_PKEY_get_id, for one, is the name OpenSSL 3 gave to EVP_PKEY_id, and an older
// libcrypto does not export it. Moving to another soname therefore means building against its
// headers and checking each signature again. Header macros need their underlying function listed,
// as BIO_get_mem_data needs BIO_ctrl.
KELVO_LAZY_LIBRARY("libcrypto.so.3", KELVO_CRYPTO_FUNCTIONS)
