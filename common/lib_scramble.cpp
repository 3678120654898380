// The keyed byte scrambler (obfuscation, no secrecy), crypt(3) with modern
// methods only, and random digit passwords.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <sys/random.h>

#include "lib.h"

namespace vlc {

void prng_seed(prng *g, unsigned seed) {
  // initstate_r reads the old state's type from the record: it must start
  // zeroed. 128 bytes of state select the generator srand and rand use.
  memset(&g->data, 0, sizeof g->data);
  initstate_r(seed, (char *)g->state, sizeof g->state, &g->data);
}

int32_t prng_next(prng *g) {
  int32_t r = 0;
  random_r(&g->data, &r);
  return r;
}

}  // namespace vlc

static void scramble(unsigned char *bytes, int length, const char *key, int sign) {
  if (!bytes || length <= 0) return;
  vlc::prng g;
  vlc::prng_seed(&g, (unsigned)lib_str_hash_old(key ? key : "", 100000));
  for (int i = 0; i < length; i++)
    bytes[i] = (unsigned char)(bytes[i] + sign * (vlc::prng_next(&g) & 0xFF));
}

void lib_encrypt(unsigned char *bytes, int length, const char *key) {
  scramble(bytes, length, key, -1);
}

void lib_decrypt(unsigned char *bytes, int length, const char *key) {
  scramble(bytes, length, key, 1);
}

// Salt prefixes of the hash methods that are still fit for passwords.
static bool modern_salt(const char *salt) {
  static const char *const ok[] = {"$y$", "$gy$", "$7$", "$2b$", "$2y$", "$5$", "$6$"};
  for (const char *p : ok)
    if (strncmp(salt, p, strlen(p)) == 0) return true;
  return false;
}

int lib_crypt(const char *key, const char *salt, char *dest, int size) {
  if (dest && size >= 1) dest[0] = 0;
  if (!key || !salt || !dest || size < 1 || !modern_salt(salt)) return -1;
  struct crypt_data *data = (struct crypt_data *)calloc(1, sizeof *data);
  if (!data) return -1;
  const char *h = crypt_r(key, salt, data);
  int r = -1;
  if (h && *h && *h != '*') {
    size_t n = strlen(h);
    if (n < (size_t)size) {
      memcpy(dest, h, n + 1);
      r = (int)n;
    }
  }
  explicit_bzero(data, sizeof *data);
  free(data);
  return r;
}

int lib_make_password(char *buf, int size, int n) {
  if (buf && size >= 1) buf[0] = 0;
  if (!buf || n < 0 || n > size - 1) return -1;
  int have = 0;
  unsigned char pool[64];
  while (have < n) {
    ssize_t got = getrandom(pool, sizeof pool, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      explicit_bzero(buf, (size_t)have);
      buf[0] = 0;
      return -1;
    }
    // 250 is the largest multiple of 10 below 256: bytes from it up are
    // dropped so every digit is equally likely.
    for (ssize_t i = 0; i < got && have < n; i++)
      if (pool[i] < 250) buf[have++] = (char)('0' + pool[i] % 10);
  }
  explicit_bzero(pool, sizeof pool);
  buf[n] = 0;
  return n;
}
