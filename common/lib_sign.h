// Detached Ed25519 signatures over whole files, and SHA-256, on libsodium.
//
// Keys travel as PEM texts in the forms OpenSSL writes: a public key is one
// "PUBLIC KEY" block whose DER is the fixed Ed25519 SubjectPublicKeyInfo
// prefix and 32 key bytes; a private key is one "PRIVATE KEY" block whose
// DER is the fixed PKCS#8 prefix and the 32-byte seed. Nothing else is
// accepted: there is no general ASN.1 parser here. Signatures are the 64
// raw bytes of pure Ed25519 over the exact bytes of the file (what
// "openssl pkeyutl -sign -rawin" makes), never a pre-hashed form.
//
// Every function answers 1 for success and 0 for failure; a failure with an
// err buffer (size bytes) says why in a few words.
#pragma once

#include <cstddef>
#include <cstdint>

#define SIGN_KEY_BYTES 32     // public key, and the private key's seed
#define SIGN_SECRET_BYTES 64  // libsodium's expanded secret key
#define SIGN_SIG_BYTES 64     // one detached signature
#define SIGN_SHA256_BYTES 32
#define SIGN_PEM_MAX 4096  // largest key file read
#define SIGN_PEM_TEXT 200  // a PEM text this module writes fits here

// Initialises libsodium once per process (safe to call again, from any
// thread). 0 when the library cannot be used.
int sign_init(void);

// ---- public keys ---------------------------------------------------------------
// The 32 key bytes of a PEM public-key text of len bytes.
int sign_parse_public_pem(const char *text, size_t len, unsigned char key[SIGN_KEY_BYTES],
                          char *err, int size);
// Loads a public key file that only a trusted user can have written: a
// regular file, not a link, owned by root or this process's effective
// user, writable by nobody else, at most SIGN_PEM_MAX bytes.
int sign_load_public_key(const char *path, unsigned char key[SIGN_KEY_BYTES], char *err, int size);
// PEM text of a public key into out (at least SIGN_PEM_TEXT bytes).
int sign_public_pem(const unsigned char key[SIGN_KEY_BYTES], char *out, int size);

// ---- private keys ----------------------------------------------------------------
int sign_parse_private_pem(const char *text, size_t len, unsigned char seed[SIGN_KEY_BYTES],
                           char *err, int size);
int sign_private_pem(const unsigned char seed[SIGN_KEY_BYTES], char *out, int size);
// A fresh random seed.
int sign_new_seed(unsigned char seed[SIGN_KEY_BYTES]);
// The key pair of a seed (secret in libsodium's 64-byte form).
int sign_keypair(const unsigned char seed[SIGN_KEY_BYTES], unsigned char pub[SIGN_KEY_BYTES],
                 unsigned char secret[SIGN_SECRET_BYTES]);

// ---- signing and checking ---------------------------------------------------------
int sign_detached(const unsigned char *data, size_t len,
                  const unsigned char secret[SIGN_SECRET_BYTES], unsigned char sig[SIGN_SIG_BYTES]);
// 1 only when sig is the key's signature of exactly these bytes.
int sign_verify(const unsigned char *data, size_t len, const unsigned char sig[SIGN_SIG_BYTES],
                const unsigned char key[SIGN_KEY_BYTES]);

// ---- hashes -----------------------------------------------------------------------
void sign_sha256(const unsigned char *data, size_t len, unsigned char out[SIGN_SHA256_BYTES]);
// SHA-256 of a file read through a descriptor that does not follow a link
// at its name; 0 when it cannot be read (missing, a link, not regular).
int sign_sha256_file(const char *path, unsigned char out[SIGN_SHA256_BYTES]);

// ---- files --------------------------------------------------------------------------
// Reads a whole regular file (not through a link) of at most max bytes into
// new memory (*data, *len; free with free). 0 with err filled otherwise; a
// file of more than max bytes fails with "too large".
int sign_read_file(const char *path, size_t max, unsigned char **data, size_t *len, char *err,
                   int size);
