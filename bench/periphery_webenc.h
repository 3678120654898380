// Web-page encoding speed: lib_web_encode against a plain 256-entry table
// loop over the same text.
#pragma once

// Times both over a mixed 1 MiB text and prints their MB/s and the ratio
// (lib_web_encode / table loop).
void PrintWebEncodeRatio();
