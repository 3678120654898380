// Detached Ed25519 signatures and SHA-256 on libsodium (see lib_sign.h).
#include "lib_sign.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// SubjectPublicKeyInfo { AlgorithmIdentifier { id-Ed25519 }, BIT STRING (32 bytes) }
const unsigned char SPKI_PREFIX[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                       0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// PKCS#8 PrivateKeyInfo { version 0, id-Ed25519, OCTET STRING { OCTET STRING (32 bytes) } }
const unsigned char PKCS8_PREFIX[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Callers that want no message may pass a null err or a size of 0. The text goes through "%s", so
// a percent sign in it stays literal, and a long message is cut but still terminated.
void say(char *err, int size, const char *text) {
  if (err && size > 0) snprintf(err, (size_t)size, "%s", text);
}

// Works on a counted range, so the text needs no NUL. A needle longer than the range is turned
// away first; for a range of 10 and a needle of 4 the last start tried is 6.
const char *find_text(const char *hay, size_t len, const char *needle) {
  size_t n = strlen(needle);
  if (n > len) return nullptr;
  for (size_t i = 0; i + n <= len; i++)
    if (memcmp(hay + i, needle, n) == 0) return hay + i;
  return nullptr;
}

// The DER of the one PEM block of kind ("PUBLIC KEY", "PRIVATE KEY"); any
// second block, of whatever kind, makes the text ambiguous and is refused.
int pem_der(const char *text, size_t len, const char *kind, unsigned char *der, size_t max,
            size_t *derlen, char *err, int size) {
  // The longest kind in use, "PRIVATE KEY", makes a 27-character BEGIN line, which fits with its
  // NUL. A longer kind must still fit in 40 bytes, or the marker would be cut.
  char begin[40], end[40];
  snprintf(begin, sizeof begin, "-----BEGIN %s-----", kind);
  snprintf(end, sizeof end, "-----END %s-----", kind);
  const char *b = find_text(text, len, begin);
  if (!b) {
    say(err, size, "no PEM block of the right kind");
    return 0;
  }
  const char *body = b + strlen(begin);
  // Searching only from the body on keeps an END line that stands before the BEGIN from being
  // paired with it.
  const char *e = find_text(body, len - (size_t)(body - text), end);
  if (!e) {
    say(err, size, "PEM block not ended");
    return 0;
  }
  const char *after = e + strlen(end);
  // The three searches cover the text before the block, after it and inside it. Inside, five
  // dashes are enough to refuse, since a dash is no character of this base64 alphabet.
  if (find_text(text, (size_t)(b - text), "-----BEGIN") ||
      find_text(after, len - (size_t)(after - text), "-----BEGIN") ||
      find_text(body, (size_t)(e - body), "-----")) {
    say(err, size, "more than one PEM block");
    return 0;
  }
  // The base64 must decode completely, blanks and line ends aside.
  const char *stop = nullptr;
  // Because stop is passed, libsodium reports success even when it halts at a foreign character,
  // so only stop == e proves that the whole body was read. Output larger than max fails the call.
  if (sodium_base642bin(der, max, body, (size_t)(e - body), " \t\r\n", derlen, &stop,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      stop != e) {
    say(err, size, "bad base64 in PEM block");
    return 0;
  }
  return 1;
}

int pem_write(const char *kind, const unsigned char *der, size_t derlen, char *out, int size) {
  char b64[128];
  // 64 bytes become 88 base64 characters plus a NUL, which fits b64. The keys written here have 44
  // or 48 bytes, giving 60 or 64 characters, so one line holds them.
  if (derlen > 64 || !out) return 0;
  sodium_bin2base64(b64, sizeof b64, der, derlen, sodium_base64_VARIANT_ORIGINAL);
  int n =
      snprintf(out, (size_t)size, "-----BEGIN %s-----\n%s\n-----END %s-----\n", kind, b64, kind);
  // snprintf returns the length it wanted, so a cut result counts as failure. A public key takes
  // 113 characters and needs a size of at least 114; a private key takes 119 and needs 120.
  return n > 0 && n < size;
}
}  // namespace

// The functions below call this themselves, so callers need no set-up step, and call_once makes
// the first use from several threads run it once. sodium_init returns 1 if the library was already
// initialised, hence the test for >= 0. A failure is remembered and not retried.
int sign_init(void) {
  static std::once_flag once;
  static int ok = 0;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

int sign_parse_public_pem(const char *text, size_t len, unsigned char key[SIGN_KEY_BYTES],
                          char *err, int size) {
  if (!text || !key || !sign_init()) {
    say(err, size, "no key text");
    return 0;
  }
  unsigned char der[128];
  size_t n = 0;
  if (!pem_der(text, len, "PUBLIC KEY", der, sizeof der, &n, err, size)) return 0;
  // The exact length is tested before the compare, so memcmp reads only decoded bytes and nothing
  // may follow the key. The key is copied out last, leaving the caller's array untouched on
  // failure.
  if (n != sizeof SPKI_PREFIX + SIGN_KEY_BYTES ||
      memcmp(der, SPKI_PREFIX, sizeof SPKI_PREFIX) != 0) {
    say(err, size, "not an Ed25519 public key");
    return 0;
  }
  memcpy(key, der + sizeof SPKI_PREFIX, SIGN_KEY_BYTES);
  return 1;
}

int sign_load_public_key(const char *path, unsigned char key[SIGN_KEY_BYTES], char *err, int size) {
  if (!path || !*path) {
    say(err, size, "no key file named");
    return 0;
  }
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP. O_NONBLOCK keeps the open
  // from waiting on a FIFO that has no writer, so that the file type test below is reached.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    say(err, size, errno == ELOOP ? "key file is a link" : strerror(errno));
    return 0;
  }
  struct stat st;
  const char *why = nullptr;
  // fstat asks about the open descriptor, not the path, so the answers concern the very file that
  // is read next, even if the name is pointed elsewhere meanwhile. Accepted owners are root and
  // the effective user.
  if (fstat(fd, &st) != 0)
    why = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "key file is not a regular file";
  else if (st.st_uid != 0 && st.st_uid != geteuid())
    why = "key file has another owner";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    why = "key file is writable by group or others";
  else if (st.st_size > SIGN_PEM_MAX)
    why = "key file too large";
  if (why) {
    close(fd);
    say(err, size, why);
    return 0;
  }
  // The extra byte is for the NUL: the loop stops at SIGN_PEM_MAX, so text[got] stays inside the
  // array even if the file grew after fstat.
  char text[SIGN_PEM_MAX + 1];
  size_t got = 0;
  while (got < SIGN_PEM_MAX) {
    ssize_t r = read(fd, text + got, SIGN_PEM_MAX - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      close(fd);
      say(err, size, strerror(errno));
      return 0;
    }
    if (r == 0) break;
    got += (size_t)r;
  }
  close(fd);
  text[got] = 0;
  return sign_parse_public_pem(text, got, key, err, size);
}

int sign_public_pem(const unsigned char key[SIGN_KEY_BYTES], char *out, int size) {
  unsigned char der[sizeof SPKI_PREFIX + SIGN_KEY_BYTES];
  memcpy(der, SPKI_PREFIX, sizeof SPKI_PREFIX);
  memcpy(der + sizeof SPKI_PREFIX, key, SIGN_KEY_BYTES);
  return sign_init() && pem_write("PUBLIC KEY", der, sizeof der, out, size);
}

int sign_parse_private_pem(const char *text, size_t len, unsigned char seed[SIGN_KEY_BYTES],
                           char *err, int size) {
  if (!text || !seed || !sign_init()) {
    say(err, size, "no key text");
    return 0;
  }
  unsigned char der[128];
  size_t n = 0;
  // Failures are kept in ok instead of returning at once, so the wipe of der at the end runs on
  // each path after decoding. A new early return here would leave key bytes on the stack.
  int ok = pem_der(text, len, "PRIVATE KEY", der, sizeof der, &n, err, size);
  if (ok && (n != sizeof PKCS8_PREFIX + SIGN_KEY_BYTES ||
             memcmp(der, PKCS8_PREFIX, sizeof PKCS8_PREFIX) != 0)) {
    say(err, size, "not an Ed25519 private key");
    ok = 0;
  }
  if (ok) memcpy(seed, der + sizeof PKCS8_PREFIX, SIGN_KEY_BYTES);
  sodium_memzero(der, sizeof der);
  return ok;
}

int sign_private_pem(const unsigned char seed[SIGN_KEY_BYTES], char *out, int size) {
  unsigned char der[sizeof PKCS8_PREFIX + SIGN_KEY_BYTES];
  memcpy(der, PKCS8_PREFIX, sizeof PKCS8_PREFIX);
  memcpy(der + sizeof PKCS8_PREFIX, seed, SIGN_KEY_BYTES);
  int ok = sign_init() && pem_write("PRIVATE KEY", der, sizeof der, out, size);
  sodium_memzero(der, sizeof der);
  return ok;
}

int sign_new_seed(unsigned char seed[SIGN_KEY_BYTES]) {
  if (!sign_init()) return 0;
  randombytes_buf(seed, SIGN_KEY_BYTES);
  return 1;
}

// secret, not the seed, is what sign_detached takes. The same seed gives the same pair again, so
// storing the seed is enough.
int sign_keypair(const unsigned char seed[SIGN_KEY_BYTES], unsigned char pub[SIGN_KEY_BYTES],
                 unsigned char secret[SIGN_SECRET_BYTES]) {
  return sign_init() && crypto_sign_seed_keypair(pub, secret, seed) == 0;
}

int sign_detached(const unsigned char *data, size_t len,
                  const unsigned char secret[SIGN_SECRET_BYTES],
                  unsigned char sig[SIGN_SIG_BYTES]) {
  if (!sign_init()) return 0;
  // The null is the place for the signature length, which is not needed because Ed25519 signatures
  // have a fixed size.
  return crypto_sign_detached(sig, nullptr, data, len, secret) == 0;
}

// Null data is accepted only with a length of 0, the empty message. 0 stands for a wrong signature
// as well as for unusable arguments, so callers can accept on 1 alone.
int sign_verify(const unsigned char *data, size_t len, const unsigned char sig[SIGN_SIG_BYTES],
                const unsigned char key[SIGN_KEY_BYTES]) {
  if (!sign_init() || !sig || !key || (!data && len)) return 0;
  return crypto_sign_verify_detached(sig, data, len, key) == 0;
}

void sign_sha256(const unsigned char *data, size_t len, unsigned char out[SIGN_SHA256_BYTES]) {
  sign_init();
  crypto_hash_sha256(out, data, len);
}

// Hashes piece by piece, so memory use does not grow with the file. out is written only on
// success.
int sign_sha256_file(const char *path, unsigned char out[SIGN_SHA256_BYTES]) {
  if (!path || !sign_init()) return 0;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  static const size_t PIECE = 1 << 16;
  unsigned char *buf = (unsigned char *)malloc(PIECE);
  int ok = buf != nullptr;
  while (ok) {
    ssize_t r = read(fd, buf, PIECE);
    if (r < 0 && errno == EINTR) continue;
    // An error clears ok and then leaves through the next test; end of file leaves the same way
    // with ok still 1. That is how the final step tells a complete hash from a partial one.
    if (r < 0) ok = 0;
    if (r <= 0) break;
    crypto_hash_sha256_update(&h, buf, (unsigned long long)r);
  }
  free(buf);
  close(fd);
  if (ok) crypto_hash_sha256_final(&h, out);
  return ok;
}

// On success the caller owns *data and releases it with free. The buffer has no terminating NUL,
// so *len must be used. An empty file gives a non-null buffer and length 0.
int sign_read_file(const char *path, size_t max, unsigned char **data, size_t *len, char *err,
                   int size) {
  if (!path || !data || !len) {
    say(err, size, "bad argument");
    return 0;
  }
  *data = nullptr;
  *len = 0;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    say(err, size, errno == ELOOP ? "a link" : strerror(errno));
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    say(err, size, "not a regular file");
    return 0;
  }
  // The negative test comes first, because the cast would turn such a size into a huge unsigned
  // one.
  if (st.st_size < 0 || (uint64_t)st.st_size > max) {
    close(fd);
    say(err, size, "too large");
    return 0;
  }
  // One byte more than the size told: a file that grew meanwhile is seen.
  size_t cap = (size_t)st.st_size + 1;
  unsigned char *buf = (unsigned char *)malloc(cap);
  if (!buf) {
    close(fd);
    say(err, size, strerror(ENOMEM));
    return 0;
  }
  size_t got = 0;
  for (;;) {
    ssize_t r = read(fd, buf + got, cap - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // The message is made before free and close, which could change errno.
      say(err, size, strerror(errno));
      free(buf);
      close(fd);
      return 0;
    }
    if (r == 0) break;
    got += (size_t)r;
    // For a 100-byte file cap is 101: normally got stops at 100 and the next read returns 0.
    // Reaching 101 means the file grew. A file that shrank is accepted with the shorter length.
    if (got == cap) {
      say(err, size, "file changed while it was read");
      free(buf);
      close(fd);
      return 0;
    }
  }
  close(fd);
  *data = buf;
  *len = got;
  return 1;
}
