// bench_webenc: prints lib_web_encode's speed against a table loop.
#include "periphery_webenc.h"

int main() {
  PrintWebEncodeRatio();
  return 0;
}
