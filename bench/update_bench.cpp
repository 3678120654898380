// One run: a signed 50 MB database from nginx on loopback, fetched and
// verified with the update job's functions (tcp_download_file, then
// sign_read_file and sign_verify on the one buffer) against `curl -s -o`
// followed by `openssl pkeyutl -verify -rawin`; then the verification
// alone against openssl's. Prints MB/s of each and the ratios (ours /
// theirs; above 1 is faster).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib_sign.h"
#include "net_fixture.h"
#include "tcplib.h"

using namespace nettest;

namespace {
const size_t SIZE = 50 * 1000 * 1000;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The signature is read first, with a 4096-byte cap, and its length must equal SIGN_SIG_BYTES
// before the database is loaded, because sign_verify is given no signature length. Both pointers
// start as null, so the two frees are valid even when the chain stops early.
bool our_verify(const std::string &db, const std::string &sigpath, const unsigned char *key) {
  unsigned char *data = nullptr, *sig = nullptr;
  size_t len = 0, siglen = 0;
  char err[200];
  bool ok = sign_read_file(sigpath.c_str(), 4096, &sig, &siglen, err, sizeof err) && siglen == SIGN_SIG_BYTES &&
            sign_read_file(db.c_str(), (size_t)1 << 30, &data, &len, err, sizeof err) &&
            sign_verify(data, len, sig, key);
  free(data);
  free(sig);
  return ok;
}
}  // namespace

int main() {
  if (access("/usr/sbin/nginx", X_OK) != 0 || !have_program("curl") || !have_program("openssl")) {
    fprintf(stderr, "bench_update: nginx, curl or openssl is not installed\n");
    // A status other than the 1 used for failures, so a caller can tell missing tools from a
    // failed run.
    return 77;
  }
  TempDir d;
  std::string root = d / "www";
  mkdir(root.c_str(), 0755);
  std::string data(SIZE, '\0');
  // Each byte is bits 11 to 18 of the product, so every run serves the same data: i = 0 gives
  // 0x00, i = 1 gives 0xEF, i = 2 gives 0xDE.
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)((i * 2654435761u) >> 11);
  unsigned char seed[SIGN_KEY_BYTES], pub[SIGN_KEY_BYTES], secret[SIGN_SECRET_BYTES], sig[SIGN_SIG_BYTES];
  char pem[SIGN_PEM_TEXT];
  if (!sign_new_seed(seed) || !sign_keypair(seed, pub, secret) || !sign_public_pem(pub, pem, sizeof pem) ||
      !sign_detached((const unsigned char *)data.data(), data.size(), secret, sig)) {
    fprintf(stderr, "bench_update: no key pair\n");
    return 1;
  }
  write_file(root + "/400.vps", data);
  // The length is passed explicitly because a binary signature may contain zero bytes.
  write_file(root + "/400.vps.sig", std::string((const char *)sig, sizeof sig));
  write_file(d / "k.pub", pem);
  data.clear();
  Server srv;
  if (!start_nginx(srv, d.path, root)) {
    fprintf(stderr, "bench_update: nginx did not start\n");
    return 1;
  }
  tcp_download_max_size((int64_t)1 << 30);
  const std::string url = url_of(srv, "/400.vps"), sigurl = url_of(srv, "/400.vps.sig");
  const std::string ours = d / "ours", oursig = d / "ours.sig", theirs = d / "curl", theirsig = d / "curl.sig";
  // Joined with && so that a failure of either fetch gives a nonzero status.
  const std::string curl = "curl -s -o " + theirs + " " + url + " && curl -s -o " + theirsig + " " + sigurl;
  const std::string ossl = "openssl pkeyutl -verify -rawin -pubin -inkey " + (d / "k.pub") + " -in " + theirs +
                           " -sigfile " + theirsig + " >/dev/null";

  char err[TCP_ERRTEXT];
  int changed;
  // Four back-to-back spans, each run once: t0 to t1 our fetch, t1 to t2 our verification, t2 to
  // t3 curl, t3 to t4 openssl. The last two include starting the shell and the programs.
  double t0 = now_s();
  bool ok = tcp_download_file(url.c_str(), nullptr, ours.c_str(), 0, &changed, err, 1) &&
            tcp_download_file(sigurl.c_str(), nullptr, oursig.c_str(), 0, &changed, err, 1);
  double t1 = now_s();
  ok = ok && our_verify(ours, oursig, pub);
  double t2 = now_s();
  // curl runs inside this condition, and only if our side succeeded, so its time falls between t2
  // and t3.
  if (!ok || system(curl.c_str()) != 0) {
    fprintf(stderr, "bench_update: a download or our verification failed\n");
    return 1;
  }
  double t3 = now_s();
  if (system(ossl.c_str()) != 0) {
    fprintf(stderr, "bench_update: openssl did not verify\n");
    return 1;
  }
  double t4 = now_s();
  // Where our verification's time goes: reading the file, or the check.
  unsigned char *buf = nullptr;
  size_t len = 0;
  double r0 = now_s();
  // A separate read after t4, so it adds nothing to the compared times.
  sign_read_file(ours.c_str(), (size_t)1 << 30, &buf, &len, err, sizeof err);
  double r1 = now_s();
  free(buf);
  const double mb = SIZE / 1e6;
  // Ratios divide their time by ours: 100 ms for us is 500 MB/s, and 150 ms for them then gives
  // 1.50.
  const double our_all = t2 - t0, their_all = (t3 - t2) + (t4 - t3), our_v = t2 - t1, their_v = t4 - t3;
  printf("fetch+verify 50 MB: ours %.0f MB/s (%.0f ms), curl+openssl %.0f MB/s (%.0f ms), ratio %.2f (aim >= 0.5)\n",
         mb / our_all, our_all * 1000, mb / their_all, their_all * 1000, their_all / our_all);
  printf("verify alone:       ours %.0f MB/s (%.0f ms), openssl %.0f MB/s (%.0f ms), ratio %.2f (aim >= 0.8)\n",
         mb / our_v, our_v * 1000, mb / their_v, their_v * 1000, their_v / our_v);
  printf("of which reading the file into memory: %.0f ms\n", (r1 - r0) * 1000);
  return 0;
}
